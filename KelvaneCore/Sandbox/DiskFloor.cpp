#include "DiskFloor.h"

#include "Async/BlockingPool.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <sys/statvfs.h>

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
    return QStringLiteral("%1 MiB").arg(qint64(double(bytes) / kMiB));
}

QCoro::Task<std::optional<QString>> DiskFloor::shortage(FreeSpace freeSpace, QStringList paths)
{
    QFuture<std::optional<QString>> probing =
        QtConcurrent::run(blockingPool(), [freeSpace = std::move(freeSpace), paths]() -> std::optional<QString> {
            for (const QString &path : paths) {
                const std::optional<DiskSpace> space = freeSpace(path);
                if (!space)
                    continue;
                const quint64 floor = floorFor(space->totalBytes);
                if (space->freeBytes < floor)
                    return QStringLiteral("less than %1 is free on %2").arg(formatBytes(floor), path);
            }
            return std::nullopt;
        });
    co_return co_await probing;
}

} // namespace kelvane
