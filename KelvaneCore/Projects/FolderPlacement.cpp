/*
 * Moves a finished copy to its final name and refuses when something is already there. The
 * exclusive rename is tried first, and the mkdir-then-rename fallback runs only where that rename
 * is unsupported. Either way a success ends with a sync of the parent folder.
 */
#include "Projects/FolderPlacement.h"

#include "Util/FileError.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::FolderPlacement {

namespace {

const QString kWhat = QStringLiteral("Could not move the copy into place at");

QString trimmed(QString path)
{
    // With a trailing slash, QFileInfo would name the folder itself as the parent: "/a/b/" must
    // become "/a/b" to give "/a". A lone "/" is kept.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

void syncParentOf(const QString &path)
{
    const QString parent = QFileInfo(trimmed(path)).path();
    const int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<QString> placeOverOwnEmptyFolder(const QString &from, const QString &to)
{
    const QByteArray target = QFile::encodeName(to);
    // mkdir is exclusive: anything already there, folder or file, refuses it.
    if (::mkdir(target.constData(), 0700) != 0)
        return FileError::fromErrno(kWhat, to).description();
    // Replaces only an empty folder, and this one is ours.
    if (::rename(QFile::encodeName(from).constData(), target.constData()) == 0) {
        syncParentOf(to);
        return std::nullopt;
    }
    // Saved before rmdir(), which may overwrite errno.
    const int code = errno;
    ::rmdir(target.constData()); // fails, leaving it, once something was put into it meanwhile
    return FileError::fromErrno(kWhat, to, code).description();
}

std::optional<QString> placeWithoutReplacing(const QString &from, const QString &to)
{
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                    RENAME_NOREPLACE)
        == 0) {
        syncParentOf(to);
        return std::nullopt;
    }
    const int code = errno;
    // These codes say that the flag is not supported here. EEXIST is not among them, so an
    // occupied destination is reported at once.
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP)
        return placeOverOwnEmptyFolder(from, to);
    return FileError::fromErrno(kWhat, to, code).description();
}

} // namespace kelvane::FolderPlacement
