#pragma once

// How much memory a container is asked to keep. There is no balloon device on Linux: the
// target goes to the container cgroup's soft limit (v1 memory.soft_limit_in_bytes, v2
// memory.high), under which the kernel reclaims first. The hard limit set at create stays.

#include "Records/ContainerServiceSettings.h"
#include "Sandbox/ContainerStatistics.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

class MemoryBalloon final
{
public:
    // Without a file (no cgroup of its own) every target is ignored.
    MemoryBalloon() = default;
    explicit MemoryBalloon(QString softLimitFile)
        : m_file(std::move(softLimitFile))
    {
    }

    // The soft-limit file of a container's cgroup below the cgroup mount, v1 or v2 as mounted.
    [[nodiscard]] static QString softLimitFile(const QString &cgroupsPath,
                                               const QString &cgroupMount = QStringLiteral("/sys/fs/cgroup"));

    // Writes the target when it is the first or at least hysteresis away from the last one
    // written; the target written, or nullopt when nothing was (also when the write failed,
    // so the next pass tries again).
    std::optional<quint64> setTarget(quint64 target, quint64 hysteresis);
    [[nodiscard]] quint64 lastTarget() const { return m_lastTarget; }
    [[nodiscard]] const QString &file() const { return m_file; }

private:
    QString m_file;
    quint64 m_lastTarget = 0;
};

// A pass's target and hysteresis for a container: unreadable statistics, or none in use or no
// limit, give back the ceiling at once (hysteresis 0); otherwise the policy's target under the
// cgroup's limit.
struct BalloonStep final
{
    quint64 target = 0;
    quint64 hysteresis = 0;
    friend bool operator==(const BalloonStep &, const BalloonStep &) = default;
};
[[nodiscard]] BalloonStep balloonStep(const std::optional<ContainerStatistics> &statistics, quint64 ceilingBytes,
                                      const BalloonPolicy &policy);

} // namespace kelvane
