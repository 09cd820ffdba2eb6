/*
 * Does the file and git work of moving or converting a project: waits for iCloud placeholders,
 * copies the tree, repairs the worktree links, checks them and removes a folder. The tree has to
 * be copied before repairGit() rewrites the records in it, and verify() then asks git whether the
 * result holds together. A worktree outside the project is shared by original and copy, but its
 * .git file can name only one of them: repairGit() turns it to the copy, restoreLinks() back to
 * the original. Long file work runs on blockingPool() while the coroutine waits.
 */
#include "ProjectRelocator.h"

#include "Async/BlockingPool.h"
#include "Async/WithTimeout.h"
#include "Projects/MoveLog.h"
#include "Util/AtomicFile.h"
#include "Util/FileError.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"
#include "Worktrees/WorktreeManager.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelvane {

namespace {

// The code is passed in rather than read from errno here, so that a caller can save it before
// close() or another call overwrites it.
[[noreturn]] void failAt(const char *what, const QByteArray &path, int code)
{
    throw FileError::fromErrno(QString::fromLatin1(what), QFile::decodeName(path), code);
}

QByteArray childPath(const QByteArray &folder, const char *name)
{
    QByteArray path = folder;
    if (!path.endsWith('/'))
        path.append('/');
    path.append(name);
    return path;
}

// Calls `visit` with the path of each entry of `folder` but "." and ".."; a folder that cannot
// be opened or read fails with `failure`. The folder is closed also when `visit` throws.
template<class Visit>
void forEachEntry(const QByteArray &folder, const char *failure, Visit visit)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        failAt(failure, folder, errno);
    try {
        for (;;) {
            // readdir() returns null both at the end and on an error, and only errno tells them
            // apart. It is cleared before each call because visit may have left a value in it.
            errno = 0;
            const struct dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    failAt(failure, folder, errno);
                break;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // The name is valid only until the next readdir() on this folder, so visit must copy
            // it if it is to be kept; childPath() does.
            visit(entry->d_name);
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
}

void copyFileContent(int in, int out, const QByteArray &from, const QByteArray &to)
{
    // copy_file_range shares extents where the file system can; across file systems, or where
    // the kernel refuses, plain reads and writes do the work.
    bool ranged = true;
    for (;;) {
        if (ranged) {
            // With null offsets the kernel moves the positions of both descriptors, so the plain
            // loop below can take over just where this one stopped. A call may copy less than the
            // 1 GiB asked for; 0 means the end of the file.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return;
            if (errno == EINTR)
                continue;
            // These codes say that the call cannot serve this pair of files, so the plain loop
            // takes over for the rest of the file. Others, such as a full disk, would hit plain
            // writes too and end the copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                failAt("Could not copy", from, errno);
            ranged = false;
        }
        char buffer[1 << 16];
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failAt("Could not read", from, errno);
        }
        ssize_t done = 0;
        // write() may take only part of the buffer, so it is repeated until all n bytes are out;
        // otherwise the next read would leave a gap in the copy.
        while (done < n) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                failAt("Could not write", to, errno);
            }
            done += w;
        }
    }
}

void copyRegularFile(const QByteArray &from, const QByteArray &to, const struct stat &st)
{
    // The caller saw a regular file; O_NOFOLLOW makes the open fail if a link has taken its place
    // since.
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        failAt("Could not read", from, errno);
    // O_EXCL refuses a name that is already there, and 0600 keeps the content private until the
    // real mode is set after the last byte.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        failAt("Could not create", to, code);
    }
    try {
        copyFileContent(in, out, from, to);
    } catch (...) {
        ::close(in);
        ::close(out);
        throw;
    }
    ::close(in);
    // Set after the last write, which would itself change the modification time and may clear
    // set-user-ID bits.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0) {
        const int code = errno;
        ::close(out);
        failAt("Could not set the mode of", to, code);
    }
    // Some file systems report a failed write only at close(), so its result counts here; on the
    // error paths above the copy has failed anyway.
    if (::close(out) != 0)
        failAt("Could not write", to, errno);
}

// Declared ahead because folders and entries call each other, one level of the tree at a time.
void copyTreeEntry(const QByteArray &from, const QByteArray &to, bool top, dev_t device);

