/*
 * Adds mounts to a container that is already running, and lists the ones it has. add() checks and
 * prepares everything in the parent, then forks a child that enters the container's namespaces and
 * makes the mounts one after another. The child reports a single Outcome through a pipe, which the
 * parent turns into a result text. Paths are resolved against a descriptor of the guest's root
 * opened before the fork, so they keep meaning the guest's files after the child has changed
 * namespaces.
 */
#include "Sandbox/LiveMounts.h"

#include <QtCore/QFile>
#include <QtCore/QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace kelvane::LiveMounts {

namespace {

// Built before the fork, so that the child finds its paths ready and need not allocate memory.
struct Planned
{
    QByteArray relative; // below the guest's root
    bool empty = false;  // an empty read-only folder of the container's own
    bool readOnly = false;
};

// What the child reports: the mount it stopped at (-1: all made), the step and its errno.
struct Outcome
{
    int index = -1;
    int step = 0;
    int error = 0;
};

// Indexed by Outcome::step: the numbers given to fail() in mountInChild are positions in this
// table, so a step added or moved must change in both places.
constexpr const char *kSteps[] = {"done",
                                  "entering the user namespace",
                                  "entering the mount namespace",
                                  "resolving the path in the guest",
                                  "a folder is needed",
                                  "cloning the folder",
                                  "making an empty folder",
                                  "making it read-only",
                                  "mounting",
                                  "checking the mount"};

bool isEmptyFolder(const QString &path)
{
    struct stat info
    {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[512];
    // A record has 19 bytes before the name, then the name with its end byte, rounded up to 8: "."
    // and ".." take 24 each. Another entry takes at least 24 more, so a folder with content gives
    // 72 or more.
    const long read = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    ::close(fd);
    // "." and ".." alone fit in one read and take 48 bytes at most.
    return read > 0 && read <= 48;
}

int resolveInGuest(int root, const QByteArray &relative)
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
    // RESOLVE_IN_ROOT treats root as "/", so that ".." cannot climb above it, and a link anywhere
    // in the path makes the call fail instead of being followed.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, root, relative.constData(), &how, sizeof how));
}

bool mountID(int fd, quint64 &id)
{
    struct statx info
    {};
    // A kernel that does not know the mount ID leaves its bit out of stx_mask without failing, so
    // the mask is checked too.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 || !(info.stx_mask & STATX_MNT_ID))
        return false;
    id = info.stx_mnt_id;
    return true;
}

// Only system calls between fork and _exit: the parent has other threads.
[[noreturn]] void mountInChild(int reply, int userFD, int mountFD, int root, const std::vector<Planned> &planned)
{
    Outcome outcome;
    const auto fail = [&](int index, int step) {
        // errno is copied before write() can change it.
        outcome = {index, step, errno};
        std::ignore = ::write(reply, &outcome, sizeof outcome);
        ::_exit(1);
    };
    // The user namespace comes first: joining it gives the child the capabilities it needs there
    // to enter the mount namespace.
    if (userFD >= 0 && ::setns(userFD, CLONE_NEWUSER) != 0)
        fail(-1, 1);
    if (::setns(mountFD, CLONE_NEWNS) != 0)
        fail(-1, 2);
    // Each path is resolved only after the earlier mounts stand, so a mount at /a/b listed after
    // one at /a lands inside the new /a.
    for (int i = 0; i < int(planned.size()); ++i) {
        const Planned &mount = planned[size_t(i)];
        const int target = resolveInGuest(root, mount.relative);
        if (target < 0)
            fail(i, 3);
        struct stat info
        {};
        if (mount.empty && (::fstat(target, &info) != 0 || !S_ISDIR(info.st_mode))) {
            // A target that is simply no folder leaves no errno of its own, so one is set for the
            // report.
            errno = ENOTDIR;
            fail(i, 4);
        }
        int tree = -1;
        if (mount.empty) {
            // A small tmpfs that is attached nowhere until move_mount() below. It is read-only
            // from the start, so it never stands writable in the guest.
            const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
            if (fs < 0 || ::fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0555", 0) != 0
                || ::fsconfig(fs, FSCONFIG_SET_STRING, "size", "4096", 0) != 0
                || ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
                fail(i, 6);
            tree = ::fsmount(fs, FSMOUNT_CLOEXEC,
                             MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
            if (tree < 0)
                fail(i, 6);
        } else {
            // Clones the mount at the target with whatever is mounted below it, still detached, so
            // that it can be made read-only before the guest sees it.
            tree = ::open_tree(target, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
            if (tree < 0)
                fail(i, 5);
            if (mount.readOnly) {
                mount_attr attributes{};
                attributes.attr_set = MOUNT_ATTR_RDONLY;
                if (::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) != 0)
                    fail(i, 7);
            }
        }
        // Both ends are descriptors with empty paths: nothing is looked up by name again between
        // resolving and mounting.
        if (::move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
            fail(i, 8);
        // The folder may have been moved since it was resolved: the mount must stand at its path.
        quint64 made = 0;
        quint64 found = 1;
        // Resolving the path again yields the mount now on top there. If the folder was moved
        // away, the path leads to another mount and the two IDs differ.
        const int again = resolveInGuest(root, mount.relative);
        if (again < 0 || !mountID(tree, made) || !mountID(again, found) || made != found) {
            // Two IDs that differ set no errno, so a zero is replaced to give the parent an error
            // text.
            if (errno == 0)
                errno = EXDEV;
            fail(i, 9);
        }
        ::close(again);
        ::close(tree);
        ::close(target);
    }
    // Still index -1 and step 0 here, which the parent reads as success.
    std::ignore = ::write(reply, &outcome, sizeof outcome);
    ::_exit(0);
}

int openNamespace(qint32 pid, const char *kind)
{
    const QByteArray path = QByteArray("/proc/") + QByteArray::number(pid) + "/ns/" + kind;
    return ::open(path.constData(), O_RDONLY | O_CLOEXEC);
}

// Device and inode together identify a namespace. A failed stat counts as different.
bool sameNamespace(int fd, const char *kind)
{
    struct stat theirs
    {};
    struct stat ours
    {};
    const QByteArray own = QByteArray("/proc/self/ns/") + kind;
    return ::fstat(fd, &theirs) == 0 && ::stat(own.constData(), &ours) == 0 && theirs.st_ino == ours.st_ino
           && theirs.st_dev == ours.st_dev;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ and three octal digits.
QByteArray unescaped(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            // "\040" is octal for 32, a space. The index then skips the three digits, and the loop
            // itself steps past the backslash. Something like "\777" is 511, no byte, and stays as
            // written.
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code < 256) {
                out += char(code);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

} // namespace

std::optional<QSet<QString>> mountPoints(qint32 initPID)
{
    QFile file(QStringLiteral("/proc/%1/mountinfo").arg(initPID));
    if (initPID <= 0 || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Bounded: a container has a few thousand mounts at most.
    const QByteArray text = file.read(qint64(16) << 20);
    QSet<QString> points;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The fifth field is the mount point, after the mount's ID, its parent's ID, the device
        // and the root within it.
        if (fields.size() > 4)
            points.insert(QFile::decodeName(unescaped(fields[4])));
    }
    if (points.isEmpty())
        return std::nullopt;
    return points;
}

// Paths are compared as text, so a bind over itself needs both spelled alike. A container path
// must be absolute and without a ".." component.
bool canAdd(const ContainerSpec::Mount &mount)
{
    if (!mount.container.startsWith(QLatin1Char('/')) || mount.container.contains(QLatin1String("/../"))
        || mount.container.endsWith(QLatin1String("/..")))
        return false;
    return mount.host == mount.container || (mount.readOnly && isEmptyFolder(mount.host));
}

Result<> add(qint32 initPID, const QList<ContainerSpec::Mount> &mounts)
{
    // Has the order and length of mounts, so that the index the child reports also finds the entry
    // there. One unfit mount fails the whole call before any is made.
    std::vector<Planned> planned;
    for (const ContainerSpec::Mount &mount : mounts) {
        if (!canAdd(mount))
            return Result<>::failure(QStringLiteral("%1 cannot be mounted in a running container").arg(mount.container));
        QByteArray relative = QFile::encodeName(mount.container);
        // The path is resolved relative to the root descriptor: "/work/src" becomes "work/src",
        // and "/" becomes ".".
        while (relative.startsWith('/'))
            relative.remove(0, 1);
        planned.push_back({relative.isEmpty() ? QByteArray(".") : relative, mount.host != mount.container, mount.readOnly});
    }
    if (planned.empty())
        return {};
    const int mountFD = openNamespace(initPID, "mnt");
    int userFD = openNamespace(initPID, "user");
    const QByteArray rootPath = QByteArray("/proc/") + QByteArray::number(initPID) + "/root";
    const int root = ::open(rootPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Root enters the guest's mount namespace from its own; a user owns that namespace only
    // through the container's user namespace.
    if (userFD >= 0 && sameNamespace(userFD, "user")) {
        ::close(userFD);
        // setns() refuses the user namespace the process is already in. With -1 the child skips
        // that step.
        userFD = -1;
    }
    int pipe[2] = {-1, -1};
    const auto closeAll = [&] {
        for (const int fd : {mountFD, userFD, root, pipe[0], pipe[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    };
    if (mountFD < 0 || root < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
        // Saved first, as the close() calls in closeAll() may change errno.
        const int code = errno;
        closeAll();
        return Result<>::failure(QStringLiteral("the namespaces of process %1: %2")
                                     .arg(initPID)
                                     .arg(QString::fromLocal8Bit(std::strerror(code))));
    }
    const pid_t child = ::fork();
    if (child == 0)
        mountInChild(pipe[1], userFD, mountFD, root, planned);
    ::close(pipe[1]);
    // Keeps closeAll() from closing it twice. With the parent's write end closed, the read below
    // also ends when the child dies without writing.
    pipe[1] = -1;
    // -2 is a value the child never sends: it uses -1 for success and for failures before the
    // first mount.
    Outcome outcome{-2, 0, 0};
    if (child > 0) {
        ssize_t got = -1;
        do
            got = ::read(pipe[0], &outcome, sizeof outcome);
        while (got < 0 && errno == EINTR);
        if (got != ssize_t(sizeof outcome))
            outcome = {-2, 0, 0};
        // Reaps the child, which would otherwise stay as a zombie.
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeAll();
    if (child < 0)
        return Result<>::failure(QStringLiteral("cannot fork to mount in the container"));
    if (outcome.index == -2)
        return Result<>::failure(QStringLiteral("the mounting child ended without a word"));
    if (outcome.step != 0) {
        const QString where = outcome.index >= 0 ? mounts[outcome.index].container : QStringLiteral("the container");
        return Result<>::failure(QStringLiteral("%1: %2: %3")
                                     .arg(where, QLatin1String(kSteps[outcome.step]),
                                          QString::fromLocal8Bit(std::strerror(outcome.error))));
    }
    return {};
}

} // namespace kelvane::LiveMounts
