#include "FileTree.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::FileTree {

namespace {

bool removeChildren(int dirFd, dev_t device)
{
    DIR *dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    bool clean = true;
    while (dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            clean = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Something mounted here (a live instance) is never walked into.
            if (st.st_dev != device) {
                clean = false;
                continue;
            }
            if ((st.st_mode & S_IRWXU) != S_IRWXU)
                fchmodat(dirfd(dir), name, (st.st_mode & 07777) | S_IRWXU, 0);
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !removeChildren(child, device)) {
                clean = false;
                continue;
            }
            if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0)
                clean = false;
        } else if (unlinkat(dirfd(dir), name, 0) != 0) {
            clean = false;
        }
    }
    closedir(dir);
    return clean;
}

} // namespace

bool removeAt(int dirFd, const char *name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    struct stat parent;
    if (fstat(dirFd, &parent) != 0 || parent.st_dev != st.st_dev)
        return false;
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        fchmodat(dirFd, name, (st.st_mode & 07777) | S_IRWXU, 0);
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!removeChildren(fd, st.st_dev))
        return false;
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

bool removePath(const QString &path)
{
    const QFileInfo info(path);
    const QByteArray parent = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    const int fd = open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool removed = removeAt(fd, name.constData());
    ::close(fd);
    return removed;
}

QString copyTree(const QString &source, const QString &target)
{
    // GNU cp keeps hard links, links, modes and times with -a, and clones with --reflink=auto.
    QProcess cp;
    cp.setProcessChannelMode(QProcess::MergedChannels);
    cp.start(QStringLiteral("cp"),
             {QStringLiteral("-a"), QStringLiteral("--reflink=auto"), QStringLiteral("--"), source, target});
    if (!cp.waitForStarted(-1))
        return QStringLiteral("cp did not start: ") + cp.errorString();
    cp.waitForFinished(-1);
    if (cp.exitStatus() != QProcess::NormalExit || cp.exitCode() != 0)
        return QStringLiteral("cp failed: ") + QString::fromLocal8Bit(cp.readAll()).trimmed();
    return {};
}

} // namespace kelvane::FileTree