void copyTreeFolder(const QByteArray &from, const QByteArray &to, const struct stat &st, bool top)
{
    // Made private while it fills; its own mode and times come last, so a read-only folder
    // still takes its files.
    if (::mkdir(to.constData(), 0700) != 0) {
        const int code = errno;
        // At the top an existing target is the likely cause and gets words of its own. Merging
        // into an existing folder is refused at every level.
        failAt(top && code == EEXIST ? "Something already exists at" : "Could not create the folder", to, code);
    }
    forEachEntry(from, "Could not read the folder", [&](const char *name) {
        // The folder's own device goes down with each entry, which is how a mount among them is
        // noticed.
        copyTreeEntry(childPath(from, name), childPath(to, name), false, st.st_dev);
    });
    // Each new entry changes the folder's modification time, so the original's can be put back
    // only when the last one is done.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::chmod(to.constData(), st.st_mode & 07777) != 0
        || ::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        failAt("Could not set the mode of", to, errno);
}

// Copies one entry according to what lstat() finds, so a link is copied as a link and never
// followed. Each name is copied by itself: two hard links to one file become two files. Mode and
// times are carried over for files and folders, the owner is not. The device is compared only
// below the top, so the first caller may pass any value.
void copyTreeEntry(const QByteArray &from, const QByteArray &to, bool top, dev_t device)
{
    struct stat st;
    if (::lstat(from.constData(), &st) != 0)
        failAt("Could not read", from, errno);
    if (top && !S_ISDIR(st.st_mode))
        failAt("Not a folder:", from, ENOTDIR);
    // Another file system mounted inside is not the project's to copy.
    if (!top && S_ISDIR(st.st_mode) && st.st_dev != device)
        failAt("A file system is mounted at", from, EXDEV);
    if (S_ISDIR(st.st_mode)) {
        copyTreeFolder(from, to, st, top);
    } else if (S_ISREG(st.st_mode)) {
        copyRegularFile(from, to, st);
    } else if (S_ISLNK(st.st_mode)) {
        // st_size is the length of the link's text, but some file systems report 0, and then 4096
        // bytes are allowed. readlink() adds no terminator, so the array is cut to the length
        // returned. The text is copied as it stands: an absolute link into the old folder still
        // points there.
        QByteArray target(qsizetype(st.st_size > 0 ? st.st_size : 4096) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlink(from.constData(), target.data(), size_t(target.size()));
        if (n < 0)
            failAt("Could not read the link", from, errno);
        target.truncate(n);
        if (::symlink(target.constData(), to.constData()) != 0)
            failAt("Could not create the link", to, errno);
        // The result is not looked at: a link whose times cannot be set does not fail the copy.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW);
    } else if (S_ISFIFO(st.st_mode)) {
        // Made anew without opening the original, as opening a pipe to read can block until
        // something writes to it.
        if (::mkfifo(to.constData(), st.st_mode & 07777) != 0)
            failAt("Could not create", to, errno);
    }
    // Sockets and device files are not content: a socket belongs to a process that ran here.
}

// Adds up the space taken on disk, not the lengths of files: st_blocks counts units of 512 bytes,
// so 8 blocks are 4096 bytes and the holes of a sparse file cost nothing. What cannot be read adds
// nothing, or only the folder itself, so the sum may be low but the call does not fail. A file
// with two names in the tree is counted twice, and links are not followed.
qint64 allocatedBytes(const QByteArray &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return 0;
    qint64 total = qint64(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode))
        return total;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return total;
    while (const struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        total += allocatedBytes(childPath(path, entry->d_name));
    }
    ::closedir(dir);
    return total;
}

QString cloudStatusLine(qsizetype remaining, qsizetype total, const CloudPlaceholderProvider::PendingStatus &status,
                   double idle)
{
    return QStringLiteral("iCloud download: %1/%2 still pending (notDownloaded=%3 errored=%4 idle=%5); idle %6s")
        .arg(remaining)
        .arg(total)
        .arg(status.noError)
        .arg(status.errored)
        .arg(status.idle)
        .arg(QString::number(idle, 'f', 1));
}

} // namespace

