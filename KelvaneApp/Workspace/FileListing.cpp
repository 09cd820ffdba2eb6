/*
 * Reads one level of a directory through the POSIX calls, so that an entry's type usually comes
 * without a stat, and sorts the result for display. A second function maps a file name's extension
 * to a symbol name. Neither touches shared state beyond a constant table, so listings can run side
 * by side on worker threads.
 */
#include "FileListing.h"

#include <QtCore/QCollator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace kelvane::FileListing {

QList<Entry> list(const QString &folder, const QString &root)
{
    QList<Entry> entries;
    // Empty when the root does not exist; every link to a folder then counts as a file below.
    const QString realRoot = root.isEmpty() ? QString() : QFileInfo(root).canonicalFilePath();
    const QByteArray native = QFile::encodeName(folder);
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        return entries;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    // The entry's type comes with the listing; only a link (followed, so that a link to a folder
    // opens) or a type the file system does not tell costs a stat. Hidden entries are listed too.
    while (const dirent *entry = ::readdir(dir)) {
        const char *raw = entry->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0 || std::strcmp(raw, ".git") == 0)
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st;
            // Flags of 0 make fstatat follow the link, so a dangling link fails here and is listed
            // as a file.
            isDirectory = ::fstatat(::dirfd(dir), raw, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        const QString name = QFile::decodeName(raw);
        if (isDirectory && entry->d_type == DT_LNK && !root.isEmpty()) {
            const QString target = QFileInfo(prefix + name).canonicalFilePath();
            // The added slash keeps a sibling out: with root /w/app, a link to /w/app-old does not
            // match "/w/app/". A link to the root itself does not match either and shows as a
            // file.
            isDirectory = !realRoot.isEmpty() && target.startsWith(realRoot + QLatin1Char('/'));
        }
        entries.append(Entry{prefix + name, name, isDirectory});
    }
    ::closedir(dir);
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
    // Covers no dot (-1) and a leading one (0), so ".bashrc" has no extension. For "notes.MD" the
    // dot is at 5, and "MD" is lowered to "md", which gives "doc.text".
    if (dot <= 0)
        return QStringLiteral("doc");
    return symbols.value(fileName.mid(dot + 1).toLower(), QStringLiteral("doc"));
}

} // namespace kelvane::FileListing
