#pragma once

// How much memory a container is asked to keep. There is no balloon device on Linux: the
// target goes to the container cgroup's soft limit (v1 memory.soft_limit_in_bytes, v2
// memory.high), under which the kernel reclaims first. The hard limit set at create stays.
//
// Newer kernels keep the v1 soft-limit file but ignore every write to it, without an error.
// The first target is therefore read back: where it did not take, the balloon reclaims
// nothing from then on and says so, rather than recording targets that change nothing.

#include "Records/ContainerServiceSettings.h"
#include "Sandbox/ContainerStatistics.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace kelvane {

class MemoryBalloon final
{
public:
    // Writes the value to the file; false (with the reason) when the write failed. The kernel
    // may take a successful write and do nothing with it: the read-back finds that out.
    using Writer = std::function<bool(const QString &file, const QByteArray &value, QString *error)>;

    // Without a file (no cgroup of its own) every target is ignored.
    MemoryBalloon() = default;
    explicit MemoryBalloon(QString softLimitFile, Writer writer = {});

    // The soft-limit file of a container's cgroup below the cgroup mount, v1 or v2 as mounted.
    [[nodiscard]] static QString softLimitFile(const QString &cgroupsPath,
                                               const QString &cgroupMount = QStringLiteral("/sys/fs/cgroup"));

    // Writes the target when it is the first or at least hysteresis away from the last one
    // written; the target written, or nullopt when nothing was (also when the write failed,
    // so the next pass tries again, and once the soft limit proved to have no effect).
    std::optional<quint64> setTarget(quint64 target, quint64 hysteresis);
    [[nodiscard]] quint64 lastTarget() const { return m_lastTarget; }
    [[nodiscard]] const QString &file() const { return m_file; }
    // unknown until the first write succeeded and was read back.
    [[nodiscard]] MemoryReclaim reclaim() const { return m_reclaim; }

private:
    QString m_file;
    Writer m_writer;
    quint64 m_lastTarget = 0;
    MemoryReclaim m_reclaim = MemoryReclaim::unknown;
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
