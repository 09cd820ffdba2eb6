#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>

namespace kelvane {

// Where runc makes a container's cgroup, below each hierarchy's root.
[[nodiscard]] QString containerCgroupsPath(const QString &name);

// Removes the container's own cgroup folders (one on the unified hierarchy, one per controller on
// v1) once runc has deleted it. The tasks killed with it may take a while to leave, longer than
// runc's own few retries under load: waits up to limit for each folder to empty. Removes nothing
// but those leaves, and no folder below them. Blocks: call it on a pool. Returns the folders that
// stay, each logged.
QStringList removeContainerCgroups(const QString &name,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10),
                                   const QString &cgroupMount = QStringLiteral("/sys/fs/cgroup"));

} // namespace kelvane
