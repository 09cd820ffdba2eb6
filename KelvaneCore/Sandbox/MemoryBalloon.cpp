#include "Sandbox/MemoryBalloon.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace kelvane {

Q_LOGGING_CATEGORY(lcBalloon, "kelvane.sandbox.balloon")

QString MemoryBalloon::softLimitFile(const QString &cgroupsPath, const QString &cgroupMount)
{
    if (QFileInfo::exists(cgroupMount + QLatin1String("/cgroup.controllers")))
        return cgroupMount + cgroupsPath + QLatin1String("/memory.high");
    return cgroupMount + QLatin1String("/memory") + cgroupsPath + QLatin1String("/memory.soft_limit_in_bytes");
}

std::optional<quint64> MemoryBalloon::setTarget(quint64 target, quint64 hysteresis)
{
    if (m_file.isEmpty())
        return std::nullopt;
    const quint64 distance = target > m_lastTarget ? target - m_lastTarget : m_lastTarget - target;
    if (m_lastTarget != 0 && distance < hysteresis)
        return std::nullopt;
    QFile file(m_file);
    if (!file.open(QIODevice::WriteOnly | QIODevice::ExistingOnly) || file.write(QByteArray::number(target)) < 0
        || !file.flush()) {
        qCWarning(lcBalloon) << "cannot set" << m_file << "to" << target << file.errorString();
        return std::nullopt;
    }
    m_lastTarget = target;
    return target;
}

BalloonStep balloonStep(const std::optional<ContainerStatistics> &statistics, quint64 ceilingBytes,
                        const BalloonPolicy &policy)
{
    if (!statistics || !statistics->memory || statistics->memory->usedBytes == 0 || statistics->memory->limitBytes == 0)
        return {ceilingBytes, 0};
    return {policy.target(statistics->memory->usedBytes, statistics->memory->limitBytes), policy.hysteresisBytes};
}

} // namespace kelvane