// A missing cloud provider or sleep function is replaced here, so the other methods use both
// without a check. The log may stay null; trace() is the place that tests it.
ProjectRelocator::ProjectRelocator(GitRunner git, std::shared_ptr<MoveLog> log,
                                   std::shared_ptr<CloudPlaceholderProvider> cloud, Sleep sleep)
    : m_git(std::move(git))
    , m_log(std::move(log))
    , m_cloud(cloud ? std::move(cloud) : std::make_shared<NullCloudPlaceholderProvider>())
    , m_sleep(sleep ? std::move(sleep) : Sleep([](std::chrono::milliseconds delay) { return sleepFor(delay); }))
{
}

void ProjectRelocator::trace(const QString &text) const
{
    if (m_log)
        m_log->line(text);
}

QCoro::Task<void> ProjectRelocator::prepareCloud(QString path, Progress progress, CancellationToken cancelled)
{
    trace(QStringLiteral("iCloud prep: starting at ") + path);
    auto downloading = downloadPlaceholders(path,
                                            [progress](double p) {
                                                // The download fills the bar only up to
                                                // kDownloadShare. The conflict phase has no share of
                                                // its own to measure and reports 1.0 at each of its
                                                // beats.
                                                if (progress)
                                                    progress(std::min(p * kDownloadShare, kDownloadShare));
                                            },
                                            cancelled);
    co_await downloading;
    // A cancelled download returns like a finished one, so the token must be asked again before
    // conflicts are touched.
    if (cancelled.isCancelled()) {
        trace(QStringLiteral("iCloud prep: cancelled after download phase"));
        co_return;
    }
    auto resolving = resolveConflicts(path,
                                      [progress] {
                                          if (progress)
                                              progress(1.0);
                                      },
                                      cancelled);
    co_await resolving;
    trace(QStringLiteral("iCloud prep: finished"));
}

// Asks for the pending files and polls until none is left, the ceiling is reached or there has
// been no progress for too long. Each of these ends in a plain return, not an exception, so the
// caller goes on with whatever is on disk.
QCoro::Task<void> ProjectRelocator::downloadPlaceholders(QString path, Progress progress, CancellationToken cancelled)
{
    const auto report = [&progress](double p) {
        if (progress)
            progress(p);
    };
    if (cancelled.isCancelled()) {
        trace(QStringLiteral("iCloud download: cancelled"));
        co_return;
    }
    QStringList pending = m_cloud->pendingFiles(path);
    // The first count stays the base for the share done, even if more files turn up later.
    const qsizetype total = pending.size();
    if (total == 0) {
        trace(QStringLiteral("iCloud download: no undownloaded placeholders found"));
        report(1.0);
        co_return;
    }
    CloudPlaceholderProvider::PendingStatus status = m_cloud->classify(pending);
    double best = 0;
    report(best);
    qsizetype lastPending = total;
    double idle = 0;
    double elapsed = 0;
    trace(cloudStatusLine(total, total, status, 0));
    const auto request = [this](const QStringList &files) {
        for (const QString &file : files) {
            if (const std::optional<QString> failure = m_cloud->requestDownload(file))
                trace(QStringLiteral("iCloud download: startDownloading failed for ") + QFileInfo(file).fileName()
                      + QStringLiteral(": ") + *failure);
        }
    };
    request(pending);
    for (;;) {
        auto sleeping = m_sleep(kPollInterval);
        co_await sleeping;
        if (cancelled.isCancelled()) {
            trace(QStringLiteral("iCloud download: cancelled"));
            co_return;
        }
        // Time is counted in rounds, not read from a clock, so 0.5 has to stay in step with
        // kPollInterval. A sleep function that returns at once therefore still runs into the
        // limits, and time spent in the provider is not counted.
        elapsed += 0.5;
        if (elapsed >= kCeilingSeconds) {
            trace(QStringLiteral("iCloud download: hit %1s ceiling with %2 still pending \u2014 proceeding")
                      .arg(int(kCeilingSeconds))
                      .arg(m_cloud->pendingFiles(path).size()));
            report(std::max(best, 0.0));
            co_return;
        }
        pending = m_cloud->pendingFiles(path);
        const qsizetype remaining = pending.size();
        if (remaining == 0) {
            trace(QStringLiteral("iCloud download: all %1 placeholder(s) materialized").arg(total));
            if (best < 1)
                report(1.0);
            co_return;
        }
        status = m_cloud->classify(pending);
        bool keepGoing = true;
        // With 10 files at first and 4 left the share is 0.6. lastPending falls only on such
        // progress, so a count that rises from 4 to 6 and drops back to 4 is still idle, and best
        // never goes down.
        if (remaining < lastPending) {
            best = std::max(best, double(total - remaining) / double(total));
            report(std::max(best, 0.0));
            idle = 0;
            lastPending = remaining;
        } else if (status.errored < remaining) {
            // At least one pending file has no error, so kNoProgressSeconds applies, and the old
            // share is reported again to show that the wait goes on. When all have errors, the
            // branch below has a limit of its own and reports nothing.
            idle += 0.5;
            report(std::max(best, 0.0));
            keepGoing = idle < kNoProgressSeconds;
        } else {
            idle += 0.5;
            keepGoing = idle < kNoProgressAllErroredSeconds;
        }
        trace(cloudStatusLine(remaining, total, status, idle));
        if (!keepGoing) {
            QStringList names;
            for (const QString &file : pending.first(std::min<qsizetype>(pending.size(), kHoldoutsListed)))
                names.append(QFileInfo(file).fileName());
            QString text = QStringLiteral("iCloud download: \u26A0\uFE0E %1 placeholder(s) made no net progress \u2014 "
                                          "proceeding without them. errored=%2 idle=%3. holdouts: %4")
                               .arg(remaining)
                               .arg(status.errored)
                               .arg(status.idle)
                               .arg(names.join(QStringLiteral(", ")));
            if (!status.errorSamples.isEmpty())
                text += QStringLiteral(" | errors: ") + status.errorSamples.join(QStringLiteral("; "));
            trace(text);
            co_return;
        }
        // Everything still pending is asked for again in each round, so a request that failed gets
        // another chance.
        request(pending);
    }
}

