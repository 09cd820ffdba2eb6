#pragma once

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QStringList>

namespace kelvane::test {

// Every entry below a folder by its path relative to it, a file's with "=" and what it holds,
// sorted: compared before and after, it shows a file lost, emptied, changed or added. Links are
// listed, not followed.
inline QStringList folderSnapshot(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString entry = QDir(folder).relativeFilePath(path);
        QFile file(path);
        entries << (!it.fileInfo().isSymLink() && it.fileInfo().isFile() && file.open(QIODevice::ReadOnly)
                        ? entry + QLatin1Char('=') + QString::fromUtf8(file.readAll())
                        : entry);
    }
    entries.sort();
    return entries;
}

} // namespace kelvane::test
