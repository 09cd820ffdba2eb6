/*
 * Builds the JSON document from which runc creates a container, in plain functions over
 * RuncConfigInputs that keep no state between calls. runcConfig assembles the whole of it: the
 * init process, the mounts, the namespaces with their id mappings, the system-call filter and, as
 * root, the cgroup limits. mountPoints filters the same mount list, so both agree on what is
 * mounted where. restrictProcess and the limit functions edit a process object in place, and serve
 * processes made elsewhere as well as the init built here.
 */
#include "Sandbox/RuncConfig.h"

#include "Sandbox/GuestUsers.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unistd.h>

namespace kelvane {

namespace {

// The destination comes before the source here, the reverse of bind() below, which swaps the two
// when it calls this.
QJsonObject mount(const QString &destination, const QString &type, const QString &source, QStringList options)
{
    return QJsonObject{{QStringLiteral("destination"), destination},
                       {QStringLiteral("type"), type},
                       {QStringLiteral("source"), source},
                       {QStringLiteral("options"), QJsonArray::fromStringList(options)}};
}

QJsonObject bind(const QString &source, const QString &destination, bool readOnly)
{
    // rbind brings along what is mounted below the source; rprivate keeps later mounts and
    // unmounts on one side from spreading to the other.
    QStringList options{QStringLiteral("rbind"), QStringLiteral("rprivate")};
    if (readOnly)
        options << QStringLiteral("ro");
    return mount(destination, QStringLiteral("bind"), source, options);
}

QJsonObject idRange(qint64 containerID, qint64 hostID, qint64 size)
{
    // Ids are 32-bit numbers, which a double holds exactly (whole numbers up to 2^53).
    return QJsonObject{{QStringLiteral("containerID"), double(containerID)},
                       {QStringLiteral("hostID"), double(hostID)},
                       {QStringLiteral("size"), double(size)}};
}

// Root as the given id; as root, also the agents' group and users as themselves.
QJsonArray idMapping(qint64 rootID, bool agents)
{
    // With rootID 1000 and no agents the result is the one range 0 -> 1000, size 1: every other id
    // of the guest stays unmapped.
    QJsonArray ranges{idRange(0, rootID, 1)};
    // The same number on both sides, so a file an agent owns in the guest has the same owner
    // number on the host.
    if (agents)
        ranges << idRange(GuestUsers::kSharedGroup, GuestUsers::kSharedGroup, GuestUsers::kRange);
    return ranges;
}

// One rule for a list of calls. Without args it denies them whatever their arguments; with args,
// just when the condition holds, and other uses of the call pass on to the default action.
QJsonObject denied(const QStringList &names, int errnoValue = EPERM, QJsonArray args = {})
{
    QJsonObject rule{{QStringLiteral("names"), QJsonArray::fromStringList(names)},
                     {QStringLiteral("action"), QStringLiteral("SCMP_ACT_ERRNO")},
                     {QStringLiteral("errnoRet"), errnoValue}};
    if (!args.isEmpty())
        rule.insert(QStringLiteral("args"), args);
    return rule;
}

QJsonObject argument(int index, quint64 value, const char *op, std::optional<quint64> valueTwo = std::nullopt)
{
    // For SCMP_CMP_MASKED_EQ the value is the mask and valueTwo what the masked argument is
    // compared with. The fallocate rule reads (mode & 0x03) == 0x01: mode 0x01 is denied, while
    // 0x00 and 0x03 pass.
    QJsonObject arg{{QStringLiteral("index"), index},
                    {QStringLiteral("value"), double(value)},
                    {QStringLiteral("op"), QLatin1String(op)}};
    if (valueTwo)
        arg.insert(QStringLiteral("valueTwo"), double(*valueTwo));
    return arg;
}

// The native architecture and the compatible ones its kernel also runs: a filter for the
// native numbers alone would leave the 32-bit entry points open.
QJsonArray architectures()
{
#if defined(__x86_64__)
    // x32 programs enter the kernel as 64-bit ones do but with call numbers of their own, hence an
    // entry beside x86-64.
    return {QStringLiteral("SCMP_ARCH_X86_64"), QStringLiteral("SCMP_ARCH_X86"), QStringLiteral("SCMP_ARCH_X32")};
#elif defined(__aarch64__)
    return {QStringLiteral("SCMP_ARCH_AARCH64"), QStringLiteral("SCMP_ARCH_ARM")};
#else
    return {};
#endif
}

} // namespace

// Each rule answers with an error number instead of killing the caller, so a program that merely
// probes for a call sees it fail and can go on another way.
QJsonObject seccompProfile()
{
    // Names this kernel or architecture lacks are passed over by runc.
    QJsonArray rules{
        denied({"unshare", "setns", "mount", "umount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig",
                "fsmount", "fspick", "open_tree", "move_mount", "mount_setattr"}),
        denied({"add_key", "keyctl", "request_key"}),
        denied({"bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register"}),
        denied({"kexec_load", "kexec_file_load", "reboot", "init_module", "finit_module", "delete_module",
                "create_module", "query_module", "get_kernel_syms"}),
        denied({"open_by_handle_at", "name_to_handle_at", "lookup_dcookie", "fanotify_init"}),
        denied({"process_vm_readv", "process_vm_writev"}),
        denied({"settimeofday", "stime", "clock_settime", "clock_settime64", "clock_adjtime", "clock_adjtime64"}),
        denied({"swapon", "swapoff", "acct", "quotactl", "quotactl_fd", "nfsservctl", "uselib", "vm86", "vm86old",
                "iopl", "ioperm", "_sysctl", "sysfs", "ustat", "syslog", "sethostname", "setdomainname"}),
        // A program may trace itself being started (PTRACE_TRACEME); nothing else.
        denied({"ptrace"}, EPERM, {argument(0, 0, "SCMP_CMP_NE")}),
        // Without this answer the C library would not fall back to clone, whose flags the
        // filter can read (clone3 passes them in memory).
        denied({"clone3"}, ENOSYS),
        // KEEP_SIZE without PUNCH_HOLE: blocks past the end, whatever the file size limit.
        denied({"fallocate"}, EOPNOTSUPP, {argument(1, 0x03, "SCMP_CMP_MASKED_EQ", 0x01)}),
    };
    // clone with any flag of a new namespace.
    constexpr quint64 kNamespaceFlags[] = {0x00020000 /* NEWNS */,
                                           0x02000000 /* NEWCGROUP */,
                                           0x04000000 /* NEWUTS */,
                                           0x08000000 /* NEWIPC */,
                                           0x10000000 /* NEWUSER */,
                                           0x20000000 /* NEWPID */,
                                           0x40000000 /* NEWNET */};
    // One rule per flag, since a single mask of them all would match just a call that sets every
    // flag. A fork's flags 0x11 (SIGCHLD) match none of the rules; 0x10000011 matches the one for
    // NEWUSER and gets EPERM.
    for (const quint64 flag : kNamespaceFlags)
        rules << denied({"clone"}, EPERM, {argument(0, flag, "SCMP_CMP_MASKED_EQ", flag)});
    // A deny list: a call that no rule above matches is let through, a new kernel's unknown calls
    // included.
    return QJsonObject{{QStringLiteral("defaultAction"), QStringLiteral("SCMP_ACT_ALLOW")},
                       {QStringLiteral("architectures"), architectures()},
                       {QStringLiteral("syscalls"), rules}};
}

void restrictProcess(QJsonObject &process)
{
    const QJsonArray none;
    // insert replaces what is under the key, so a process that came in with capabilities ends up
    // with five empty sets. A set left out would depend on how runc fills the gap.
    process.insert(QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("bounding"), none},
                                                               {QStringLiteral("effective"), none},
                                                               {QStringLiteral("inheritable"), none},
                                                               {QStringLiteral("permitted"), none},
                                                               {QStringLiteral("ambient"), none}});
    process.insert(QStringLiteral("noNewPrivileges"), true);
}

