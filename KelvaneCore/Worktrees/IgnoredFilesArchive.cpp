#include "Worktrees/IgnoredFilesArchive.h"

#include "Git/GitRunner.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <sys/stat.h>

namespace kelvane::IgnoredFilesArchive {

namespace {

struct Run
{
    bool ok = false;
    QByteArray out;
    QString error;
};

Run run(const QString &program, const QStringList &args, const QString &directory, const QByteArray &input = {})
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, args);
    Run result;
    if (!process.waitForStarted(-1)) {
        result.error = program + QStringLiteral(": ") + process.errorString();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    result.out = process.readAllStandardOutput();
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!result.ok)
        result.error = program + QStringLiteral(" ") + args.value(0) + QStringLiteral(": ")
                       + QString::fromUtf8(process.readAllStandardError()).trimmed();
    return result;
}

QStringList nulSeparated(const QByteArray &text)
{
    QStringList list;
    for (const QByteArray &part : text.split('\0')) {
        if (!part.isEmpty())
            list.append(QString::fromUtf8(part));
    }
    return list;
}

// Links are counted, never followed.
qint64 sizeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return qint64(st.st_size);
    qint64 total = 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        if (::lstat(QFile::encodeName(entry).constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            total += qint64(st.st_size);
    }
    return total;
}

} // namespace

QString pathFor(const QString &transcriptPath)
{
    return FilePaths::appendingComponent(QFileInfo(transcriptPath).absolutePath(), QStringLiteral("ignored-files.tar"));
}

QStringList entriesToKeep(const GitLocation &worktree, QString *error)
{
    const QStringList base{QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--others"),
                           QStringLiteral("--exclude-standard"), QStringLiteral("--directory")};
    const GitRunner git(QStringLiteral("git"));
    const auto listed = [&](const QStringList &args) {
        Run result;
        try {
            const GitCommandResult done = git.runBlocking(args, worktree);
            result.ok = done.ok();
            result.out = done.stdoutText.toUtf8();
            if (!result.ok)
                result.error = QStringLiteral("git ls-files: ") + done.stderrText.trimmed();
        } catch (const GitError &e) {
            result.error = e.description();
        }
        return result;
    };
    const Run ignored = listed(base + QStringList{QStringLiteral("--ignored")});
    const Run untracked = listed(base);
    if (!ignored.ok || !untracked.ok) {
        if (error)
            *error = ignored.ok ? untracked.error : ignored.error;
        return {};
    }
    QStringList entries = nulSeparated(ignored.out);
    // A repository of its own would be committed as a bare link, its content lost.
    for (const QString &entry : nulSeparated(untracked.out)) {
        if (entry.endsWith(QLatin1Char('/'))
            && QFileInfo::exists(worktree.workTree + QLatin1Char('/') + entry + QStringLiteral(".git")))
            entries.append(entry);
    }
    return entries;
}

Kept keep(const GitLocation &at, const QString &archive, qint64 limit)
{
    const QString &worktree = at.workTree;
    Kept kept;
    QString error;
    const QStringList entries = entriesToKeep(at, &error);
    if (!error.isEmpty()) {
        kept.reason = error;
        return kept;
    }
    for (const QString &entry : entries)
        kept.bytes += sizeOf(FilePaths::appendingComponent(worktree, entry));
    if (entries.isEmpty()) {
        kept.ok = true;
        return kept;
    }
    if (kept.bytes > limit) {
        kept.reason = QStringLiteral("its ignored files total %1 bytes, more than the %2 kept").arg(kept.bytes).arg(limit);
        return kept;
    }
    if (!QDir().mkpath(QFileInfo(archive).absolutePath())) {
        kept.reason = QStringLiteral("could not create the folder of ") + archive;
        return kept;
    }
    // Written beside, then renamed: a half-written archive never replaces a whole one.
    const QString partial = archive + QStringLiteral(".partial");
    QFile::remove(partial);
    QByteArray list;
    for (const QString &entry : entries) {
        QString name = entry;
        while (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        list += name.toUtf8() + '\0';
    }
    const Run packed = run(QStringLiteral("tar"),
                           {QStringLiteral("--create"), QStringLiteral("--file"), partial, QStringLiteral("--null"),
                            QStringLiteral("--files-from=-")},
                           worktree, list);
    if (!packed.ok) {
        QFile::remove(partial);
        kept.reason = packed.error;
        return kept;
    }
    QFile::remove(archive);
    if (!QFile::rename(partial, archive)) {
        QFile::remove(partial);
        kept.reason = QStringLiteral("could not write ") + archive;
        return kept;
    }
    kept.ok = true;
    return kept;
}

std::optional<QString> unpack(const QString &archive, const QString &worktree)
{
    if (!QFileInfo::exists(archive))
        return std::nullopt;
    const Run tar = run(QStringLiteral("tar"),
                        {QStringLiteral("--extract"), QStringLiteral("--file"), archive, QStringLiteral("--skip-old-files")},
                        worktree);
    if (!tar.ok)
        return tar.error;
    QFile::remove(archive);
    return std::nullopt;
}

} // namespace kelvane::IgnoredFilesArchive