// Goes through the scanned items one by one and lets the provider settle each. beat is called
// without a check, so it must not be empty; prepareCloud() passes one that tests its progress
// function itself. A cancel takes effect between two items, never inside one.
QCoro::Task<void> ProjectRelocator::resolveConflicts(QString path, std::function<void()> beat,
                                                     CancellationToken cancelled)
{
    const QStringList items = m_cloud->scannedItems(path);
    if (items.isEmpty())
        co_return;
    trace(QStringLiteral("iCloud conflicts: scanning under ") + path);
    int checked = 0;
    int resolved = 0;
    for (const QString &item : items) {
        if (cancelled.isCancelled()) {
            trace(QStringLiteral("iCloud conflicts: cancelled after %1 files").arg(checked));
            co_return;
        }
        ++checked;
        if (checked % kConflictBeatEvery == 0) {
            beat();
            trace(QStringLiteral("iCloud conflicts: scanned %1 files, %2 resolved\u2026").arg(checked).arg(resolved));
        }
        if (m_cloud->settleConflicts(item))
            ++resolved;
    }
    trace(QStringLiteral("iCloud conflicts: done \u2014 %1 files checked, %2 resolved").arg(checked).arg(resolved));
}

QCoro::Task<QStringList> ProjectRelocator::linkedWorktrees(QString root)
{
    const GitRunner git = m_git;
    auto listing = git.checked({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")}, root);
    const QString output = co_await listing;
    const QSet<QString> paths = GitWorktreeManager::parseWorktreeList(output, FilePaths::resolvingSymlinks(root));
    // A QSet has no fixed order; sorted, the list is the same for the same worktrees.
    QStringList sorted(paths.cbegin(), paths.cend());
    std::sort(sorted.begin(), sorted.end());
    co_return sorted;
}

QStringList ProjectRelocator::presentWorktrees(const QStringList &paths)
{
    QStringList present;
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir())
            present.append(path);
    }
    return present;
}

