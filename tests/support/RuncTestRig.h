#pragma once

#include "Sandbox/ContainerEngine.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane::test {

// runc as the engine finds it; empty when it is not installed.
[[nodiscard]] QString runcPath();
// Why real containers cannot run here (not root, runc, slirp4netns, docker-registry or busybox
// missing); empty when they can.
[[nodiscard]] QString runcSkipReason();
// Kills and deletes, by id, every container under this runc state folder (--root).
void killAllContainers(const QString &stateFolder);
// The containers runc knows under this state folder (--root): id to init pid.
[[nodiscard]] QHash<QString, qint32> runcContainers(const QString &stateFolder);
// Mount points of this process's namespace at or below the folder.
[[nodiscard]] QStringList mountsBelow(const QString &folder);
// Loop devices whose backing file lies at or below the folder (by /sys/block/loop*/loop/backing_file).
[[nodiscard]] QStringList loopDevicesBacking(const QString &folder);
// Whether the process exists and is no zombie.
[[nodiscard]] bool processAlive(qint32 pid);
// The threads whose real user id on this computer is uid and that are no zombies, in every
// process (a group whose first thread exited still has them); in the PID namespace of nsOf
// alone when given.
[[nodiscard]] QList<qint32> liveThreadsOf(qint64 uid, qint32 nsOf = 0);
// The PID namespace of a process (as its ns/pid link reads); empty when it is gone.
[[nodiscard]] QByteArray pidNamespaceOf(const QString &pid);
// How many processes the PID namespace of pid holds, zombies included; -1 when pid is gone.
[[nodiscard]] int processesInNamespaceOf(qint32 pid);
// Live slirp4netns processes that name the init pid among their arguments.
[[nodiscard]] QList<qint32> networkHelpersOf(qint32 initPID);
// An engine under folder (store/, run/) pulling image from a loopback registry without
// credentials.
[[nodiscard]] ContainerEngine::Options loopbackEngineOptions(const QString &folder, const QString &image);
// The same with the storage and runtime folders named.
[[nodiscard]] ContainerEngine::Options loopbackEngineOptions(const QString &storage, const QString &runtime,
                                                             const QString &image);

} // namespace kelvane::test
