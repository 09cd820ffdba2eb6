/*
 * Writes container image layers over one another into a root folder, using two threads. Inflater
 * pulls each LayerSource, decompresses it and queues the tar bytes, while the calling thread
 * parses them in Unpacker and creates the entries. unpack() asks another() for a layer, lets
 * layer() drain it to its end and repeats; finish() runs once after the last, because folder modes
 * and times wait until then. Entry paths pass through components() and resolveFolder(), which
 * works out links itself within the root. Failures travel as EntryFailure and leave as a
 * ContainerError with the layer's number.
 */
#include "LayerUnpacker.h"

#include "Process/PosixSpawn.h"
#include "Sandbox/ContainerManager.h"
#include "Util/TreeRemoval.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace kelvane {

namespace {

// A refused or failed entry; the unpacker turns it into rootfsBuildFailed with the layer.
struct EntryFailure
{
    QString text;
};

// Both texts go in with one arg() call, so a "%2" inside an entry's name is not taken for a place
// to fill. For "/etc/x" the text reads: entry "/etc/x": its path is absolute.
[[noreturn]] void fail(const QByteArray &entry, const QString &reason)
{
    throw EntryFailure{QStringLiteral("entry \"%1\": %2").arg(QString::fromUtf8(entry), reason)};
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

using Fd = posix::UniqueFd;

// Opens a folder below the root by a path that held no links when it was written; a later
// layer may have put one on it since, which is then not followed (ELOOP or ENOTDIR).
int openBeneath(int rootFd, const QByteArray &path, int flags)
{
    // The root's own path is empty here, and openat2 would refuse an empty path with ENOENT.
    const QByteArray relative = path.isEmpty() ? QByteArrayLiteral(".") : path;
    open_how how{};
    how.flags = quint64(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, rootFd, relative.constData(), &how, sizeof how);
    // Only ENOSYS leads on to the fallback. Another error, such as ELOOP for a link, is the answer
    // itself and goes back to the caller in errno.
    if (fd >= 0 || errno != ENOSYS)
        return int(fd);
    // Without openat2 (older kernels, seccomp profiles that do not know it): one component at
    // a time, each refused when it is a link, since O_NOFOLLOW guards only the last one.
    QByteArrayList parts;
    for (const QByteArray &part : path.split('/')) {
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.isEmpty() && part != ".")
            parts << part;
    }
    if (parts.isEmpty())
        return openat(rootFd, ".", flags | O_CLOEXEC);
    // The folder reached so far. For "a/b/c" the loop opens "a" below the root and "b" below "a";
    // "c" is then opened last, with the caller's flags.
    Fd folder;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = openat(folder.get() >= 0 ? folder.get() : rootFd, parts.at(i).constData(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        folder = Fd(next);
    }
    return openat(folder.get() >= 0 ? folder.get() : rootFd, parts.constLast().constData(),
                  flags | O_CLOEXEC | O_NOFOLLOW);
}

// No parts give an empty path, which stands for the root folder itself; "usr" and "lib" give
// "usr/lib".
QByteArray joined(const std::vector<QByteArray> &parts)
{
    QByteArray path;
    for (const QByteArray &part : parts) {
        if (!path.isEmpty())
            path += '/';
        path += part;
    }
    return path;
}

// An entry's path as components: no absolute path, no "..", "." and empty pieces dropped.
QByteArrayList components(const QByteArray &path, const QByteArray &entry, const char *what)
{
    if (path.startsWith('/'))
        fail(entry, QStringLiteral("%1 is absolute").arg(QLatin1String(what)));
    QByteArrayList parts;
    // "./usr//bin/" splits into ".", "usr", "", "bin" and "", of which "usr" and "bin" stay. "./"
    // leaves nothing, which the callers read as the root.
    for (const QByteArray &piece : path.split('/')) {
        if (piece.isEmpty() || piece == ".")
            continue;
        if (piece == "..")
            fail(entry, QStringLiteral("%1 leaves the root (\"..\")").arg(QLatin1String(what)));
        parts << piece;
    }
    return parts;
}

class Inflater;

// Applies layers to the folder behind m_rootFd, which it does not own: the descriptor must stay
// open as long as this object is used. One object has to see all layers of a root in order, then
// finish().
class Unpacker final
{
public:
    Unpacker(int rootFd, bool asRoot)
        : m_rootFd(rootFd)
        , m_asRoot(asRoot)
    {
    }

    void layer(Inflater &inflater);
    void finish();

private:
    // A folder reached for one entry. New entries are created relative to dir, while path serves
    // as the key in m_written and m_folders; it must be free of links, or one file reached by two
    // names would have two keys.
    struct Resolved
    {
        Fd dir;
        QByteArray path; // the folder's real path below the root, without links
    };
    // What resolveFolder does about a component that does not exist: make it (ordinary entries),
    // fail the entry (hard link targets) or return nullopt (whiteouts).
    enum class Missing { create, fail, skip };
    struct FolderAttributes
    {
        mode_t mode;
        timespec mtime;
    };

    std::optional<Resolved> resolveFolder(const QByteArray &entry, const QByteArrayList &parts, Missing missing);
    void entry(archive *reader, archive_entry *item);
    void whiteout(const QByteArray &entry, const Resolved &folder, const QByteArray &name);
    void hideLower(int dirFd, const QByteArray &path);
    void clearPlace(const QByteArray &entry, int dirFd, const QByteArray &name, bool keepFolder);
    void writeFile(archive *reader, archive_entry *item, const QByteArray &entry, int dirFd, const QByteArray &name);
    void ownAndTime(archive_entry *item, const QByteArray &entry, int dirFd, const QByteArray &name);

    int m_rootFd;
    bool m_asRoot;
    QSet<QByteArray> m_written; // real paths this layer wrote, so its whiteouts spare them
    // Kept across layers, unlike m_written. Inserting a path again replaces its value, so the last
    // layer that lists a folder decides its mode and time.
    QHash<QByteArray, FolderAttributes> m_folders;
};

std::optional<Unpacker::Resolved> Unpacker::resolveFolder(const QByteArray &entry, const QByteArrayList &parts,
                                                          Missing missing)
{
    std::vector<QByteArray> stack;
    std::deque<QByteArray> todo(parts.cbegin(), parts.cend());
    int links = 0;
    while (!todo.empty()) {
        const QByteArray part = todo.front();
        todo.pop_front();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            // components() has already refused ".." in the entry's own path, so one can only come
            // from a link's target here. With an empty stack it would climb above the root.
            if (stack.empty())
                fail(entry, QStringLiteral("a link on its path leaves the root"));
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        const QByteArray path = joined(stack);
        struct stat st;
        // The parts before the last have been found to be folders, not links, so this look at the
        // joined path judges just the newest part.
        if (fstatat(m_rootFd, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && missing == Missing::skip)
                return std::nullopt;
            if (errno != ENOENT || missing == Missing::fail)
                fail(entry, QStringLiteral("cannot reach \"%1\": %2").arg(QString::fromUtf8(path), errnoText(errno)));
            // A layer may list a file without listing its folders. Those made here get 0755 and no
            // record in m_folders.
            if (mkdirat(m_rootFd, path.constData(), 0755) != 0)
                fail(entry, QStringLiteral("cannot create \"%1\": %2").arg(QString::fromUtf8(path), errnoText(errno)));
            continue;
        }
        if (S_ISDIR(st.st_mode))
            continue;
        if (!S_ISLNK(st.st_mode))
            fail(entry, QStringLiteral("\"%1\" on its path is not a folder").arg(QString::fromUtf8(path)));
        if (++links > 40)
            fail(entry, QStringLiteral("too many links on its path"));
        QByteArray target(PATH_MAX, '\0');
        const ssize_t length = readlinkat(m_rootFd, path.constData(), target.data(), target.size());
        if (length < 0)
            fail(entry, QStringLiteral("cannot read the link \"%1\"").arg(QString::fromUtf8(path)));
        // readlinkat gives a length and writes no terminator, so the buffer is cut to the bytes it
        // filled.
        target.truncate(length);
        // A relative target counts from the folder that holds the link, so the link's own name
        // must go before the target is walked.
        stack.pop_back();
        // An absolute target starts again at the root: the image's "/" is the root folder.
        if (target.startsWith('/'))
            stack.clear();
        const QByteArrayList pieces = target.split('/');
        // Pushed in reverse, so the target's first piece is taken next and its last piece comes
        // just before the rest of the path.
        for (auto it = pieces.crbegin(); it != pieces.crend(); ++it)
            todo.push_front(*it);
    }
    Resolved resolved;
    resolved.path = joined(stack);
    // The walk looked only at names. This opens the result with no link allowed, so a link that
    // has taken a folder's place since makes it fail instead of leading elsewhere.
    resolved.dir = Fd(openBeneath(m_rootFd, resolved.path, O_PATH | O_DIRECTORY));
    if (resolved.dir.get() < 0)
        fail(entry, QStringLiteral("cannot open its folder: %1").arg(errnoText(errno)));
    return resolved;
}

void Unpacker::hideLower(int dirFd, const QByteArray &path)
{
    // Everything below the folder that this layer did not write goes; its own entries stay.
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The descriptors passed in are O_PATH ones, which cannot be listed, hence the second open
    // above. Once fdopendir succeeds, dir owns listFd and closedir closes it.
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    // The names are gathered before anything is removed, since it is unspecified what readdir
    // returns for entries removed while it runs.
    QByteArrayList names;
    while (dirent *item = readdir(dir)) {
        if (qstrcmp(item->d_name, ".") != 0 && qstrcmp(item->d_name, "..") != 0)
            names << QByteArray(item->d_name);
    }
    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray child = path.isEmpty() ? name : path + '/' + name;
        if (!m_written.contains(child)) {
            std::ignore = TreeRemoval::removeAt(dirfd(dir), name);
            continue;
        }
        struct stat st;
        // A folder this layer wrote may have been there before and kept its old children, so it is
        // searched in turn rather than spared as a whole.
        if (fstatat(dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(dir), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                hideLower(sub, child);
                ::close(sub);
            }
        }
    }
    closedir(dir);
}

void Unpacker::whiteout(const QByteArray &entry, const Resolved &folder, const QByteArray &name)
{
    if (name == ".wh..wh..opq") {
        hideLower(folder.dir.get(), folder.path);
        return;
    }
    // ".wh.hosts" in folder "etc" hides "etc/hosts". A bare ".wh." leaves an empty name, and
    // ".wh..." leaves "..": both are refused, as they would aim at the folder itself or its
    // parent.
    const QByteArray hidden = name.mid(4);
    if (hidden.isEmpty() || hidden == "." || hidden == "..")
        fail(entry, QStringLiteral("whiteout names no entry"));
    const QByteArray path = folder.path.isEmpty() ? hidden : folder.path + '/' + hidden;
    // The layer's own entry may stand before the whiteout in the archive. A whiteout hides only
    // what lower layers left, so the new entry stays.
    if (m_written.contains(path))
        return;
    if (!TreeRemoval::removeAt(folder.dir.get(), hidden))
        fail(entry, QStringLiteral("cannot remove what it hides"));
}

// Makes room for an entry before it is created. With keepFolder, an existing folder and its
// contents stay, which is how layers merge; a file or link in its place is removed. Without it, a
// folder goes as well.
void Unpacker::clearPlace(const QByteArray &entry, int dirFd, const QByteArray &name, bool keepFolder)
{
    struct stat st;
    if (fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (keepFolder && S_ISDIR(st.st_mode))
        return;
    if (!TreeRemoval::removeAt(dirFd, name))
        fail(entry, QStringLiteral("cannot replace what the layer below left"));
}

// Must run after the content is written, since a later write would move the modification time
// again. On a link it acts on the link itself. A refused owner fails the entry; a time that cannot
// be set does not.
void Unpacker::ownAndTime(archive_entry *item, const QByteArray &entry, int dirFd, const QByteArray &name)
{
    if (m_asRoot
        && fchownat(dirFd, name.constData(), uid_t(archive_entry_uid(item)), gid_t(archive_entry_gid(item)),
                    AT_SYMLINK_NOFOLLOW)
               != 0)
        fail(entry, QStringLiteral("cannot set its owner: %1").arg(errnoText(errno)));
    const timespec times[2] = {{archive_entry_mtime(item), archive_entry_mtime_nsec(item)},
                               {archive_entry_mtime(item), archive_entry_mtime_nsec(item)}};
    utimensat(dirFd, name.constData(), times, AT_SYMLINK_NOFOLLOW);
}

void Unpacker::writeFile(archive *reader, archive_entry *item, const QByteArray &entry, int dirFd,
                         const QByteArray &name)
{
    // O_EXCL insists on a new file, so nothing is written through a link or into a file that
    // shares its data with other names. 0600 keeps others out until the owner and final mode are
    // set.
    Fd file(openat(dirFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        fail(entry, QStringLiteral("cannot create it: %1").arg(errnoText(errno)));
    const void *block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status;
    while ((status = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        const char *bytes = static_cast<const char *>(block);
        while (size > 0) {
            // Each block brings its own offset, so holes of a sparse file are skipped, not filled.
            // pwrite may take less than asked: of 100 bytes at offset 512, 60 written leave 40 to
            // write at 572.
            const ssize_t written = pwrite(file.get(), bytes, size, offset);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                fail(entry, QStringLiteral("cannot write it: %1").arg(errnoText(errno)));
            }
            bytes += written;
            size -= size_t(written);
            offset += written;
        }
    }
    if (status != ARCHIVE_EOF)
        fail(entry, QStringLiteral("cannot read it: %1").arg(QString::fromUtf8(archive_error_string(reader))));
    // A hole at the end of a file brings no data, so the recorded size has to be set to make the
    // file long enough.
    if (archive_entry_size_is_set(item) && ftruncate(file.get(), archive_entry_size(item)) != 0)
        fail(entry, QStringLiteral("cannot size it: %1").arg(errnoText(errno)));
    ownAndTime(item, entry, dirFd, name);
    // After the owner: a change of owner clears the set-user-id bits.
    if (fchmod(file.get(), archive_entry_perm(item) & 07777) != 0)
        fail(entry, QStringLiteral("cannot set its mode: %1").arg(errnoText(errno)));
}

void Unpacker::entry(archive *reader, archive_entry *item)
{
    const char *rawPath = archive_entry_pathname(item);
    const QByteArray entry = rawPath ? QByteArray(rawPath) : QByteArray();
    QByteArrayList parts = components(entry, entry, "its path");
    if (parts.isEmpty())
        return; // the root folder itself
    // For "usr/bin/env", "usr" and "bin" are left to resolve and name is "env". The last part is
    // not resolved, because a link standing there is to be replaced, not followed.
    const QByteArray name = parts.takeLast();
    const bool isWhiteout = name.startsWith(".wh.");
    std::optional<Resolved> found = resolveFolder(entry, parts, isWhiteout ? Missing::skip : Missing::create);
    if (!found)
        return; // a whiteout in a folder that is not there hides nothing
    const Resolved &folder = *found;
    if (isWhiteout) {
        whiteout(entry, folder, name);
        return;
    }
    const int dirFd = folder.dir.get();
    const QByteArray path = folder.path.isEmpty() ? name : folder.path + '/' + name;

    // Tested before the type, since libarchive can report a hard link as a regular file, which
    // would then be written as a separate, empty one.
    if (const char *hardlink = archive_entry_hardlink(item)) {
        const QByteArray linked(hardlink);
        QByteArrayList targetParts = components(linked, entry, "its link target");
        if (targetParts.isEmpty())
            fail(entry, QStringLiteral("its link target is the root"));
        const QByteArray targetName = targetParts.takeLast();
        // Missing::fail throws where Missing::skip would return nullopt, so there is a value to
        // take here.
        const Resolved targetFolder = *resolveFolder(entry, targetParts, Missing::fail);
        clearPlace(entry, dirFd, name, false);
        // Without AT_SYMLINK_FOLLOW, a link as the target's last part is linked to itself, not to
        // what it points at. Owner, mode and time belong to the shared inode and are not set
        // again.
        if (linkat(targetFolder.dir.get(), targetName.constData(), dirFd, name.constData(), 0) != 0)
            fail(entry,
                 QStringLiteral("cannot link it to \"%1\": %2").arg(QString::fromUtf8(linked), errnoText(errno)));
        m_written.insert(path);
        return;
    }

    switch (archive_entry_filetype(item)) {
    case AE_IFDIR: {
        clearPlace(entry, dirFd, name, true);
        // EEXIST means the folder clearPlace kept. A new one stays writable to its owner at 0755
        // until finish(), even if its entry asks for a read-only mode.
        if (mkdirat(dirFd, name.constData(), 0755) != 0 && errno != EEXIST)
            fail(entry, QStringLiteral("cannot create it: %1").arg(errnoText(errno)));
        if (m_asRoot
            && fchownat(dirFd, name.constData(), uid_t(archive_entry_uid(item)), gid_t(archive_entry_gid(item)),
                        AT_SYMLINK_NOFOLLOW)
                   != 0)
            fail(entry, QStringLiteral("cannot set its owner: %1").arg(errnoText(errno)));
        // Modes and times of folders are set at the end, once nothing is written into them.
        m_folders.insert(path, {mode_t(archive_entry_perm(item) & 07777),
                                {archive_entry_mtime(item), archive_entry_mtime_nsec(item)}});
        break;
    }
    case AE_IFREG:
        clearPlace(entry, dirFd, name, false);
        writeFile(reader, item, entry, dirFd, name);
        break;
    case AE_IFLNK: {
        const char *target = archive_entry_symlink(item);
        if (!target || !*target)
            fail(entry, QStringLiteral("link without a target"));
        clearPlace(entry, dirFd, name, false);
        // The target is stored as given, even when absolute. It is resolved against the root only
        // when a later entry's path leads through it.
        if (symlinkat(target, dirFd, name.constData()) != 0)
            fail(entry, QStringLiteral("cannot create the link: %1").arg(errnoText(errno)));
        ownAndTime(item, entry, dirFd, name);
        break;
    }
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO: {
        const bool device = archive_entry_filetype(item) != AE_IFIFO;
        if (device && !m_asRoot)
            fail(entry, QStringLiteral("device nodes need root"));
        clearPlace(entry, dirFd, name, false);
        const mode_t type = archive_entry_filetype(item);
        const dev_t number = device ? makedev(archive_entry_rdevmajor(item), archive_entry_rdevminor(item)) : 0;
        if (mknodat(dirFd, name.constData(), type | 0600, number) != 0)
            fail(entry, QStringLiteral("cannot create the node: %1").arg(errnoText(errno)));
        ownAndTime(item, entry, dirFd, name);
        // Comes last because the umask trims the mode mknodat is given and a change of owner can
        // clear bits of it.
        fchmodat(dirFd, name.constData(), archive_entry_perm(item) & 07777, 0);
        break;
    }
    default:
        return; // sockets and the like are not part of a root filesystem
    }
    m_written.insert(path);
}

// Hands a layer's bytes to libarchive, keeping the source's own reason when it fails.
struct SourceFeed
{
    LayerSource &source;
    QByteArray buffer = QByteArray(1 << 20, Qt::Uninitialized);
    QString error;

    // libarchive's read callback: it returns the number of bytes at *block, 0 at the end or -1.
    // The bytes have to stay in place until the next call, so the buffer belongs to the feed and
    // not to this function.
    static la_ssize_t read(archive *reader, void *data, const void **block)
    {
        auto *feed = static_cast<SourceFeed *>(data);
        const qint64 got = feed->source.read(feed->buffer.data(), feed->buffer.size(), &feed->error);
        if (got < 0) {
            archive_set_error(reader, EIO, "%s", feed->error.toUtf8().constData());
            return -1;
        }
        *block = feed->buffer.constData();
        return la_ssize_t(got);
    }
};

// Decompresses the layers on a thread of its own, ahead of the writer, which takes their tar
// bytes in order: decompressing a layer costs about what writing its files does.
class Inflater final
{
public:
    explicit Inflater(const std::function<std::unique_ptr<LayerSource>()> &nextLayer)
        : m_nextLayer(nextLayer)
        , m_thread([this] { run(); })
    {
    }
    ~Inflater()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_changed.notify_all();
        }
        // It may wait for a layer's bytes until the pull decides the blob.
        m_thread.join();
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Whether another layer follows the one taken; blocks until that is known.
    [[nodiscard]] bool another()
    {
        // A failed piece counts as a layer that follows; take() then gives its reason. The last
        // piece is not popped, so asking again gives the same answer. Call this only once take()
        // has returned 0 for the layer before, since a leftover piece of it would pass for a new
        // layer.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_pieces.empty(); });
        m_layerEnded = false;
        return m_pieces.front().kind != Kind::last;
    }

    // The layer's next bytes, at block until the next call: how many; 0 at its end, once its
    // source said it is whole and checked; -1 with the reason.
    qint64 take(const void **block, QString *error)
    {
        std::unique_lock lock(m_mutex);
        m_current.clear();
        // Keeps returning 0 until another() is called. The tar reader may already have met the end
        // when layer() drains what is left; without the flag that drain would take the next
        // layer's bytes.
        if (m_layerEnded)
            return 0;
        m_changed.wait(lock, [this] { return !m_pieces.empty(); });
        Piece &front = m_pieces.front();
        switch (front.kind) {
        case Kind::bytes:
            // The piece moves out of the queue into m_current, so the pointer stays good after the
            // lock is released, until the next call clears it.
            m_current = std::move(front.bytes);
            m_pieces.pop_front();
            m_queued -= m_current.size();
            m_changed.notify_all();
            *block = m_current.constData();
            return m_current.size();
        // Stays at the front, so each further call reports the same failure.
        case Kind::failed:
            *error = front.error;
            return -1;
        case Kind::end:
            m_pieces.pop_front();
            [[fallthrough]];
        case Kind::last:
            m_layerEnded = true;
            return 0;
        }
        return 0;
    }

private:
    enum class Kind { bytes, end, failed, last };
    struct Piece
    {
        Kind kind;
        QByteArray bytes;
        QString error;
    };
    static constexpr qsizetype kAhead = 16 << 20; // decompressed bytes waiting for the writer

    // Called on the inflating thread; false means the writer is gone and the work should end. Only
    // bytes wait for room, while end, failed and last pass at once. The limit is tested before
    // adding, so one piece may go past it: with 16777215 bytes queued, a piece of 65536 still
    // enters and makes 16842751.
    bool push(Piece piece)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || piece.kind != Kind::bytes || m_queued < kAhead; });
        if (m_stopped)
            return false;
        m_queued += piece.bytes.size();
        m_pieces.push_back(std::move(piece));
        // Both threads wait on the one condition variable, each for its own condition, so every
        // change wakes all waiters to test again.
        m_changed.notify_all();
        return true;
    }