QCoro::Task<void> ProjectRelocator::repairGit(QString oldRoot, QString root, QStringList worktreePaths)
{
    const GitRunner git = m_git;
    // The links are written first, so that prune and repair already find the new paths in the
    // copy's records.
    QFuture<int> linking =
        QtConcurrent::run(blockingPool(), [oldRoot, root] { return pointWorktreesAt(root, oldRoot); });
    const int linked = co_await linking;
    trace(QStringLiteral("worktree links written: %1").arg(linked));
    // A worktree whose folder was removed by hand has nothing to repair: git refuses it, and
    // the copy forgets it.
    const QStringList present = presentWorktrees(worktreePaths);
    if (present.size() < worktreePaths.size())
        trace(QStringLiteral("worktrees without a folder left out: %1").arg(worktreePaths.size() - present.size()));
    try {
        auto pruning = git.run({QStringLiteral("worktree"), QStringLiteral("prune")}, root);
        co_await pruning;
    } catch (...) {
        // A stale entry left behind harms nothing.
    }
    // Only folders that exist are named. Unlike the prune above, a failure here is not caught and
    // reaches the caller.
    auto repairing = git.checked(QStringList{QStringLiteral("worktree"), QStringLiteral("repair")} + present, root);
    co_await repairing;
}

QCoro::Task<void> ProjectRelocator::restoreLinks(QString root)
{
    QFuture<int> linking = QtConcurrent::run(blockingPool(), [root] {
        try {
            // With the same root on both sides the records keep naming the same places; what
            // matters is that each worktree's .git file is turned back to the original. A failure
            // becomes -1 in the trace instead of an exception.
            return pointWorktreesAt(root, root);
        } catch (...) {
            return -1;
        }
    });
    const int restored = co_await linking;
    trace(QStringLiteral("worktree links of the original restored: %1").arg(restored));
}

// Two files tie a worktree to its repository: gitdir in the record names the worktree's .git file,
// and that file names the record. Both are made to fit root. Going from /old to /new, a recorded
// "/old/wt/.git" becomes "/new/wt/.git", and with a record named wt that file then says "gitdir:
// /new/.git/worktrees/wt". A worktree outside /old keeps its recorded path and only its .git file
// changes. Returns the number of files written.
int ProjectRelocator::pointWorktreesAt(const QString &root, const QString &fromRoot)
{
    const QString admin = FilePaths::appendingComponent(root, QStringLiteral(".git/worktrees"));
    const QDir entries(admin);
    // Where .git is a file, root is itself a linked worktree or a submodule and its records are
    // kept elsewhere, so there is nothing to do.
    if (!QFileInfo(FilePaths::appendingComponent(root, QStringLiteral(".git"))).isDir() || !entries.exists())
        return 0;
    const auto writeText = [](const QString &path, const QByteArray &text) {
        const Result<> written = AtomicFile::write(path, text, 0644);
        if (!written)
            throw FileError(FileError::Kind::System, path, written.error());
    };
    int written = 0;
    for (const QString &name : entries.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QString entry = entries.filePath(name);
        const QString gitdirFile = FilePaths::appendingComponent(entry, QStringLiteral("gitdir"));
        QFile file(gitdirFile);
        // A record that cannot be read or is empty is left as it is and does not stop the others.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString recorded = QString::fromUtf8(file.readAll()).trimmed();
        file.close();
        if (recorded.isEmpty())
            continue;
        const QString moved = rewrite(recorded, fromRoot, root);
        if (moved != recorded) {
            writeText(gitdirFile, moved.toUtf8() + '\n');
            ++written;
        }
        // Only a worktree that is there, with a .git file of its own; a folder in its place is
        // not ours to write into.
        const QFileInfo dotGit(moved);
        if (!dotGit.isFile() || dotGit.isSymLink())
            continue;
        const QByteArray link = "gitdir: " + entry.toUtf8() + '\n';
        // A file that already holds this very text, line feed included, is not written again, so
        // the count covers real changes only.
        QFile current(moved);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == link)
            continue;
        current.close();
        writeText(moved, link);
        ++written;
    }
    return written;
}

