#include "FileListing.h"

#include <QtCore/QCollator>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>

namespace kelvane::FileListing {

QList<Entry> list(const QString &folder)
{
    QDir dir(folder);
    // Hidden entries are listed like any other; links are followed to tell folders from files.
    const QFileInfoList infos = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::NoSort);
    QList<Entry> entries;
    entries.reserve(infos.size());
    for (const QFileInfo &info : infos) {
        const QString name = info.fileName();
        if (name == QLatin1String(".git"))
            continue;
        entries.append(Entry{info.absoluteFilePath(), name, info.isDir()});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&collator](const Entry &a, const Entry &b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return collator.compare(a.name, b.name) < 0;
    });
    return entries;
}

QString icon(const QString &fileName)
{
    static const QHash<QString, QString> symbols = [] {
        QHash<QString, QString> table;
        const auto add = [&](std::initializer_list<const char *> extensions, const char *symbol) {
            for (const char *extension : extensions)
                table.insert(QString::fromLatin1(extension), QString::fromLatin1(symbol));
        };
        add({"swift"}, "swift");
        add({"md", "markdown", "txt"}, "doc.text");
        add({"json", "yml", "yaml", "toml", "plist"}, "curlybraces");
        add({"png", "jpg", "jpeg", "gif", "svg", "heic"}, "photo");
        add({"sh", "zsh", "bash"}, "terminal");
        return table;
    }();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QStringLiteral("doc");
    return symbols.value(fileName.mid(dot + 1).toLower(), QStringLiteral("doc"));
}

} // namespace kelvane::FileListing
