#pragma once

#include "Sandbox/ContainerEngine.h"

#include <QtCore/QString>

namespace kelvane::test {

// runc as the engine finds it; empty when it is not installed.
[[nodiscard]] QString runcPath();
// Why real containers cannot run here (not root, runc, slirp4netns, docker-registry or busybox
// missing); empty when they can.
[[nodiscard]] QString runcSkipReason();
// Kills and deletes, by id, every container under this runc state folder (--root).
void killAllContainers(const QString &stateFolder);
// An engine under folder (store/, run/) pulling image from a loopback registry without
// credentials.
[[nodiscard]] ContainerEngine::Options loopbackEngineOptions(const QString &folder, const QString &image);

} // namespace kelvane::test
