/*
 * Puts a block limit on a folder by giving its tree a project ID and setting that project's quota
 * through the kernel. bound() probes for quota support, tags the folder and its contents if
 * needed, reads the usage and sets the limit from it; unbound() later clears it. Nothing is stored
 * between the two: both derive the ID from the folder's path, so the path must be spelt the same
 * way each time.
 */
#include "FolderQuota.h"

#include "Process/PosixSpawn.h"
#include "Util/TreeWalk.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvane {

namespace {

constexpr int kDeepestProjectWalk = 128;

using Fd = posix::UniqueFd;

// Returns -1 with errno set on failure, so callers read errno straight away. Built without the
// syscall number, it reports ENOSYS, which reasonOf() words as a kernel without quotas.
long quotaOf(int fd, int command, quint32 id, void *data)
{
#ifdef SYS_quotactl_fd
    return ::syscall(SYS_quotactl_fd, fd, QCMD(command, PRJQUOTA), id, data);
#else
    (void)fd, (void)command, (void)id, (void)data;
    errno = ENOSYS;
    return -1;
#endif
}

bool setProject(int fd, quint32 project, bool inherit)
{
    fsxattr attributes{};
    // The set call writes the whole structure back, so the current attributes are read first to
    // keep the flags that are not changed here.
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0)
        return false;
    attributes.fsx_projid = project;
    if (inherit)
        attributes.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    return ::ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
}

// Every folder and file below gets the project; links are not followed (nor given one), and the
// walk stays on the folder's file system. A folder that does not take it is not entered.
void giveProject(int dirFd, quint32 project)
{
    TreeWalk::Options options;
    options.deepest = kDeepestProjectWalk;
    options.sameDevice = true;
    TreeWalk::walkAt(dirFd, options, [project](const TreeWalk::Entry &entry) {
        if (entry.fd >= 0)
            return setProject(entry.fd, project, true) ? TreeWalk::Step::enter : TreeWalk::Step::skip;
        if (entry.isFile()) {
            // O_NOFOLLOW and O_NONBLOCK cover the name being replaced since the walk saw it: a
            // link is refused and a pipe does not block the open.
            const Fd fd(::openat(entry.folder, entry.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd.isValid())
                setProject(fd.get(), project, false);
        }
        return TreeWalk::Step::enter;
    });
}

} // namespace

quint32 FolderQuota::projectFor(const QString &folder)
{
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256);
    quint32 value = 0;
    std::memcpy(&value, digest.constData(), sizeof value);
    // The result lies between 0x40000000 and 0x7ffffffe, so it is never 0, which stands for no
    // project. A value of 0x3fffffff wraps to 0 and gives 0x40000000.
    return 0x40000000u + value % 0x3fffffffu;
}

namespace {

QString reasonOf(int code, const QString &folder)
{
    switch (code) {
    case ENOSYS:
    case ENOTTY:
    case EOPNOTSUPP:
        return QStringLiteral("the file system of %1 has no quotas on this kernel").arg(folder);
    case ESRCH:
    case ENOENT:
        return QStringLiteral("project quotas are not enabled on the file system of %1").arg(folder);
    default:
        return QStringLiteral("cannot bound %1: %2").arg(folder, QString::fromLocal8Bit(strerror(code)));
    }
}

} // namespace

void FolderQuota::unbound(const QString &folder)
{
    const Fd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fsxattr attributes{};
    if (!fd.isValid() || ::ioctl(fd.get(), FS_IOC_FSGETXATTR, &attributes) != 0)
        return;
    const quint32 project = projectFor(folder);
    // Only a folder carrying the ID derived from its own path is touched; another project's limit
    // may cover other folders.
    if (attributes.fsx_projid != project)
        return;
    dqblk limit{};
    limit.dqb_valid = QIF_BLIMITS; // 0: no limit
    // ESRCH and ENOSYS mean no quota is in force, so there is no limit to take off and nothing to
    // warn about.
    if (quotaOf(fd.get(), Q_SETQUOTA, project, &limit) != 0 && errno != ESRCH && errno != ENOSYS)
        qWarning("cannot take the size limit off %s: %s", qPrintable(folder), strerror(errno));
}

quint32 FolderQuota::projectOf(const QString &folder)
{
    const Fd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fsxattr attributes{};
    if (!fd.isValid() || ::ioctl(fd.get(), FS_IOC_FSGETXATTR, &attributes) != 0)
        return 0;
    return attributes.fsx_projid;
}

std::optional<QString> FolderQuota::bound(const QString &folder, quint64 headroomBytes)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot open %1: %2").arg(folder, QString::fromLocal8Bit(strerror(errno)));
    const Fd own(fd);
    dqinfo info{};
    // Asked before any attribute is written, so a folder whose file system has no project quotas
    // keeps its attributes unchanged.
    if (quotaOf(fd, Q_GETINFO, 0, &info) != 0)
        return reasonOf(errno, folder);
    fsxattr attributes{};
    struct stat st {};
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0 || ::fstat(fd, &st) != 0)
        return reasonOf(errno, folder);
    const quint32 project = projectFor(folder);
    // Someone else's project: its limit covers more than this folder, and is theirs.
    if (attributes.fsx_projid != 0 && attributes.fsx_projid != project)
        return QStringLiteral("%1 belongs to project quota %2, which Kelvane did not set and leaves as it is")
            .arg(folder)
            .arg(attributes.fsx_projid);
    // A folder already tagged and inheriting skips the walk. Otherwise the folder itself is tagged
    // first, so that entries created directly in it during the walk inherit the ID.
    if (attributes.fsx_projid == 0 || !(attributes.fsx_xflags & FS_XFLAG_PROJINHERIT)) {
        if (!setProject(fd, project, true))
            return reasonOf(errno, folder);
        // What the folder holds already counts too; from now on new entries inherit it.
        giveProject(fd, project);
    }
    dqblk usage{};
    // Read after the tagging, so that the usage includes the files just moved into the project.
    if (quotaOf(fd, Q_GETQUOTA, project, &usage) != 0)
        return reasonOf(errno, folder);
    dqblk limit{};
    // In blocks of 1 KiB.
    limit.dqb_bhardlimit = (usage.dqb_curspace + headroomBytes + 1023) / 1024;
    limit.dqb_bsoftlimit = limit.dqb_bhardlimit;
    limit.dqb_valid = QIF_BLIMITS;
    if (quotaOf(fd, Q_SETQUOTA, project, &limit) != 0)
        return reasonOf(errno, folder);
    return std::nullopt;
}

} // namespace kelvane
