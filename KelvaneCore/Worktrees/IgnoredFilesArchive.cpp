/*
 * Saves the files of a worktree that git would not carry into a tar archive, and restores them
 * later. keep gets the list from entriesToKeep, holds its size against a limit and packs it with
 * the tar program; unpack reads the archive through libarchive and deletes it at the end. The
 * names in the archive are relative to the worktree, which unpack relies on. Calls block until git
 * or tar has ended, and failures come back as text.
 */
#include "Worktrees/IgnoredFilesArchive.h"

#include "Base/KelvaneLog.h"
#include "Git/GitRunner.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::IgnoredFilesArchive {

namespace {

// The outcome of one command; error is filled only when ok is false.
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
    // -1 waits without a time limit, here and for the end of the program, as packing a large
    // worktree may take long.
    if (!process.waitForStarted(-1)) {
        result.error = program + QStringLiteral(": ") + process.errorString();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // Ends the program's standard input after what was written; tar reads its file list from there
    // and would otherwise wait for more.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    result.out = process.readAllStandardOutput();
    // An exit code means nothing after a crash, so both are checked.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!result.ok)
        result.error = program + QStringLiteral(" ") + args.value(0) + QStringLiteral(": ")
                       + QString::fromUtf8(process.readAllStandardError()).trimmed();
    return result;
}

QStringList nulSeparated(const QByteArray &text)
{
    QStringList list;
    // Output made with -z ends in a NUL, which leaves an empty last part to drop.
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
    // What is not there counts as 0 bytes. A link counts with its own length, not that of its
    // target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return qint64(st.st_size);
    qint64 total = 0;
    // Hidden takes in dot files and System takes in broken links and special files. Folders
    // themselves add nothing: one with files of 10 and 20 bytes gives 30.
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
    // -z keeps unusual names unquoted, and --directory gives a folder with nothing tracked in it
    // as one entry ending in "/".
    const QStringList base{QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--others"),
                           QStringLiteral("--exclude-standard"), QStringLiteral("--directory")};
    const GitRunner git(QStringLiteral("git"));
    // Turns a GitError into a failed Run, so both listings are checked the same way below.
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
    // An empty list also means that there is nothing to keep, so a caller has to look at error to
    // tell the two apart.
    if (!ignored.ok || !untracked.ok) {
        if (error)
            *error = ignored.ok ? untracked.error : ignored.error;
        return {};
    }
    QStringList entries = nulSeparated(ignored.out);
    // A repository of its own would be committed as a bare link, its content lost.
    for (const QString &entry : nulSeparated(untracked.out)) {
        // Of the untracked entries only folders such as "sub/" with a "sub/.git" are added; the
        // other untracked files are not kept here.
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
    // Counted before the limit is checked, so kept.bytes holds the total even when the archive is
    // refused.
    for (const QString &entry : entries)
        kept.bytes += sizeOf(FilePaths::appendingComponent(worktree, entry));
    if (entries.isEmpty()) {
        // Nothing to keep counts as success, and no archive is written.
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
    // Clears away what an interrupted run may have left.
    QFile::remove(partial);
    QByteArray list;
    for (const QString &entry : entries) {
        QString name = entry;
        while (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        // A NUL ends each name, to match --null below, so a name with a newline in it stays whole.
        list += name.toUtf8() + '\0';
    }
    // tar runs in the worktree, so the relative names are found there and stored as they are.
    // --null has to come before the --files-from it applies to. --mode=ug-s stores the files
    // without setuid and setgid bits.
    const Run packed = run(QStringLiteral("tar"),
                           {QStringLiteral("--create"), QStringLiteral("--file"), partial, QStringLiteral("--null"),
                            QStringLiteral("--mode=ug-s"), QStringLiteral("--files-from=-")},
                           worktree, list);
    if (!packed.ok) {
        QFile::remove(partial);
        kept.reason = packed.error;
        return kept;
    }
    // QFile::rename does not replace an existing file, so the old archive has to go first.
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
    // No archive means nothing was kept, which is no error.
    if (!QFileInfo::exists(archive))
        return std::nullopt;
    // The worktree comes back from a commit the agent made, links included: an entry whose
    // place a link on disk would move, or that leaves the worktree, is not extracted; nothing
    // there is replaced; no setuid or setgid bit is restored.
    struct archive *reader = archive_read_new();
    struct archive *writer = archive_write_disk_new();
    archive_read_support_format_tar(reader);
    // Entries are given the worktree's real path in front (their own absolute names are left
    // out), and every component after it is checked for links.
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                | ARCHIVE_EXTRACT_NO_OVERWRITE;
    if (::geteuid() == 0)
        flags |= ARCHIVE_EXTRACT_OWNER; // as tar does for root: the files stay the agent's
    archive_write_disk_set_options(writer, flags);
    // Frees both handles on each way out. The message is built before the call, so
    // archive_error_string is read while its handle still exists.
    const auto finish = [&](std::optional<QString> error) {
        archive_read_free(reader);
        archive_write_free(writer);
        return error;
    };
    if (archive_read_open_filename(reader, QFile::encodeName(archive).constData(), 65536) != ARCHIVE_OK)
        return finish(QStringLiteral("cannot read %1: %2").arg(archive, QString::fromLocal8Bit(archive_error_string(reader))));
    // The link check covers the whole path an entry gets, so a link in the worktree's own path
    // would make every entry fail; the resolved path has none.
    const QString real = QFileInfo(worktree).canonicalFilePath();
    if (real.isEmpty())
        return finish(QStringLiteral("the worktree %1 is not there").arg(worktree));
    const QByteArray root = QFile::encodeName(real) + '/';
    QStringList refused;
    while (true) {
        struct archive_entry *entry = nullptr;
        const int next = archive_read_next_header(reader, &entry);
        if (next == ARCHIVE_EOF)
            break;
        // libarchive's codes go down with severity: ARCHIVE_OK is 0, ARCHIVE_WARN -20,
        // ARCHIVE_FATAL -30. Below ARCHIVE_WARN is a failure, while a mere warning goes on.
        if (next < ARCHIVE_WARN)
            return finish(QStringLiteral("cannot read %1: %2").arg(archive, QString::fromLocal8Bit(archive_error_string(reader))));
        const QByteArray name = archive_entry_pathname(entry);
        if (name.isEmpty() || name.startsWith('/'))
            continue;
        // "a/b" becomes the worktree's real path followed by "/a/b"; left relative, it would be
        // extracted into the process's current folder.
        archive_entry_set_pathname(entry, (root + name).constData());
        // A hard link names a file of the worktree too.
        if (const char *hardlink = archive_entry_hardlink(entry)) {
            // The target gets the same prefix as the name. One that is absolute or has a ".."
            // among its parts could point outside the worktree, so the entry is skipped.
            const QByteArray target(hardlink);
            if (target.startsWith('/') || target.split('/').contains(".."))
                continue;
            archive_entry_set_hardlink(entry, (root + target).constData());
        }
        if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
            // An entry already there is kept as it is; one a link would move is left out.
            if (archive_errno(writer) != EEXIST)
                refused << QString::fromUtf8(name);
            // The entry's data need not be read here: the next archive_read_next_header skips over
            // it.
            continue;
        }
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int read;
        // Blocks come with their offset, so holes in a sparse file need not be written out. The
        // loop normally ends with ARCHIVE_EOF, which is above ARCHIVE_WARN.
        while ((read = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
                break;
        }
        if (read < ARCHIVE_WARN)
            return finish(QStringLiteral("cannot read %1: %2").arg(archive, QString::fromLocal8Bit(archive_error_string(reader))));
        archive_write_finish_entry(writer);
    }
    // Closing also applies what libarchive puts off to the end, such as the times of folders,
    // which later files in them would change again.
    if (archive_write_close(writer) < ARCHIVE_WARN)
        return finish(QStringLiteral("cannot restore the ignored files: %1")
                          .arg(QString::fromLocal8Bit(archive_error_string(writer))));
    // Refused entries are only logged; they do not make the restore fail.
    if (!refused.isEmpty())
        qCWarning(lcKelvane).noquote() << "ignored files not restored into" << worktree
                                       << "(a link on their way, or outside the worktree):" << refused.join(QStringLiteral(", "));
    finish(std::nullopt);
    // The early returns above do not come here, so an archive that could not be read stays on
    // disk.
    QFile::remove(archive);
    return std::nullopt;
}

} // namespace kelvane::IgnoredFilesArchive
