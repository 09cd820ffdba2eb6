#pragma once

// The free space this application keeps for itself on the file systems a guest can write to:
// its data folder (database, transcripts, settings, the containers' roots) and the folders
// mounted writable into a container. A guest that fills one of them is stopped before the
// application itself can no longer write.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace kelvane {

struct LargeFile final
{
    QString path;
    quint64 bytes = 0; // what it takes on its disk (a sparse file only its written blocks)
    // How it was found, for a removal that touches only this very file: the folder the walk
    // began at, the path below it as the names' bytes are, and its identity then.
    QString top;
    QByteArray relative;
    quint64 device = 0;
    quint64 inode = 0;

    friend bool operator==(const LargeFile &, const LargeFile &) = default;
};

// A container's own disk as this computer's disk sees it.
struct DiskContents final
{
    quint64 takenBytes = 0;   // what its image takes of the storage
    QList<LargeFile> largest; // on it, as the guest names them
};

// A file system with less than its floor free.
struct DiskShortage final
{
    QString path; // the folder of it that was looked at
    QString text; // "less than 1.0 GiB is free on /data"
};

// One look at the file systems of some folders.
struct DiskLook final
{
    std::optional<DiskShortage> shortage; // the first one under its floor
    // The least any of them can still give above its floor (what the disks on it may still
    // take counted as taken); nullopt when none could be read.
    std::optional<quint64> roomBytes;
};

struct DiskSpace final
{
    quint64 freeBytes = 0; // what an unprivileged writer may still use
    quint64 totalBytes = 0;
};

class DiskFloor final
{
public:
    // The space of the file system holding the path; nullopt when it cannot be read. Called on
    // the blocking pool.
    using FreeSpace = std::function<std::optional<DiskSpace>(const QString &path)>;

    static constexpr quint64 kMinimumBytes = quint64(1) << 30;
    static constexpr quint64 kPercent = 2;
    // No one write of a guest's passes the floor (its file size limit is the room above it): a
    // guest that goes on writing is stopped this far above the floor, and told why, rather than
    // left to meet failing writes.
    static constexpr quint64 kStopMarginBytes = quint64(32) << 20;

    // statvfs.
    [[nodiscard]] static std::optional<DiskSpace> systemFreeSpace(const QString &path);
    // 1 GiB, or 2 % of a file system larger than 50 GiB: enough for the database and transcripts
    // to go on, and for a git operation of the host's to finish.
    [[nodiscard]] static quint64 floorFor(quint64 totalBytes);
    // "1.0 GiB", "512 MiB", "12 KiB".
    [[nodiscard]] static QString formatBytes(quint64 bytes);
    // The first path whose file system has less than its floor (and kStopMarginBytes) free,
    // nullopt when all have
    // enough (or cannot be read). What the disk images may still take of a path's file system
    // counts as taken there (InstanceDisk::unclaimedBytes): the disks and the folders beside
    // them share one budget. Runs on the blocking pool.
    [[nodiscard]] static QCoro::Task<DiskLook> look(FreeSpace freeSpace, QStringList paths, QStringList diskImages = {});
    // What the images on the file system holding path may still take.
    [[nodiscard]] static quint64 claimedOn(const QString &path, const QStringList &diskImages);

    // The largest files below the folders whose status changed at or after sinceNanoseconds
    // (of the epoch), largest first, at most count. The walk follows no link (however a folder is
    // spelt), stays on each folder's file system, names a file met twice (by device and inode)
    // once and looks at no more than maxEntries entries in all. Blocks: for the pool.
    [[nodiscard]] static QList<LargeFile> largestFiles(const QStringList &folders, qint64 sinceNanoseconds, int count,
                                                       int maxEntries = 200000);
    // " Largest files it left: /w/big (2.0 GiB), /w/log (512 MiB)."; empty without files.
    [[nodiscard]] static QString describeLargest(const QList<LargeFile> &files);
};

} // namespace kelvane