// Tests the links in both directions: the repository must list each worktree that is there, and
// git status inside the worktree must find its way back through the .git file. Worktrees whose
// folders are gone are not asked about. The first command alone shows that git accepts root as a
// work tree.
QCoro::Task<void> ProjectRelocator::verify(QString root, QStringList worktreePaths)
{
    const GitRunner git = m_git;
    auto toplevel = git.checked({QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}, root);
    co_await toplevel;
    if (worktreePaths.isEmpty())
        co_return;
    auto listing = git.checked({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")}, root);
    const QString output = co_await listing;
    const QSet<QString> linked = GitWorktreeManager::parseWorktreeList(output, FilePaths::resolvingSymlinks(root));
    for (const QString &path : presentWorktrees(worktreePaths)) {
        // Looked up with links resolved, since the same folder may have been recorded under
        // another spelling.
        if (!linked.contains(FilePaths::resolvingSymlinks(path)))
            throw GitError::commandFailed(QStringLiteral("git worktree verify"), 1,
                                          QStringLiteral("worktree not linked after move: ") + path);
        auto status = git.checked({QStringLiteral("status"), QStringLiteral("--porcelain")}, path);
        co_await status;
    }
}

QCoro::Task<void> ProjectRelocator::copyTree(QString from, QString to)
{
    // The worker has its own copies of both paths. Once started it runs to its end, even if the
    // waiting task is dropped.
    QFuture<void> copying = QtConcurrent::run(blockingPool(), [from, to] { copyTreeNow(from, to); });
    co_await copying;
}

QCoro::Task<void> ProjectRelocator::remove(QString path)
{
    QFuture<void> removing = QtConcurrent::run(blockingPool(), [path] { removeNow(path); });
    co_await removing;
}

void ProjectRelocator::copyTreeNow(const QString &from, const QString &to)
{
    const QByteArray target = QFile::encodeName(to);
    // The 0 is never compared, as the top entry skips the device check. The parent of the target
    // must exist and the target must not. A copy that fails midway leaves what it has made, for
    // the caller to remove.
    copyTreeEntry(QFile::encodeName(from), target, true, 0);
    // The original goes once the copy is registered: the copy must be on disk by then, not
    // only in the page cache.
    const int fd = ::open(target.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // One call flushes the whole file system that holds the target, which covers all the files
        // just copied without opening each again.
        const int synced = ::syncfs(fd);
        const int code = errno;
        ::close(fd);
        if (synced != 0)
            failAt("Could not write", target, code);
    }
}

void ProjectRelocator::removeNow(const QString &path)
{
    // A project's folder holds what its chats' guests wrote: never through a link they left.
    if (const Result<> removed = TreeRemoval::remove(path); !removed)
        throw FileError(FileError::Kind::System, path, removed.error());
}

// Carries a path from below oldRoot to the same place below newRoot. From /a/app to /b/app,
// "/a/app/wt" becomes "/b/app/wt", while "/a/app2" is no match because the prefix ends in "/".
// Links are resolved only for the comparison: a path outside oldRoot is returned just as it came.
QString ProjectRelocator::rewrite(const QString &path, const QString &oldRoot, const QString &newRoot)
{
    const QString root = FilePaths::resolvingSymlinks(oldRoot);
    const QString resolved = FilePaths::resolvingSymlinks(path);
    if (resolved == root)
        return newRoot;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (resolved.startsWith(prefix))
        return FilePaths::appendingComponent(newRoot, resolved.mid(prefix.size()));
    return path;
}

QStringList ProjectRelocator::mountPointsInside(const QString &root, const QByteArray &mountInfo)
{
    const QString folder = FilePaths::resolvingSymlinks(root);
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QStringList found;
    for (const QByteArray &line : mountInfo.split('\n')) {
        // "id parent major:minor root mount-point options ...": the fifth field, with octal escapes.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray &raw = fields.at(4);
        QByteArray decoded;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // A space in a mount point is written as "\040": the three octal digits give 32, and i
            // skips them. A backslash without three such digits after it is kept as an ordinary
            // character.
            if (raw.at(i) == '\\' && i + 3 < raw.size()) {
                bool ok = false;
                const int code = raw.mid(i + 1, 3).toInt(&ok, 8);
                if (ok) {
                    decoded.append(char(code));
                    i += 3;
                    continue;
                }
            }
            decoded.append(raw.at(i));
        }
        const QString point = QFile::decodeName(decoded);
        // The prefix ends in "/", so a mount on the folder itself is not reported, only those
        // below it. Several mounts on one point are listed once.
        if (point.startsWith(prefix) && !found.contains(point))
            found.append(point);
    }
    return found;
}

QStringList ProjectRelocator::mountPointsInside(const QString &root)
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    // A table that cannot be read gives the same empty list as a folder without mounts, so the
    // caller cannot tell the two apart.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return mountPointsInside(root, file.readAll());
}

qint64 ProjectRelocator::directoryAllocatedSize(const QString &path)
{
    return allocatedBytes(QFile::encodeName(path));
}

} // namespace kelvane
