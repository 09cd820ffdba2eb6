#include "TreeWalk.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kelvane::TreeWalk {

namespace {

struct Walker
{
    const Options &options;
    const Visit &visit;
    const Leave &leave;
    dev_t device = 0;
    Outcome outcome;

    // False once the walk is to end.
    bool folder(int fd, const QByteArray &path, int depth)
    {
        const int own = ::dup(fd);
        DIR *listing = own >= 0 ? ::fdopendir(own) : nullptr;
        if (!listing) {
            if (own >= 0)
                ::close(own);
            return true;
        }
        ::rewinddir(listing);
        bool goOn = true;
        while (goOn) {
            const dirent *item = ::readdir(listing);
            if (!item)
                break;
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            if (options.mostEntries > 0 && outcome.entries >= options.mostEntries) {
                outcome.complete = false;
                goOn = false;
                break;
            }
            ++outcome.entries;
            Entry entry;
            entry.folder = ::dirfd(listing);
            entry.name = QByteArray(item->d_name);
            if (::fstatat(entry.folder, item->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (options.sameDevice && entry.st.st_dev != device)
                continue;
            // Not decoded: a name need not be UTF-8, and its bytes are what opens it.
            entry.path = path.isEmpty() ? entry.name : path + '/' + entry.name;
            entry.depth = depth;
            if (entry.isFolder() && depth <= options.deepest) {
                entry.fd = ::openat(entry.folder, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                // Swapped for another folder since it was looked at: not the entry seen.
                struct stat opened {};
                if (entry.fd >= 0
                    && (::fstat(entry.fd, &opened) != 0 || opened.st_dev != entry.st.st_dev
                        || opened.st_ino != entry.st.st_ino)) {
                    ::close(entry.fd);
                    entry.fd = -1;
                }
            }
            const Step step = visit(entry);
            if (step == Step::stop) {
                outcome.complete = false;
                goOn = false;
            } else if (step == Step::enter && entry.fd >= 0) {
                goOn = folder(entry.fd, entry.path, depth + 1);
                if (goOn && leave)
                    leave(entry);
            }
            if (entry.fd >= 0)
                ::close(entry.fd);
        }
        ::closedir(listing);
        return goOn;
    }
};

} // namespace

Outcome walkAt(int folder, const Options &options, const Visit &visit)
{
    return walkAt(folder, options, visit, Leave());
}

Outcome walkAt(int folder, const Options &options, const Visit &visit, const Leave &leave)
{
    Walker walker{options, visit, leave};
    struct stat st {};
    if (folder < 0 || ::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return walker.outcome;
    walker.outcome.opened = true;
    walker.device = st.st_dev;
    walker.folder(folder, QByteArray(), 1);
    return walker.outcome;
}

Outcome walk(const QString &root, const Options &options, const Visit &visit)
{
    // O_NOFOLLOW does not hold for a path ending in "/": the name is opened without one.
    QString path = QDir::cleanPath(root);
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (path.isEmpty())
        return Outcome{};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Outcome{};
    const Outcome outcome = walkAt(fd, options, visit);
    ::close(fd);
    return outcome;
}

} // namespace kelvane::TreeWalk