    [[nodiscard]] bool stopped()
    {
        const std::lock_guard lock(m_mutex);
        return m_stopped;
    }

    void run()
    {
        while (!stopped()) {
            const std::unique_ptr<LayerSource> source = m_nextLayer();
            if (!source) {
                push({Kind::last, {}, {}});
                return;
            }
            const std::optional<QString> failure = inflate(*source);
            if (!failure)
                return; // stopped
            // After a failure the writer stops: no later layer is read.
            if (!failure->isEmpty()) {
                push({Kind::failed, {}, *failure});
                return;
            }
            if (!push({Kind::end, {}, {}}))
                return;
        }
    }

    // Empty once the layer is all handed on and its source said it is good; the reason it is
    // not; nullopt when the writer stopped.
    std::optional<QString> inflate(LayerSource &source)
    {
        SourceFeed feed{source};
        const std::unique_ptr<archive, int (*)(archive *)> reader(archive_read_new(), archive_read_free);
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_zstd(reader.get());
        archive_read_support_filter_none(reader.get());
        // The raw format presents the whole decompressed stream as a single entry. The tar inside
        // is left for Unpacker::layer to parse.
        archive_read_support_format_raw(reader.get());
        const auto reason = [&] {
            return feed.error.isEmpty() ? QString::fromUtf8(archive_error_string(reader.get())) : feed.error;
        };
        if (archive_read_open(reader.get(), &feed, nullptr, &SourceFeed::read, nullptr) != ARCHIVE_OK)
            return reason();
        archive_entry *item = nullptr;
        int status = archive_read_next_header(reader.get(), &item);
        if (status == ARCHIVE_OK) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                // libarchive reuses its block on the next call, so the bytes are copied into the
                // piece. A refused push means the writer stopped, which is neither success nor
                // failure.
                if (size > 0 && !push({Kind::bytes, QByteArray(static_cast<const char *>(block), qsizetype(size)), {}}))
                    return std::nullopt;
            }
        }
        if (status != ARCHIVE_EOF)
            return reason();
        // What follows the compressed stream, if anything, and the source's verdict.
        for (;;) {
            // libarchive is done with the buffer by now, so it serves to read and drop the rest.
            // Only a 0 from the source makes the layer good.
            const qint64 got = source.read(feed.buffer.data(), feed.buffer.size(), &feed.error);
            if (got == 0)
                return QString();
            if (got < 0)
                return feed.error;
        }
    }

    // A reference, so the caller's function must outlive this object. It is called on m_thread.
    const std::function<std::unique_ptr<LayerSource>()> &m_nextLayer;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece> m_pieces;
    qsizetype m_queued = 0;
    bool m_stopped = false;
    bool m_layerEnded = false;
    QByteArray m_current; // the piece the writer reads
    // Declared last because members are built in order of declaration: run() starts at once and
    // uses the mutex, the queue and the flags.
    std::thread m_thread;
};

