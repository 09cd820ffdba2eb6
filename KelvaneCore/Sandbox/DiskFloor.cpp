/*
 * Judges whether file systems have room to go on, and names the big files when they do not. For
 * each path, look sets the free space against a floor derived from the total size plus what disk
 * images there may still grow by, and keeps the tightest room and the first shortage. It runs on
 * the blocking pool, since the system calls may stall. largestFiles separately walks folders for
 * recently changed files, and describeLargest puts its result into words.
 */
#include "DiskFloor.h"

#include "Async/BlockingPool.h"
#include "Sandbox/InstanceDisk.h"
#include "Util/TreeWalk.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace kelvane {

std::optional<DiskSpace> DiskFloor::systemFreeSpace(const QString &path)
{
    struct statvfs info
    {};
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // f_bavail leaves out the blocks reserved for root, which f_bfree would count.
    return DiskSpace{quint64(info.f_bavail) * info.f_frsize, quint64(info.f_blocks) * info.f_frsize};
}

quint64 DiskFloor::floorFor(quint64 totalBytes)
{
    // Dividing before multiplying keeps the product from overflowing.
    return std::max(kMinimumBytes, totalBytes / 100 * kPercent);
}

QString DiskFloor::formatBytes(quint64 bytes)
{
    constexpr double kMiB = 1024.0 * 1024.0;
    if (bytes >= kMinimumBytes)
        return QStringLiteral("%1 GiB").arg(double(bytes) / (kMiB * 1024.0), 0, 'f', 1);
    // KiB round up, so 1500 bytes read as 2 KiB and a single byte never as 0; MiB below round
    // down.
    if (bytes < quint64(kMiB))
        return QStringLiteral("%1 KiB").arg((bytes + 1023) / 1024);
    return QStringLiteral("%1 MiB").arg(qint64(double(bytes) / kMiB));
}

quint64 DiskFloor::claimedOn(const QString &path, const QStringList &diskImages)
{
    struct stat there {};
    if (diskImages.isEmpty() || ::stat(QFile::encodeName(path).constData(), &there) != 0)
        return 0;
    quint64 claimed = 0;
    for (const QString &image : diskImages) {
        struct stat st {};
        // Only images on the same file system as path count, as growth elsewhere takes nothing
        // from it. lstat looks at a link itself, not at its target.
        if (::lstat(QFile::encodeName(image).constData(), &st) == 0 && st.st_dev == there.st_dev)
            claimed += InstanceDisk::unclaimedBytes(image);
    }
    return claimed;
}

QCoro::Task<DiskLook> DiskFloor::look(FreeSpace freeSpace, QStringList paths, QStringList diskImages)
{
    // Everything is captured by value because the work runs on another thread.
    QFuture<DiskLook> probing =
        QtConcurrent::run(blockingPool(), [freeSpace = std::move(freeSpace), paths, diskImages]() {
            DiskLook look;
            for (const QString &path : paths) {
                const std::optional<DiskSpace> space = freeSpace(path);
                if (!space)
                    continue;
                const quint64 floor = floorFor(space->totalBytes);
                const quint64 claimed = claimedOn(path, diskImages);
                // Compared before subtracting, as the unsigned difference would wrap: 30 GiB free
                // with a floor of 20 and 15 claimed gives 0.
                const quint64 room = space->freeBytes > floor + claimed ? space->freeBytes - floor - claimed : 0;
                look.roomBytes = std::min(look.roomBytes.value_or(room), room);
                const quint64 line = floor + kStopMarginBytes;
                // Goes on after a shortage, so that roomBytes still covers the remaining paths.
                if (space->freeBytes >= line + claimed || look.shortage)
                    continue;
                QString text = QStringLiteral("less than %1 is free on %2").arg(formatBytes(line), path);
                if (claimed > 0)
                    text = QStringLiteral("less than %1 is free on %2 besides the %3 its sandboxes' disks may still take")
                               .arg(formatBytes(line), path, formatBytes(claimed));
                look.shortage = DiskShortage{path, text};
            }
            return look;
        });
    co_return co_await probing;
}

namespace {

constexpr int kDeepestLargestWalk = 64;

} // namespace

QList<LargeFile> DiskFloor::largestFiles(const QStringList &folders, qint64 sinceNanoseconds, int count, int maxEntries)
{
    // Sizes are allocated blocks of 512 bytes, so a sparse file weighs what it takes on disk: 8
    // blocks are 4096 bytes.
    QList<LargeFile> found; // largest first, at most count
    if (count <= 0)
        return found;
    // Folders inside one another, or one spelt two ways, meet the same file twice.
    QSet<std::pair<quint64, quint64>> seen;
    TreeWalk::Options options;
    options.deepest = kDeepestLargestWalk;
    options.sameDevice = true;
    // One budget for all folders: each walk may use only what the earlier ones left.
    qint64 entriesLeft = maxEntries;
    for (const QString &folder : folders) {
        if (entriesLeft <= 0)
            break;
        options.mostEntries = entriesLeft;
        const QString top = QDir::cleanPath(folder);
        const TreeWalk::Outcome outcome = TreeWalk::walk(top, options, [&](const TreeWalk::Entry &entry) {
            // The change time, which a guest cannot set back as it can the modification time,
            // to the nanosecond: what the host changed as the run started came before it.
            const quint64 bytes = quint64(entry.st.st_blocks) * 512;
            const qint64 changed = qint64(entry.st.st_ctim.tv_sec) * 1000000000 + entry.st.st_ctim.tv_nsec;
            if (!entry.isFile() || changed < sinceNanoseconds || bytes == 0)
                return TreeWalk::Step::enter;
            // Checked before the identity is stored, so files that cannot make the list do not
            // swell the set.
            if (found.size() == count && found.last().bytes >= bytes)
                return TreeWalk::Step::enter;
            const std::pair<quint64, quint64> identity{quint64(entry.st.st_dev), quint64(entry.st.st_ino)};
            if (seen.contains(identity))
                return TreeWalk::Step::enter;
            seen.insert(identity);
            // Inserts before the first smaller file. With count 2 and sizes 9 and 5, a 7 gives 9,
            // 7, 5, and the 5 is then dropped.
            const auto at =
                std::find_if(found.begin(), found.end(), [&](const LargeFile &f) { return f.bytes < bytes; });
            found.insert(at, LargeFile{top + u'/' + QFile::decodeName(entry.path), bytes, top, entry.path,
                                       identity.first, identity.second});
            if (found.size() > count)
                found.removeLast();
            return TreeWalk::Step::enter;
        });
        entriesLeft -= outcome.entries;
    }
    return found;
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
