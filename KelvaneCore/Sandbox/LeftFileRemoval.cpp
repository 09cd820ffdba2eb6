/*
 * Deletes one file below a folder whose contents may be rearranged at the same time. The relative
 * path is first checked as text, then walked with a single folder descriptor that moves down one
 * component at a time, so that each step starts from the folder actually reached and not from a
 * path looked up again. The outcome is a returned value: removed, gone when a name is missing, or
 * refused with the reason.
 */
#include "LeftFileRemoval.h"

#include "Process/PosixSpawn.h"
#include "Util/ErrorText.h"

#include <QtCore/QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

constexpr int kDeepestLeftFile = 128;
constexpr int kLeftFileFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

LeftFileRemoval LeftFileRemoval::removeBelow(const QString &top, const QByteArray &relative,
                                             std::optional<quint64> device, quint64 inode)
{
    const QList<QByteArray> parts = relative.split('/');
    if (parts.size() > kDeepestLeftFile)
        return refusal(QStringLiteral("it lies too deep"));
    for (const QByteArray &part : parts) {
        if (part.isEmpty() || part == "." || part == "..")
            return refusal(QStringLiteral("its path is not one below the folder it was found in"));
    }
    posix::UniqueFd folder(::open(QFile::encodeName(top).constData(), kLeftFileFolderFlags));
    if (folder.get() < 0)
        return refusal(QStringLiteral("the folder it was found in cannot be opened: %1").arg(ErrorText::ofErrno(errno)));
    struct stat topStat {};
    if (::fstat(folder.get(), &topStat) != 0)
        return refusal(ErrorText::ofErrno(errno));
    // The last component is left out: for "a/b/c" the loop opens a and then b, and c is examined
    // and unlinked through b's descriptor.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(folder.get(), parts.at(i).constData(), kLeftFileFolderFlags);
        if (next < 0) {
            if (errno == ENOENT)
                return {Kind::gone, 0, {}};
            if (errno == ELOOP || errno == ENOTDIR)
                return refusal(QStringLiteral("a folder on its way is now a link or no folder"));
            return refusal(ErrorText::ofErrno(errno));
        }
        folder.reset(next);
        struct stat st {};
        if (::fstat(folder.get(), &st) != 0)
            return refusal(ErrorText::ofErrno(errno));
        if (st.st_dev != topStat.st_dev)
            return refusal(QStringLiteral("a folder on its way is another file system"));
    }
    const QByteArray &name = parts.last();
    struct stat st {};
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {Kind::gone, 0, {}};
        return refusal(ErrorText::ofErrno(errno));
    }
    if (S_ISLNK(st.st_mode))
        return refusal(QStringLiteral("it is now a link"));
    if (!S_ISREG(st.st_mode))
        return refusal(QStringLiteral("it is no longer a plain file"));
    // An inode number is unique only within one file system, so it counts only together with the
    // device.
    if (st.st_dev != topStat.st_dev || quint64(st.st_dev) != device.value_or(quint64(topStat.st_dev))
        || quint64(st.st_ino) != inode)
        return refusal(QStringLiteral("another file has taken its place since the stop"));
    if (::unlinkat(folder.get(), name.constData(), 0) != 0) {
        if (errno == ENOENT)
            return {Kind::gone, 0, {}};
        return refusal(ErrorText::ofErrno(errno));
    }
    // st was read before the unlink, so a link count of 1 means this was the last name. st_blocks
    // counts units of 512 bytes: 8 of them are 4096 bytes freed. With another hard link left the
    // data stays, and 0 is reported.
    return {Kind::removed, st.st_nlink <= 1 ? quint64(st.st_blocks) * 512 : 0, {}};
}

} // namespace kelvane
