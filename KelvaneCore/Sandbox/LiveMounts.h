#pragma once

#include "Base/Result.h"
#include "Sandbox/ContainerSpec.h"

#include <QtCore/QList>
#include <QtCore/QSet>

#include <optional>

namespace kelvane::LiveMounts {

// Whether a mount can be made in a running container: a folder or file bound over itself (the
// walls made of a checkout's own folders, a repository's folder read-only), or an empty folder
// of this computer bound read-only, which becomes an empty read-only folder of the container's
// own there.
[[nodiscard]] bool canAdd(const ContainerSpec::Mount &mount);

// The mounts made, in their order, in the mount namespace of the container whose init is
// initPID (entered through its user namespace where it is not this process's): each path is resolved inside the
// guest's root, no link followed, and the mount is checked to stand at that path afterwards, as
// a guest could move a folder that is no mount point yet. Stops at the first that fails; the
// ones made before it stay. Blocking: forks a child that enters the namespaces.
[[nodiscard]] Result<> add(qint32 initPID, const QList<ContainerSpec::Mount> &mounts);

// The paths at which something is mounted in the container whose init is initPID, as its
// mountinfo names them; nullopt when it cannot be read. A mount whose folder this computer
// removed (a worktree discarded) is gone from there, also where a new folder took its path.
[[nodiscard]] std::optional<QSet<QString>> mountPoints(qint32 initPID);

} // namespace kelvane::LiveMounts
