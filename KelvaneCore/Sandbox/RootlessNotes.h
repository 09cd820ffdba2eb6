#pragma once

#include <QtCore/QString>

namespace kelvane {

// What a sandbox run as a desktop user (rootless) leaves open, in words for the settings; empty
// where nothing is (as root, or with what it needs).
namespace RootlessNotes {

// The Sandbox tab: without subordinate ids (missingReason, as SubordinateIds::missingReason()
// gives it) the guest runs as the user.
[[nodiscard]] QString identity(bool rootless, const QString &missingReason);
// The Control tab: without a cgroup of its own a rootless container is bounded in the number
// of its processes alone.
[[nodiscard]] QString bounds(bool rootless);

} // namespace RootlessNotes
} // namespace kelvane
