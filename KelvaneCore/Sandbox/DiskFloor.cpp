#include "DiskFloor.h"

#include "Async/BlockingPool.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kelvane {

std::optional<DiskSpace> DiskFloor::systemFreeSpace(const QString &path)
{
    struct statvfs info
    {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return DiskSpace{quint64(info.f_bavail) * info.f_frsize, quint64(info.f_blocks) * info.f_frsize};
}

quint64 DiskFloor::floorFor(quint64 totalBytes)
{
    return std::max(kMinimumBytes, totalBytes / 100 * kPercent);
}

QString DiskFloor::formatBytes(quint64 bytes)
{
    constexpr double kMiB = 1024.0 * 1024.0;
    if (bytes >= kMinimumBytes)
        return QStringLiteral("%1 GiB").arg(double(bytes) / (kMiB * 1024.0), 0, 'f', 1);
    if (bytes < quint64(kMiB))
        return QStringLiteral("%1 KiB").arg((bytes + 1023) / 1024);
    return QStringLiteral("%1 MiB").arg(qint64(double(bytes) / kMiB));
}

QCoro::Task<std::optional<DiskShortage>> DiskFloor::shortage(FreeSpace freeSpace, QStringList paths)
{
    QFuture<std::optional<DiskShortage>> probing =
        QtConcurrent::run(blockingPool(), [freeSpace = std::move(freeSpace), paths]() -> std::optional<DiskShortage> {
            for (const QString &path : paths) {
                const std::optional<DiskSpace> space = freeSpace(path);
                if (!space)
                    continue;
                const quint64 floor = floorFor(space->totalBytes);
                if (space->freeBytes < floor)
                    return DiskShortage{path, QStringLiteral("less than %1 is free on %2").arg(formatBytes(floor), path)};
            }
            return std::nullopt;
        });
    co_return co_await probing;
}

namespace {

constexpr int kDeepestLargestWalk = 64;

struct LargestWalk
{
    dev_t device = 0;
    qint64 since = 0; // nanoseconds of the epoch
    int count = 0;
    int entriesLeft = 0;
    QList<LargeFile> found; // largest first, at most count

    void consider(QString path, quint64 bytes)
    {
        if (bytes == 0 || (found.size() == count && found.last().bytes >= bytes))
            return;
        // Folders inside one another meet the same file twice.
        if (std::any_of(found.cbegin(), found.cend(), [&](const LargeFile &f) { return f.path == path; }))
            return;
        const auto at = std::find_if(found.begin(), found.end(), [&](const LargeFile &f) { return f.bytes < bytes; });
        found.insert(at, LargeFile{std::move(path), bytes});
        if (found.size() > count)
            found.removeLast();
    }

    // dirFd is owned here and closed.
    void folder(int dirFd, const QString &path, int depth)
    {
        DIR *dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return;
        }
        while (entriesLeft > 0) {
            const dirent *entry = ::readdir(dir);
            if (!entry)
                break;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            --entriesLeft;
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device)
                continue;
            const QString child = path + QLatin1Char('/') + QFile::decodeName(entry->d_name);
            if (S_ISREG(st.st_mode)) {
                // The change time, which a guest cannot set back as it can the modification time,
                // to the nanosecond: what the host changed as the run started came before it.
                if (qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec >= since)
                    consider(child, quint64(st.st_blocks) * 512);
            } else if (S_ISDIR(st.st_mode) && depth < kDeepestLargestWalk) {
                const int fd =
                    ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0)
                    folder(fd, child, depth + 1);
            }
        }
        ::closedir(dir);
    }
};

} // namespace

QList<LargeFile> DiskFloor::largestFiles(const QStringList &folders, qint64 sinceNanoseconds, int count, int maxEntries)
{
    LargestWalk walk;
    walk.since = sinceNanoseconds;
    walk.count = count;
    walk.entriesLeft = maxEntries;
    for (const QString &folder : folders) {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0)
            continue;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            continue;
        }
        walk.device = st.st_dev;
        walk.folder(fd, folder, 0);
    }
    return walk.found;
}

QString DiskFloor::describeLargest(const QList<LargeFile> &files)
{
    if (files.isEmpty())
        return {};
    QStringList named;
    for (const LargeFile &file : files)
        named << QStringLiteral("%1 (%2)").arg(file.path, formatBytes(file.bytes));
    return QStringLiteral(" Largest files it left: %1.").arg(named.join(QStringLiteral(", ")));
}

} // namespace kelvane
