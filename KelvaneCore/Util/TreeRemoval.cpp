#include "TreeRemoval.h"

#include "Util/ErrorText.h"
#include "Util/TreeWalk.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>
#include <utility>

namespace kelvane::TreeRemoval {

namespace {

// Levels of folders it enters; each holds two descriptors. A deeper folder stays, and so the tree.
constexpr int kDeepest = 128;
constexpr mode_t kOwnerAll = S_IRWXU;

bool unlinked(int folder, const QByteArray &name)
{
    return ::unlinkat(folder, name.constData(), 0) == 0 || errno == ENOENT;
}

// Run as the user who owns them (rootless, a guest's files are the user's), a folder the guest
// made unreadable or read-only would stay: its owner may open it up again, root need not.
bool opensUp(const struct stat &st)
{
    const uid_t self = ::geteuid();
    return self != 0 && st.st_uid == self && (st.st_mode & kOwnerAll) != kOwnerAll;
}

class Removal final
{
public:
    explicit Removal(QString shown) : m_shown(std::move(shown)) {}

    // Removes name in folder; path is where it lies below the tree's top ("" for the top).
    void tree(int folder, const QByteArray &name, const QString &path, int depthLeft)
    {
        struct stat st {};
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                note(errno, path);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!unlinked(folder, name))
                note(errno, path);
            return;
        }
        if (depthLeft < 0) {
            note(ELOOP, path);
            return;
        }
        // A file system mounted at the name is not emptied.
        struct stat holder {};
        if (::fstat(folder, &holder) != 0 || holder.st_dev != st.st_dev) {
            note(EBUSY, path);
            return;
        }
        const int fd = openFolder(folder, name, st);
        if (fd < 0) {
            // A link or file put in the folder's place since: removed as what it is now.
            if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) {
                struct stat now {};
                if (::fstatat(folder, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode))
                    note(EBUSY, path);
                else if (!unlinked(folder, name))
                    note(errno, path);
            } else if (errno != ENOENT) {
                note(errno, path);
            }
            return;
        }
        TreeWalk::Options options;
        options.deepest = depthLeft;
        options.sameDevice = true;
        const auto below = [&path](const TreeWalk::Entry &entry) {
            return path.isEmpty() ? entry.path : path + u'/' + entry.path;
        };
        TreeWalk::walkAt(
            fd, options,
            [&](const TreeWalk::Entry &entry) {
                if (!entry.isFolder()) {
                    if (!unlinked(entry.folder, entry.name))
                        note(errno, below(entry));
                    return TreeWalk::Step::enter;
                }
                if (entry.fd >= 0) {
                    if (opensUp(entry.st))
                        std::ignore = ::fchmod(entry.fd, (entry.st.st_mode & 07777) | kOwnerAll);
                    return TreeWalk::Step::enter;
                }
                // Too deep for the walk, closed to its owner or swapped since it was looked at:
                // on its own, from what is there now.
                tree(entry.folder, entry.name, below(entry), entry.depth > depthLeft ? -1 : depthLeft - entry.depth);
                return TreeWalk::Step::skip;
            },
            [&](const TreeWalk::Entry &entry) {
                if (::unlinkat(entry.folder, entry.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    note(errno, below(entry));
            });
        ::close(fd);
        if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            note(errno, path);
    }

    [[nodiscard]] Result<> result() const
    {
        if (m_code == 0)
            return {};
        const QString where = m_path.isEmpty() ? m_shown : m_shown + u'/' + m_path;
        return Result<>::failure(QStringLiteral("cannot remove %1: %2").arg(where, ErrorText::ofErrno(m_code)));
    }

private:
    // The folder looked at, never a link nor what one names; -1 with errno set otherwise.
    static int openFolder(int folder, const QByteArray &name, const struct stat &st)
    {
        const auto open = [&] {
            return ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        };
        int fd = open();
        // AT_SYMLINK_NOFOLLOW: a link swapped in is refused, not its target changed.
        if (fd < 0 && errno == EACCES && opensUp(st)
            && ::fchmodat(folder, name.constData(), (st.st_mode & 07777) | kOwnerAll, AT_SYMLINK_NOFOLLOW) == 0)
            fd = open();
        if (fd < 0)
            return -1;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            ::close(fd);
            errno = EXDEV;
            return -1;
        }
        if (opensUp(opened))
            std::ignore = ::fchmod(fd, (opened.st_mode & 07777) | kOwnerAll);
        return fd;
    }

    void note(int code, const QString &path)
    {
        // The first fault says more than the ENOTEMPTY of every folder above it.
        if (m_code == 0) {
            m_code = code;
            m_path = path;
        }
    }

    QString m_shown;
    int m_code = 0;
    QString m_path;
};

Result<> removeNamed(int folder, const QByteArray &name, const QString &shown)
{
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/'))
        return Result<>::failure(QStringLiteral("cannot remove %1: not the name of an entry").arg(shown));
    Removal removal(shown);
    removal.tree(folder, name, QString(), kDeepest);
    return removal.result();
}

} // namespace

Result<> removeAt(int folder, const QByteArray &name, const QString &shown)
{
    return removeNamed(folder, name, shown.isEmpty() ? QFile::decodeName(name) : shown);
}

Result<> remove(const QString &path)
{
    // A path ending in "/" would name what a link there points to: the name is taken without it.
    QString cleaned = QDir::cleanPath(path);
    while (cleaned.size() > 1 && cleaned.endsWith(u'/'))
        cleaned.chop(1);
    const QFileInfo info(cleaned);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (cleaned.isEmpty() || cleaned == QStringLiteral("/"))
        return Result<>::failure(QStringLiteral("cannot remove %1: not the name of an entry").arg(path));
    const int parent = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        if (errno == ENOENT)
            return {};
        return Result<>::failure(QStringLiteral("cannot remove %1: %2").arg(cleaned, ErrorText::ofErrno(errno)));
    }
    Result<> removed = removeNamed(parent, name, cleaned);
    ::close(parent);
    return removed;
}

} // namespace kelvane::TreeRemoval