// Gives the tar reader the queued pieces without copying them, as take() keeps each one alive
// until the next call. A failure's reason stays in error for layer() to prefer.
struct InflatedFeed
{
    Inflater &inflater;
    QString error;

    static la_ssize_t read(archive *reader, void *data, const void **block)
    {
        auto *feed = static_cast<InflatedFeed *>(data);
        const qint64 got = feed->inflater.take(block, &feed->error);
        if (got < 0) {
            archive_set_error(reader, EIO, "%s", feed->error.toUtf8().constData());
            return -1;
        }
        return la_ssize_t(got);
    }
};

void Unpacker::layer(Inflater &inflater)
{
    // Whiteouts must not spare what an earlier layer wrote, so the record starts empty for each
    // layer.
    m_written.clear();
    InflatedFeed feed{inflater};
    std::unique_ptr<archive, int (*)(archive *)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(reader.get());
    try {
        if (archive_read_open(reader.get(), &feed, nullptr, &InflatedFeed::read, nullptr) != ARCHIVE_OK)
            throw EntryFailure{QString::fromUtf8(archive_error_string(reader.get()))};
        archive_entry *item = nullptr;
        int status;
        // A warning still comes with a usable header, so the entry is written; other results end
        // the loop and only ARCHIVE_EOF is accepted.
        while ((status = archive_read_next_header(reader.get(), &item)) == ARCHIVE_OK || status == ARCHIVE_WARN)
            entry(reader.get(), item);
        if (status != ARCHIVE_EOF)
            throw EntryFailure{QString::fromUtf8(archive_error_string(reader.get()))};
        // The end of the archive may come before the end of its bytes (the padding of the last
        // block): the layer counts only once its source says it is whole and checked.
        const void *block = nullptr;
        for (;;) {
            const qint64 got = inflater.take(&block, &feed.error);
            if (got == 0)
                break;
            if (got < 0)
                throw EntryFailure{feed.error};
        }
    } catch (const EntryFailure &) {
        // When the source breaks off in the middle of a file, the entry fails with a read error of
        // its own. The source's reason is the cause, so it replaces that text.
        if (!feed.error.isEmpty())
            throw EntryFailure{feed.error};
        throw;
    }
}

