#pragma once

#include "Sandbox/ContainerSpec.h"
#include "Sandbox/SubordinateIds.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The CFS period of the CPU quota: cpus × this much CPU time per period.
inline constexpr qint64 kCpuPeriodMicroseconds = 100000;
// The processes and threads one container may hold at once: far more than any build or agent
// runs, far fewer than this computer's process ids, which a fork bomb would otherwise take.
inline constexpr qint64 kContainerPidsLimit = 4096;
// Of those, what a guest user's processes (its zombies too) leave free: room for the engine's
// own execs, the run's end among them, whatever the guest forks.
inline constexpr qint64 kEngineProcessHeadroom = 64;
// Where each container has the engine's own helper (its init, and the ending of a run's
// processes), bound read-only.
inline const QString kGuestHelperPath = QStringLiteral("/usr/local/lib/kelvane/kelvane-guest");

// What the runc configuration of one container is made from.
struct RuncConfigInputs final
{
    QString root; // the instance's root filesystem
    QList<ContainerSpec::Mount> mounts;
    QString socketFolder;        // bound at /run/kelvane when set: a bound file would go stale on a re-bind
    QString resolvConf;          // bound read-only at /etc/resolv.conf
    QString guestHelper;         // bound read-only at kGuestHelperPath, the init; without it the init only sleeps
    // Rootless: this user is the guest's root and the only id mapped. As root: the guest's
    // root is GuestUsers::kGuestRoot, the agents' ids are themselves, and nothing else is mapped.
    bool rootless = false;
    std::optional<uint> hostUID; // rootless, the user mapped to root; this process's when absent
    std::optional<uint> hostGID;
    // Rootless with subordinate ids: those are mapped too, from SubordinateIds::kRootlessGuest on
    // (runc maps them through newuidmap and newgidmap), and the guest's processes run as that.
    std::optional<SubordinateIds> subordinates;
    // Rootless, where no cgroup bounds the container: the processes its guest's root may hold.
    std::optional<qint64> processLimit;
    QString cgroupsPath; // set always: left empty, v1 nests the container under the caller's cgroup
    // Limits need a cgroup this user may write; both are left out without one.
    std::optional<quint64> memoryLimitBytes; // the hard limit, set once at create
    std::optional<qint64> cpus;              // as a CPU quota
    bool limitSwap = false;                  // swap accounting is on: no swap beyond the limit
    std::optional<qint64> pidsLimit;         // with a pids cgroup this user may write
};

// The OCI runtime configuration (config.json) of the container. Its init only reaps what it
// adopts (the guest helper's init): the guest's loopback port to the control socket is held by this process (ControlRelay), where no
// guest process can end it or take its place.
[[nodiscard]] QByteArray runcConfig(const RuncConfigInputs &inputs);

// A place in the guest's root that a mount of the configuration is made on.
struct MountPoint final
{
    QString guestPath;
    QString hostSource; // what a bind brings, a file or a folder; empty for a file system of its own
};

// Where the configuration's mounts go, but for those below another of its mounts. runc makes
// what is missing, but in a user namespace it may not: the image's folders belong to this
// computer's root, not the guest's.
[[nodiscard]] QList<MountPoint> mountPoints(const RuncConfigInputs &inputs);

// The system-call filter of every container: the calls a container runtime's default profile
// denies an unprivileged container (new namespaces, mounts, keyrings, BPF, perf, userfaultfd,
// io_uring, kexec and modules, handles, ptrace of other processes, the clock ...), and fallocate
// of blocks past a file's end (FALLOC_FL_KEEP_SIZE, which RLIMIT_FSIZE does not bound: the C
// library then writes the blocks, within the limit); everything else is allowed.
[[nodiscard]] QJsonObject seccompProfile();

// What every process of a container runs with, its init and each exec alike: no capabilities
// and no new privileges, so that no set-uid program gives any back.
void restrictProcess(QJsonObject &process);
// The process's RLIMIT_NPROC: an init and each exec alike, since an exec's own limits replace
// the init's.
void limitProcesses(QJsonObject &process, qint64 limit);
// No file the process (or a child of it) writes may grow past bytes: RLIMIT_FSIZE, soft and hard,
// which no guest process can raise again.
void limitProcessFileSize(QJsonObject &process, quint64 bytes);

} // namespace kelvane
