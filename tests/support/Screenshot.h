#pragma once

#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <cstdio>

namespace kelvane::test {

// Where a screenshot program writes its pictures: its first argument, else the current folder.
[[nodiscard]] inline QString shotFolder(int argc, char **argv)
{
    return argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
}

// Lets the window's animations settle for `settleMs`, then writes it to `path` and prints the
// path (or why it could not be written) for whoever runs the screenshot program.
inline void shoot(QQuickWindow *window, const QString &path, int settleMs)
{
    QTest::qWait(settleMs);
    const QImage image = window->grabWindow();
    if (!image.save(path))
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

} // namespace kelvane::test