void Unpacker::finish()
{
    // Deepest first, so a folder's own time is set after its children's.
    QList<QByteArray> paths = m_folders.keys();
    // A path sorts before any longer path that begins with it, so the descending order puts
    // "usr/bin" ahead of "usr". It also means a folder's children are opened before its own mode
    // could bar the way to them.
    std::sort(paths.begin(), paths.end(), [](const QByteArray &a, const QByteArray &b) { return a > b; });
    for (const QByteArray &path : std::as_const(paths)) {
        const FolderAttributes attributes = m_folders.value(path);
        // Opened for reading, as fchmod and futimens do not work on an O_PATH descriptor.
        const Fd dir(openBeneath(m_rootFd, path, O_RDONLY | O_DIRECTORY));
        if (dir.get() < 0)
            continue; // replaced or removed by a later layer
        fchmod(dir.get(), attributes.mode);
        const timespec times[2] = {attributes.mtime, attributes.mtime};
        futimens(dir.get(), times);
    }
}

} // namespace

namespace {

// A layer file on disk. It is opened on construction, but a failure to open it is reported by the
// first read(), the one place where a source can give a reason. The end of the file counts as a
// whole layer, since nothing is checked here.
class FileSource final : public LayerSource
{
public:
    explicit FileSource(const QString &path)
        : m_path(path)
        , m_fd(open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
    }