namespace {

// Adds one limit, soft and hard alike, beside those the process has already.
void addLimit(QJsonObject &process, const QString &type, double value)
{
    // toArray gives a copy, and an empty one when the process has no limits yet, so the array must
    // be inserted again after the append.
    QJsonArray limits = process.value(QStringLiteral("rlimits")).toArray();
    // Nothing here looks for an earlier entry of the same type, so each type is to be added once
    // per process.
    limits.append(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("hard"), value}, {QStringLiteral("soft"), value}});
    process.insert(QStringLiteral("rlimits"), limits);
}

} // namespace

// The kernel counts this limit per user id, threads included, and not per process tree: processes
// of the same user share it.
void limitProcesses(QJsonObject &process, qint64 limit)
{
    addLimit(process, QStringLiteral("RLIMIT_NPROC"), double(limit));
}

// A write that starts at the limit raises SIGXFSZ, and fails with EFBIG where the process ignores
// or handles that signal.
void limitProcessFileSize(QJsonObject &process, quint64 bytes)
{
    addLimit(process, QStringLiteral("RLIMIT_FSIZE"), double(bytes));
}

namespace {

QJsonArray mountsOf(const RuncConfigInputs &inputs)
{
    // runc mounts in list order, so /dev must precede /dev/pts, /dev/shm and /dev/mqueue, or its
    // tmpfs would cover them. For the same reason the socket folder and the helper come after the
    // spec's mounts: a spec mount of /run or /usr/local then lies beneath them, not over them.
    QJsonArray mounts{
        mount(QStringLiteral("/proc"), QStringLiteral("proc"), QStringLiteral("proc"), {}),
        mount(QStringLiteral("/dev"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs"),
              {QStringLiteral("nosuid"), QStringLiteral("strictatime"), QStringLiteral("mode=755"),
               QStringLiteral("size=65536k")}),
        mount(QStringLiteral("/dev/pts"), QStringLiteral("devpts"), QStringLiteral("devpts"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("newinstance"),
               QStringLiteral("ptmxmode=0666"), QStringLiteral("mode=0620")}),
        mount(QStringLiteral("/dev/shm"), QStringLiteral("tmpfs"), QStringLiteral("shm"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev"), QStringLiteral("mode=1777"),
               QStringLiteral("size=65536k")}),
        mount(QStringLiteral("/dev/mqueue"), QStringLiteral("mqueue"), QStringLiteral("mqueue"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev")}),
    };
    // Rootless, the guest sees the host's own /sys, read-only; being a bind, it also shows up in
    // mountPoints with a host source, unlike the sysfs of the other case.
    if (inputs.rootless)
        mounts << bind(QStringLiteral("/sys"), QStringLiteral("/sys"), true);
    else
        mounts << mount(
            QStringLiteral("/sys"), QStringLiteral("sysfs"), QStringLiteral("sysfs"),
            {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev"), QStringLiteral("ro")});
    if (!inputs.resolvConf.isEmpty())
        mounts << bind(inputs.resolvConf, QStringLiteral("/etc/resolv.conf"), true);
    for (const ContainerSpec::Mount &m : inputs.mounts)
        mounts << bind(m.host, m.container, m.readOnly);
    if (!inputs.socketFolder.isEmpty())
        mounts << bind(inputs.socketFolder, QStringLiteral("/run/kelvane"), false);
    // runcConfig picks the helper as the init by the same test. The two must stay alike, or the
    // init would name a program that is not mounted.
    if (!inputs.guestHelper.isEmpty())
        mounts << bind(inputs.guestHelper, kGuestHelperPath, true);
    return mounts;
}

bool isWithin(const QString &path, const QString &folder)
{
    // The added slash makes the match end at a folder's name: /dev/shm is within /dev, /device is
    // not. The root folder already ends in one, and with a second nothing would match.
    return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/'));
}

} // namespace

QList<MountPoint> mountPoints(const RuncConfigInputs &inputs)
{
    QList<MountPoint> points;
    QStringList earlier;
    // Goes in mount order, since a mount can lie in another just when that one was made first.
    // With no optional inputs /proc, /dev and /sys are reported, and the three below /dev are not.
    // A destination listed twice is reported once.
    for (const QJsonValue &value : mountsOf(inputs)) {
        const QJsonObject mount = value.toObject();
        const QString destination = mount.value(QLatin1String("destination")).toString();
        // Below an earlier mount it lies in what that one brings, not in the guest's root.
        const bool nested = std::any_of(earlier.cbegin(), earlier.cend(),
                                        [&](const QString &folder) { return isWithin(destination, folder); });
        earlier << destination;
        if (nested)
            continue;
        // For the other types the source is a label such as "proc" or "shm", not a host path, so
        // it is left out.
        const bool bound = mount.value(QLatin1String("type")).toString() == QLatin1String("bind");
        points << MountPoint{destination, bound ? mount.value(QLatin1String("source")).toString() : QString()};
    }
    return points;
}

QByteArray runcConfig(const RuncConfigInputs &inputs)
{
    // Ids 0 and 0 are the guest's root, which the mappings below turn into an ordinary host id.
    // Without a helper the init is a sleep that merely keeps the container's namespaces in being.
    QJsonObject process{
        {QStringLiteral("terminal"), false},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("uid"), 0}, {QStringLiteral("gid"), 0}}},
        {QStringLiteral("args"), inputs.guestHelper.isEmpty()
                                     ? QJsonArray{QStringLiteral("/bin/sleep"), QStringLiteral("infinity")}
                                     : QJsonArray{kGuestHelperPath, QStringLiteral("init")}},
        {QStringLiteral("env"),
         QJsonArray{QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")}},
        {QStringLiteral("cwd"), QStringLiteral("/")},
    };
    restrictProcess(process);
    // As root a processLimit is ignored, and the pids cgroup below does the bounding.
    if (inputs.rootless && inputs.processLimit)
        limitProcesses(process, *inputs.processLimit);

    const QJsonArray mounts = mountsOf(inputs);

    // Always a user namespace: as root, the guest's root is an id of no account here and holds
    // no capability over this computer's files; rootless, it is this user.
    QJsonArray namespaces;
    // An entry without a path asks runc for a new namespace; with one it would join an existing
    // namespace.
    for (const char *type : {"pid", "network", "ipc", "uts", "mount", "cgroup", "user"})
        namespaces << QJsonObject{{QStringLiteral("type"), QLatin1String(type)}};
    // /proc and /sys show kernel state that namespaces do not divide: masked paths are covered
    // over, while read-only ones stay readable.
    QJsonObject linux{
        {QStringLiteral("namespaces"), namespaces},
        {QStringLiteral("maskedPaths"),
         QJsonArray{QStringLiteral("/proc/acpi"), QStringLiteral("/proc/kcore"), QStringLiteral("/proc/keys"),
                    QStringLiteral("/proc/latency_stats"), QStringLiteral("/proc/timer_list"),
                    QStringLiteral("/proc/sched_debug"), QStringLiteral("/sys/firmware")}},
        {QStringLiteral("readonlyPaths"),
         QJsonArray{QStringLiteral("/proc/bus"), QStringLiteral("/proc/fs"), QStringLiteral("/proc/irq"),
                    QStringLiteral("/proc/sys"), QStringLiteral("/proc/sysrq-trigger")}},
        {QStringLiteral("seccomp"), seccompProfile()},
    };
    if (inputs.rootless && inputs.subordinates) {
        // Root is this user, for runc to set the container up and for its init; the guest's
        // processes run as kRootlessGuest, the first subordinate id.
        const SubordinateIds &ids = *inputs.subordinates;
        // With hostUID 1000, uidStart 100000 and uidCount 65536, the guest's 0 is host id 1000 and
        // its kRootlessGuest + 5 is host id 100005. The ranges must not overlap, so kRootlessGuest
        // has to be above 0.
        linux.insert(QStringLiteral("uidMappings"),
                     QJsonArray{idRange(0, inputs.hostUID.value_or(::geteuid()), 1),
                                idRange(SubordinateIds::kRootlessGuest, ids.uidStart, ids.uidCount)});
        linux.insert(QStringLiteral("gidMappings"),
                     QJsonArray{idRange(0, inputs.hostGID.value_or(::getegid()), 1),
                                idRange(SubordinateIds::kRootlessGuest, ids.gidStart, ids.gidCount)});
    } else if (inputs.rootless) {
        // The kernel lets an unprivileged user write a mapping of one id, its own, without the
        // help of newuidmap.
        linux.insert(QStringLiteral("uidMappings"), idMapping(inputs.hostUID.value_or(::geteuid()), false));
        linux.insert(QStringLiteral("gidMappings"), idMapping(inputs.hostGID.value_or(::getegid()), false));
    } else {
        linux.insert(QStringLiteral("uidMappings"), idMapping(GuestUsers::kGuestRoot, true));
        linux.insert(QStringLiteral("gidMappings"), idMapping(GuestUsers::kGuestRoot, true));
        // Cgroup settings are written in this branch alone: rootless, the memory, CPU and pids
        // limits in the inputs have no effect.
        linux.insert(QStringLiteral("cgroupsPath"), inputs.cgroupsPath);
        QJsonObject resources;
        if (inputs.memoryLimitBytes) {
            QJsonObject memory{{QStringLiteral("limit"), double(*inputs.memoryLimitBytes)}};
            // Memory plus swap at the same figure: over the limit the kernel kills rather than
            // swapping the container out, so the limit is what it gets.
            if (inputs.limitSwap)
                memory.insert(QStringLiteral("swap"), double(*inputs.memoryLimitBytes));
            resources.insert(QStringLiteral("memory"), memory);
        }
        // CPUs as a CFS quota: the container may use that many CPUs' worth of time per period.
        if (inputs.cpus) {
            // At least one CPU, as a count of 0 would come out as a quota of 0. With 3 CPUs the
            // quota is 300000 microseconds in each period of 100000.
            const qint64 cpus = std::max<qint64>(*inputs.cpus, 1);
            resources.insert(QStringLiteral("cpu"),
                             QJsonObject{{QStringLiteral("quota"), double(cpus * kCpuPeriodMicroseconds)},
                                         {QStringLiteral("period"), double(kCpuPeriodMicroseconds)}});
        }
        if (inputs.pidsLimit)
            resources.insert(QStringLiteral("pids"), QJsonObject{{QStringLiteral("limit"), double(*inputs.pidsLimit)}});
        // No type or number is given, so the rule denies reading, writing and making any device;
        // runc itself adds the exceptions for standard ones such as /dev/null.
        resources.insert(QStringLiteral("devices"),
                         QJsonArray{QJsonObject{{QStringLiteral("allow"), false}, {QStringLiteral("access"), "rwm"}}});
        linux.insert(QStringLiteral("resources"), resources);
    }

    // The root stays writable, since the guest installs and writes there. The file system at
    // inputs.root has to be in place by the time runc reads this; nothing here checks it.
    const QJsonObject config{
        {QStringLiteral("ociVersion"), QStringLiteral("1.0.2")},
        {QStringLiteral("process"), process},
        {QStringLiteral("root"),
         QJsonObject{{QStringLiteral("path"), inputs.root}, {QStringLiteral("readonly"), false}}},
        {QStringLiteral("hostname"), QStringLiteral("sandbox")},
        {QStringLiteral("mounts"), mounts},
        {QStringLiteral("linux"), linux},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

} // namespace kelvane
