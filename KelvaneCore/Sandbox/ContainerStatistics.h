#pragma once

#include "Sandbox/ContainerManager.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// One read of a container's cgroup; a section is absent when its files are not there.
struct ContainerStatistics final
{
    struct Memory
    {
        quint64 usedBytes = 0; // usage minus inactive file pages: the working set
        quint64 limitBytes = 0;
    };
    std::optional<quint64> cpuMicroseconds;
    std::optional<Memory> memory;
    std::optional<qint64> oomKills;
};

// The statistics of the cgroup the process is in (v1 memory and cpuacct controllers, or v2),
// under the given cgroup file-system mount; nullopt when the process has none.
[[nodiscard]] std::optional<ContainerStatistics>
readContainerStatistics(qint32 pid, const QString &cgroupMount = QStringLiteral("/sys/fs/cgroup"));

// Whether the process is in the cgroup at cgroupsPath (its memory cgroup on v1, its unified one
// on v2; a path seen from a nested cgroup namespace counts when it ends with cgroupsPath). A
// container without a cgroup of its own shares its starter's: its figures are not its own.
[[nodiscard]] bool inCgroup(qint32 pid, const QString &cgroupsPath,
                            const QString &cgroupMount = QStringLiteral("/sys/fs/cgroup"));

// The sample between two reads elapsedNanoseconds apart on a container of cpus CPUs. A cgroup
// without a limit of its own ("max" on v2, the page-rounded maximum on v1) counts against
// ceilingBytes, the memory the container was given; with no ceiling either the total is 0.
[[nodiscard]] ContainerResourceSample sampleBetween(const ContainerStatistics &first, const ContainerStatistics &second,
                                                    qint64 elapsedNanoseconds, qint64 cpus, quint64 ceilingBytes = 0);

// What a kill diagnosis says of a live container with these statistics.
[[nodiscard]] ContainerKillDiagnosis diagnosisOf(const std::optional<ContainerStatistics> &statistics);

} // namespace kelvane
