/*
 * Sets the memory a container should be pressed down to by writing a number into its cgroup's
 * soft-limit file. balloonStep() turns a statistics reading into a target and a hysteresis, and
 * setTarget() decides whether that is worth a write. The first successful write is read back and
 * settles for the object's lifetime whether later targets are written at all.
 */
#include "MemoryBalloon.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <unistd.h>

namespace kelvane {

Q_LOGGING_CATEGORY(lcBalloon, "kelvane.sandbox.balloon")

namespace {

bool writeLimitFile(const QString &path, const QByteArray &value, QString *error)
{
    QFile file(path);
    // ExistingOnly keeps a missing limit file from being created as a plain one. flush() hands the
    // buffered bytes to the kernel, so that its refusal is seen here.
    if (file.open(QIODevice::WriteOnly | QIODevice::ExistingOnly) && file.write(value) >= 0 && file.flush())
        return true;
    *error = file.errorString();
    return false;
}

// The kernel keeps limits in whole pages, rounded down; a plain file keeps what was written.
bool limitReads(const QString &path, quint64 target)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const quint64 value = file.read(64).trimmed().toULongLong(&ok);
    const long page = ::sysconf(_SC_PAGESIZE);
    const quint64 pageBytes = page > 0 ? quint64(page) : 4096;
    // With pages of 4096 bytes a target of 10000 may read back as 8192. Text that is no number,
    // such as "max", does not match.
    return ok && (value == target || value == target / pageBytes * pageBytes);
}

} // namespace

MemoryBalloon::MemoryBalloon(QString softLimitFile, Writer writer)
    : m_file(std::move(softLimitFile))
    , m_writer(writer ? std::move(writer) : Writer(writeLimitFile))
{
}

QString MemoryBalloon::softLimitFile(const QString &cgroupsPath, const QString &cgroupMount)
{
    // This file stands at the top of the mount only under cgroup v2.
    if (QFileInfo::exists(cgroupMount + QLatin1String("/cgroup.controllers")))
        return cgroupMount + cgroupsPath + QLatin1String("/memory.high");
    return cgroupMount + QLatin1String("/memory") + cgroupsPath + QLatin1String("/memory.soft_limit_in_bytes");
}

std::optional<quint64> MemoryBalloon::setTarget(quint64 target, quint64 hysteresis)
{
    if (m_file.isEmpty() || m_reclaim == MemoryReclaim::unavailable)
        return std::nullopt;
    const quint64 distance = target > m_lastTarget ? target - m_lastTarget : m_lastTarget - target;
    // 0 stands for no target written yet, so the first one passes whatever the hysteresis.
    if (m_lastTarget != 0 && distance < hysteresis)
        return std::nullopt;
    QString error;
    if (!m_writer(m_file, QByteArray::number(target), &error)) {
        qCWarning(lcBalloon) << "cannot set" << m_file << "to" << target << error;
        return std::nullopt;
    }
    if (m_reclaim == MemoryReclaim::unknown) {
        if (!limitReads(m_file, target)) {
            m_reclaim = MemoryReclaim::unavailable;
            return std::nullopt;
        }
        m_reclaim = MemoryReclaim::available;
    }
    m_lastTarget = target;
    return target;
}

BalloonStep balloonStep(const std::optional<ContainerStatistics> &statistics, quint64 ceilingBytes,
                        const BalloonPolicy &policy)
{
    // With hysteresis 0 the distance check in setTarget() holds nothing back.
    if (!statistics || !statistics->memory || statistics->memory->usedBytes == 0 || statistics->memory->limitBytes == 0)
        return {ceilingBytes, 0};
    return {policy.target(statistics->memory->usedBytes, statistics->memory->limitBytes), policy.hysteresisBytes};
}

} // namespace kelvane
