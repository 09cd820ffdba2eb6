#pragma once

// Every warning the application logs while a test runs, so that a user-interface test can fail
// on any QML warning. Install once per test program (initTestCase), clear in init, check in
// cleanup; a test class derived from QmlWarningsTestCase does all three.

#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>
#include <QtTest/QTest>

namespace kelvane::test {

class QmlWarnings final
{
public:
    static void install() { previous() = qInstallMessageHandler(record); }
    static void clear()
    {
        const QMutexLocker locker(&mutex());
        taken().clear();
    }
    [[nodiscard]] static QStringList &taken()
    {
        static QStringList warnings;
        return warnings;
    }

private:
    // Qt's network and render threads log too.
    static QMutex &mutex()
    {
        static QMutex lock;
        return lock;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The offscreen platform's note about a missing runtime folder says nothing about us.
        if (type != QtDebugMsg && type != QtInfoMsg && !message.contains(QLatin1String("XDG_RUNTIME_DIR"))) {
            const QMutexLocker locker(&mutex());
            taken() << message;
        }
        if (previous())
            previous()(type, context, message);
    }
};

// The base of a user-interface test: each test function fails on any warning logged while it
// ran. A test class that needs set-up of its own in these slots calls the base's first.
class QmlWarningsTestCase : public QObject
{
    Q_OBJECT

protected slots:
    void initTestCase() { QmlWarnings::install(); }
    void init() { QmlWarnings::clear(); }
    void cleanup()
    {
        QVERIFY2(QmlWarnings::taken().isEmpty(), qPrintable(QmlWarnings::taken().join(QLatin1Char('\n'))));
    }
};

} // namespace kelvane::test