    qint64 read(char *into, qint64 capacity, QString *error) override
    {
        if (m_fd.get() < 0) {
            *error = QStringLiteral("cannot open %1: %2").arg(m_path, errnoText(errno));
            return -1;
        }
        for (;;) {
            const ssize_t got = ::read(m_fd.get(), into, size_t(capacity));
            if (got >= 0)
                return got;
            if (errno != EINTR) {
                *error = QStringLiteral("cannot read %1: %2").arg(m_path, errnoText(errno));
                return -1;
            }
        }
    }

private:
    QString m_path;
    Fd m_fd;
};

} // namespace

void LayerUnpacker::unpack(const QString &root, const QList<QString> &layerFiles, Options options)
{
    qsizetype next = 0;
    unpack(
        root,
        [&]() -> std::unique_ptr<LayerSource> {
            // Runs on the Inflater's thread. The captured references stay valid because the other
            // overload joins that thread before it returns or throws.
            if (next == layerFiles.size())
                return nullptr;
            return std::make_unique<FileSource>(layerFiles.at(next++));
        },
        options);
}

void LayerUnpacker::unpack(const QString &root, const std::function<std::unique_ptr<LayerSource>()> &nextLayer,
                           Options options)
{
    const Fd rootFd(open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0)
        throw ContainerError::rootfsBuildFailed(QStringLiteral("cannot open %1: %2").arg(root, errnoText(errno)));
    Unpacker unpacker(rootFd.get(), options.asRoot);
    // Starts reading the first layer at once. If a layer fails, its destructor stops and joins the
    // thread while the exception leaves, before nextLayer can go out of scope in the caller.
    Inflater inflater(nextLayer);
    int index = 0;
    while (inflater.another()) {
        ++index;
        try {
            unpacker.layer(inflater);
        } catch (const EntryFailure &failure) {
            // Layers count from 1 here, so a failure in the first file handed over reads "layer 1:
            // ...".
            throw ContainerError::rootfsBuildFailed(QStringLiteral("layer %1: %2").arg(index).arg(failure.text));
        }
    }
    // Reached only when all layers were written whole; after a failure the folders keep their
    // provisional modes.
    unpacker.finish();
}

} // namespace kelvane
