/*
 * Opens, inspects, reads, writes, copies, renames and removes entries whose paths must lie inside
 * a given root, without following symbolic links on the way down from it. A path is first cleaned
 * and split as text, then walked folder by folder, each opened relative to the descriptor of the
 * one before. The last component is acted on relative to its parent's descriptor, so swapping a
 * folder for a link after the walk does not redirect the call. The root itself is opened by name
 * and may be reached through links. Reasons travel in errno until a message is built, so it has to
 * be read before another system call can change it.
 */
#include "ContainedFile.h"

#include "Util/ErrorText.h"
#include "Util/TreeRemoval.h"
#include "Util/TreeWalk.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kelvane::ContainedFile {

namespace {

// Deeper trees are left alone: each level holds a descriptor.
constexpr int kDeepestWalk = 128;
constexpr int kTemporaryAttempts = 16;

// A descriptor closed with the object.
class Descriptor final
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    // The source is left at -1, so exactly one of the two objects closes the descriptor.
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        // Without this check a self-move would close the descriptor and then store the -1 that
        // reset() left.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    // Gives up ownership without closing: from here on the caller has to close the number.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        // 0 is a valid descriptor, so only negative values mean that none is held.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

QString cleaned(const QString &path)
{
    // Resolves "." and ".." by text alone, without asking the disk: "/w/a/../../x" becomes "/x",
    // which is then refused as outside "/w".
    return QDir::cleanPath(path);
}

// The components of path below root; empty for the root itself, nothing when outside.
std::optional<QStringList> componentsBelow(const QString &root, const QString &path)
{
    const QString base = cleaned(root);
    const QString full = cleaned(path);
    // The comparison below is textual, so a relative path on either side could not be judged and
    // counts as outside.
    if (base.isEmpty() || !QDir::isAbsolutePath(base) || !QDir::isAbsolutePath(full))
        return std::nullopt;
    if (full == base)
        return QStringList();
    // The trailing slash keeps siblings apart: with root "/w/a", the path "/w/ab" does not match
    // "/w/a/", while "/w/a/b/c" gives "b" and "c". The root "/" already ends in one.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!full.startsWith(prefix))
        return std::nullopt;
    return full.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString failure(const QString &what, const QString &path, int code)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, ErrorText::ofErrno(code));
}

QString notBelow(const QString &root, const QString &path)
{
    return QStringLiteral("%1 is not inside %2").arg(path, root);
}

QString linkRefusal(const QString &path)
{
    return QStringLiteral("%1 is a symbolic link, which is not followed").arg(path);
}

QByteArray readLinkAt(int folder, const QByteArray &name)
{
    // readlinkat() adds no terminating zero, so the length comes from its return value. Linux link
    // targets are shorter than 4096 bytes. A failure gives an empty array, which copyTree() can
    // treat as an error because a link's target is not empty there.
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlinkat(folder, name.constData(), target.data(), size_t(target.size()));
    if (n < 0)
        return {};
    target.truncate(n);
    return target;
}

Entry entryOf(const struct stat &st)
{
    Entry entry;
    if (S_ISREG(st.st_mode))
        entry.kind = Entry::Kind::file;
    else if (S_ISDIR(st.st_mode))
        entry.kind = Entry::Kind::folder;
    else if (S_ISLNK(st.st_mode))
        entry.kind = Entry::Kind::link;
    else
        entry.kind = Entry::Kind::other;
    entry.size = qint64(st.st_size);
    // Seconds and nanoseconds in one number: 2 s and 5 ns become 2,000,000,005. The cast comes
    // first so that the product is computed in 64 bits.
    entry.modifiedNs = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entry.inode = quint64(st.st_ino);
    entry.device = quint64(st.st_dev);
    // The whole st_mode, file type bits included, not just the permissions.
    entry.mode = st.st_mode;
    return entry;
}

// An open folder on the way to a path, or where the walk stopped.
struct Walk
{
    // Holds no descriptor after a failed walk; callers test for that before they look at the other
    // fields.
    Descriptor folder;
    QString failedAt;  // the path of the component that could not be opened
    int error = 0;     // its errno
    bool link = false; // it is a link
};

// Opens root, then each of the components as a folder without following links.
Walk walk(const QString &root, const QStringList &components)
{
    Walk result;
    QString at = cleaned(root);
    // No O_NOFOLLOW here, unlike for the components below: the root is taken as the caller names
    // it.
    result.folder = Descriptor(::open(QFile::encodeName(at).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (result.folder.get() < 0) {
        result.failedAt = at;
        result.error = errno;
        return result;
    }
    for (const QString &component : components) {
        at += QLatin1Char('/') + component;
        const QByteArray name = QFile::encodeName(component);
        Descriptor next(::openat(result.folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            result.error = errno;
            // Opening a link with both O_DIRECTORY and O_NOFOLLOW can fail with the same code as
            // opening a plain file, so the entry itself is examined to tell them apart. The open's
            // errno was saved above because this call may overwrite it.
            struct stat st {};
            result.link = ::fstatat(result.folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                          && S_ISLNK(st.st_mode);
            result.failedAt = at;
            // Drops the last folder that did open; otherwise callers would take the walk for a
            // success and act in the wrong folder.
            result.folder.reset();
            return result;
        }
        // Closes the parent as the child takes its place, so a walk holds at most two descriptors
        // however deep the path is.
        result.folder = std::move(next);
    }
    return result;
}

QString walkError(const Walk &walked)
{
    return walked.link ? linkRefusal(walked.failedAt) : failure(QStringLiteral("cannot open"), walked.failedAt, walked.error);
}

// The folder holding path's last component, and that component's name.
struct Parent
{
    Descriptor folder;
    QByteArray name;
};

// Stops the walk one component early, so the last one may be missing, a link or any other kind of
// entry; each caller decides what to do with it. The root itself is refused because it has no
// parent inside the root.
Result<Parent> openParent(const QString &root, const QString &path)
{
    std::optional<QStringList> components = componentsBelow(root, path);
    if (!components || components->isEmpty())
        return Result<Parent>::failure(notBelow(root, path));
    const QString last = components->takeLast();
    Walk walked = walk(root, *components);
    if (walked.folder.get() < 0)
        return Result<Parent>::failure(walkError(walked));
    return Parent{std::move(walked.folder), QFile::encodeName(last)};
}

// Continues after a short write: if 4 of 10 bytes are taken, the next call starts at the fifth
// with 6 left. On failure errno is left for the caller's message.
bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

std::optional<QByteArray> readAll(int fd, qint64 maxBytes)
{
    QByteArray bytes;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return bytes;
        // The limit applies to the bytes actually read, so a file that grows meanwhile is caught
        // as well. With maxBytes 100000, a chunk of 65536 and one of 34464 pass, and one byte more
        // fails with EFBIG.
        if (bytes.size() + n > maxBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.append(chunk, n);
    }
}

// A new file beside name in folder, made exclusively; its name is returned in `temporary`.
Descriptor createTemporary(int folder, const QByteArray &name, mode_t mode, QByteArray &temporary)
{
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        // At most 200 bytes of the name, two dots and eight base-36 digits make 210 bytes, below
        // the usual limit of 255 for a file name.
        temporary = '.' + name.left(200) + '.'
                    + QByteArray::number(QRandomGenerator::global()->generate64(), 36).right(8);
        Descriptor fd(::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // Only a name already taken is worth another try; any other error would come back each
        // time and is returned at once with errno set.
        if (fd.get() >= 0 || errno != EEXIST)
            return fd;
    }
    return Descriptor();
}

// chunk is the walk's one buffer: on the stack, every level of a deep tree would hold its own.
bool copyTree(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName, int depth,
              QByteArray &chunk)
{
    struct stat st {};
    if (::fstatat(fromFolder, fromName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Leaves out the set-id and sticky bits, so a copy does not carry them over.
    const mode_t permissions = st.st_mode & 0777;
    if (S_ISLNK(st.st_mode)) {
        const QByteArray target = readLinkAt(fromFolder, fromName);
        return !target.isEmpty() && ::symlinkat(target.constData(), toFolder, toName.constData()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK keeps the open from waiting should a FIFO have replaced the file since
        // fstatat().
        const Descriptor in(::openat(fromFolder, fromName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.get() < 0)
            return false;
        // O_EXCL refuses an existing target, as symlinkat() and mkdirat() do for links and
        // folders: a copy neither overwrites nor merges.
        const Descriptor out(
            ::openat(toFolder, toName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
        if (out.get() < 0)
            return false;
        while (true) {
            const ssize_t n = ::read(in.get(), chunk.data(), size_t(chunk.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            // fromRawData() wraps the buffer without copying it, which holds because chunk is not
            // refilled until writeAll() returns.
            if (!writeAll(out.get(), QByteArray::fromRawData(chunk.constData(), n)))
                return false;
        }
        // The mode given to openat() was cut by the umask: with 022, a 0664 file is created as
        // 0644 and gets 0664 back here.
        return ::fchmod(out.get(), permissions) == 0;
    }
    if (!S_ISDIR(st.st_mode))
        return true; // devices, FIFOs and sockets are not copied
    // The starting entry has depth 0, so folders down to depth 128 are copied and one at 129 fails
    // the copy with ELOOP.
    if (depth > kDeepestWalk) {
        errno = ELOOP;
        return false;
    }
    // Owner-only and writable while it is filled; a source folder of mode 0555 would otherwise
    // give a target that takes no children. The real permissions follow at the end.
    if (::mkdirat(toFolder, toName.constData(), 0700) != 0)
        return false;
    const Descriptor target(::openat(toFolder, toName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A plain number rather than a Descriptor, because fdopendir() takes it over and closedir()
    // closes it; a second owner would close it twice.
    const int source = ::openat(fromFolder, fromName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target.get() < 0 || source < 0) {
        if (source >= 0)
            ::close(source);
        return false;
    }
    DIR *listing = ::fdopendir(source);
    if (!listing) {
        ::close(source);
        return false;
    }
    bool ok = true;
    while (const dirent *item = ::readdir(listing)) {
        const QByteArray child(item->d_name);
        // Following these two would copy the folder into itself or climb out of it.
        if (child == "." || child == "..")
            continue;
        // The call stands before "&& ok" so that the remaining entries are still copied after one
        // has failed.
        ok = copyTree(::dirfd(listing), child, target.get(), child, depth + 1, chunk) && ok;
    }
    ::closedir(listing);
    return ::fchmod(target.get(), permissions) == 0 && ok;
}

// Clears the set-id bits of the file at name through a descriptor of the entry itself, so that
// a link swapped in meanwhile is never what is changed.
bool stripEntry(int folder, const QByteArray &name)
{
    // O_PATH needs no read permission on the file and does not open a device or FIFO for use.
    // Files without set-id bits return false, so stripSetIds() counts only those it changed.
    const Descriptor fd(::openat(folder, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & (S_ISUID | S_ISGID)))
        return false;
    // A descriptor opened as a path takes no fchmod; its entry in /proc names the same file.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd.get());
    // Only the two set-id bits go: 04755 becomes 0755, and a sticky bit stays.
    return ::chmod(procPath, st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) == 0;
}

} // namespace

// Finds the folders that hold an entry called name and reports them by the entry's path without
// its last part: "sub/lib/x" gives "sub/lib". An empty result also comes back when the root cannot
// be opened.
Holding foldersHolding(const QString &root, const QByteArray &name)
{
    Holding found;
    const Result<int> folder = openFolder(root, root);
    if (!folder)
        return found;
    const Descriptor fd(*folder);
    TreeWalk::Options options;
    options.deepest = kDeepestWalk;
    TreeWalk::walkAt(fd.get(), options, [&](const TreeWalk::Entry &entry) {
        if (entry.name == name) {
            // A match at depth 1 is not reported, and like every match it is skipped rather than
            // entered.
            if (entry.depth > 1)
                found.holding.append(entry.path.left(entry.path.lastIndexOf('/')));
            return TreeWalk::Step::skip;
        }
        if (entry.unexplored())
            found.tooDeep.append(entry.path);
        return TreeWalk::Step::enter;
    });
    return found;
}

// Decided from the text of the paths alone: nothing needs to exist, and links are not looked at.
// The root is not below itself.
bool isBelow(const QString &root, const QString &path)
{
    const std::optional<QStringList> components = componentsBelow(root, path);
    return components && !components->isEmpty();
}

// Reports by the entry's kind instead of failing: a missing file gives a default Entry, and a path
// that is outside the root or blocked on the way gives unreachable. A link as the last component
// is described, not followed.
Entry inspect(const QString &root, const QString &path)
{
    Entry entry;
    const Result<Parent> parent = openParent(root, path);
    if (!parent) {
        // openParent() hands back only a message, so the walk is repeated to learn where it
        // stopped and with which errno.
        std::optional<QStringList> components = componentsBelow(root, path);
        if (components && !components->isEmpty()) {
            components->removeLast();
            const Walk walked = walk(root, *components);
            if (walked.error == ENOENT && !walked.link)
                return entry; // a folder on the way is missing: so is the file
            entry.blockedAt = walked.failedAt;
        }
        entry.kind = Entry::Kind::unreachable;
        return entry;
    }
    struct stat st {};
    if (::fstatat(parent->folder.get(), parent->name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return entry;
    entry = entryOf(st);
    if (entry.kind == Entry::Kind::link)
        entry.linkTarget = QFile::decodeName(readLinkAt(parent->folder.get(), parent->name));
    return entry;
}

// Accepts the root itself, unlike the functions built on openParent(). The caller owns the
// returned descriptor and has to close it.
Result<int> openFolder(const QString &root, const QString &path)
{
    const std::optional<QStringList> components = componentsBelow(root, path);
    if (!components)
        return Result<int>::failure(notBelow(root, path));
    Walk walked = walk(root, *components);
    if (walked.folder.get() < 0)
        return Result<int>::failure(walkError(walked));
    return walked.folder.release();
}

// Takes the relative path as raw bytes, so names that do not survive a conversion to QString and
// back can still be opened. Empty parts are skipped: "a//b" equals "a/b", and an empty path opens
// the root.
Result<int> openFolderBelow(const QString &root, const QByteArray &relative)
{
    Walk walked = walk(root, {});
    if (walked.folder.get() < 0)
        return Result<int>::failure(walkError(walked));
    for (const QByteArray &name : relative.split('/')) {
        // This path is not cleaned as text first, so dot components are refused here; ".." would
        // otherwise lead out of the root.
        if (name.isEmpty() || name == "." || name == "..") {
            if (name.isEmpty())
                continue;
            return Result<int>::failure(notBelow(root, root + u'/' + QString::fromUtf8(relative)));
        }
        Descriptor next(::openat(walked.folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int code = errno;
            struct stat st {};
            const bool link = ::fstatat(walked.folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                              && S_ISLNK(st.st_mode);
            const QString at = root + u'/' + QString::fromUtf8(relative);
            return Result<int>::failure(link ? linkRefusal(at) : failure(QStringLiteral("cannot open"), at, code));
        }
        walked.folder = std::move(next);
    }
    return walked.folder.release();
}

// A path for interfaces that take no descriptor. It leads to the open folder even after a rename,
// but only while the descriptor stays open and only within this process, since "self" is whoever
// looks it up.
QString heldPath(int folder)
{
    return QStringLiteral("/proc/self/fd/%1").arg(folder);
}

Result<int> openForReading(const QString &root, const QString &path)
{
    const Result<Parent> parent = openParent(root, path);
    if (!parent)
        return Result<int>::failure(parent.error());
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
    // could refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    Descriptor fd(::openat(parent->folder.get(), parent->name.constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ELOOP)
            return Result<int>::failure(linkRefusal(path));
        return Result<int>::failure(failure(QStringLiteral("cannot open"), path, code));
    }
    // Checks the opened descriptor rather than the name, so the file judged is the one that will
    // be read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Result<int>::failure(failure(QStringLiteral("cannot read"), path, errno));
    if (!S_ISREG(st.st_mode))
        return Result<int>::failure(QStringLiteral("%1 is not a regular file").arg(path));
    return fd.release();
}

// A file of exactly maxBytes is returned whole; a longer one is a failure, not a shortened result.
Result<QByteArray> read(const QString &root, const QString &path, qint64 maxBytes)
{
    const Result<int> opened = openForReading(root, path);
    if (!opened)
        return Result<QByteArray>::failure(opened.error());
    const Descriptor fd(*opened);
    std::optional<QByteArray> bytes = readAll(fd.get(), maxBytes);
    if (!bytes)
        return Result<QByteArray>::failure(failure(QStringLiteral("cannot read"), path, errno));
    return std::move(*bytes);
}

// Writes a temporary beside the target and renames it over the name, so readers see the old
// contents or the new. A link at that name is replaced itself and its target left alone. The
// parent folder has to exist; makeFolders() can create it.
Result<Entry> write(const QString &root, const QString &path, const QByteArray &data, mode_t mode)
{
    const Result<Parent> parent = openParent(root, path);
    if (!parent)
        return Result<Entry>::failure(parent.error());
    const int folder = parent->folder.get();
    struct stat st {};
    if (::fstatat(folder, parent->name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return Result<Entry>::failure(QStringLiteral("%1 is a folder").arg(path));
    QByteArray temporary;
    Descriptor fd = createTemporary(folder, parent->name, mode & 0777, temporary);
    if (fd.get() < 0)
        return Result<Entry>::failure(failure(QStringLiteral("cannot create a temporary file beside"), path, errno));
    const auto abandon = [&](const QString &what) {
        // Saved first, because unlinkat() may change errno before the message is built.
        const int code = errno;
        ::unlinkat(folder, temporary.constData(), 0);
        return Result<Entry>::failure(failure(what, path, code));
    };
    // Sets the exact permissions, which the umask may have reduced when the temporary was created.
    if (::fchmod(fd.get(), mode & 0777) != 0)
        return abandon(QStringLiteral("cannot set the mode of"));
    if (!writeAll(fd.get(), data))
        return abandon(QStringLiteral("cannot write"));
    // The contents go to disk before the rename, so a crash cannot leave the name pointing at
    // unwritten data; the later fsync of the folder does the same for the rename itself.
    if (::fsync(fd.get()) != 0)
        return abandon(QStringLiteral("cannot flush"));
    if (::renameat(folder, temporary.constData(), folder, parent->name.constData()) != 0)
        return abandon(QStringLiteral("cannot replace"));
    ::fsync(folder);
    // The descriptor still refers to the renamed file, so the Entry describes what was written
    // here even if the name has been replaced since.
    if (::fstat(fd.get(), &st) != 0)
        return Result<Entry>::failure(failure(QStringLiteral("cannot read"), path, errno));
    return entryOf(st);
}

// Creates each missing folder from the root down; the root has to exist already. New folders get
// mode less the umask, existing ones keep theirs, and folders made before a failure stay.
Result<> makeFolders(const QString &root, const QString &path, mode_t mode)
{
    const std::optional<QStringList> components = componentsBelow(root, path);
    if (!components)
        return Result<>::failure(notBelow(root, path));
    Walk walked = walk(root, {});
    if (walked.folder.get() < 0)
        return Result<>::failure(walkError(walked));
    QString at = cleaned(root);
    for (const QString &component : *components) {
        at += QLatin1Char('/') + component;
        const QByteArray name = QFile::encodeName(component);
        // EEXIST is accepted whatever the entry is; the open that follows decides whether it is a
        // real folder.
        if (::mkdirat(walked.folder.get(), name.constData(), mode) != 0 && errno != EEXIST)
            return Result<>::failure(failure(QStringLiteral("cannot create"), at, errno));
        Descriptor next(::openat(walked.folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int code = errno;
            return Result<>::failure(code == ELOOP || code == ENOTDIR
                                         ? QStringLiteral("%1 is not a folder (links are not followed)").arg(at)
                                         : failure(QStringLiteral("cannot open"), at, code));
        }
        walked.folder = std::move(next);
    }
    return {};
}

Result<> remove(const QString &root, const QString &path)
{
    const Result<Parent> parent = openParent(root, path);
    if (!parent)
        return Result<>::failure(parent.error());
    // The parent's descriptor and the bare name select what is removed; path is passed along as
    // well.
    return TreeRemoval::removeAt(parent->folder.get(), parent->name, path);
}

Result<> rename(const QString &root, const QString &from, const QString &to)
{
    const Result<Parent> source = openParent(root, from);
    if (!source)
        return Result<>::failure(source.error());
    const Result<Parent> target = openParent(root, to);
    if (!target)
        return Result<>::failure(target.error());
    // RENAME_NOREPLACE makes the test for an existing target and the rename one step, so a file
    // created in between is not overwritten.
    if (::renameat2(source->folder.get(), source->name.constData(), target->folder.get(), target->name.constData(),
                    RENAME_NOREPLACE)
        == 0)
        return {};
    // EINVAL also comes from moving a folder into itself; the plain renameat() below then fails
    // with it again and reports it.
    if (errno != EINVAL && errno != ENOSYS)
        return Result<>::failure(failure(QStringLiteral("cannot rename"), from, errno));
    // A file system without the flag: the check and the rename are two steps there.
    struct stat st {};
    if (::fstatat(target->folder.get(), target->name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Result<>::failure(failure(QStringLiteral("cannot rename"), from, EEXIST));
    if (::renameat(source->folder.get(), source->name.constData(), target->folder.get(), target->name.constData()) != 0)
        return Result<>::failure(failure(QStringLiteral("cannot rename"), from, errno));
    return {};
}

Result<> copy(const QString &root, const QString &from, const QString &to)
{
    return copy(root, from, root, to);
}

// The two paths are checked against their own roots. An existing target is refused, and a copy
// that fails midway leaves what it had already made.
Result<> copy(const QString &root, const QString &from, const QString &targetRoot, const QString &to)
{
    // Into itself, the walk would copy its own copies until its depth bound.
    if (cleaned(from) == cleaned(to) || isBelow(from, to))
        return Result<>::failure(QStringLiteral("cannot copy %1 into itself (%2)").arg(from, to));
    const Result<Parent> source = openParent(root, from);
    if (!source)
        return Result<>::failure(source.error());
    const Result<Parent> target = openParent(targetRoot, to);
    if (!target)
        return Result<>::failure(target.error());
    QByteArray chunk(65536, Qt::Uninitialized);
    if (!copyTree(source->folder.get(), source->name, target->folder.get(), target->name, 0, chunk))
        return Result<>::failure(failure(QStringLiteral("cannot copy"), from, errno));
    return {};
}

// Tries path as a folder and walks its tree; if that fails, treats it as a single file. Returns
// the number of files changed, so 0 also covers a path that could not be reached.
qsizetype stripSetIds(const QString &root, const QString &path)
{
    const Result<int> folder = openFolder(root, path);
    if (folder) {
        const Descriptor fd(*folder);
        qsizetype stripped = 0;
        TreeWalk::Options options;
        options.deepest = kDeepestWalk;
        TreeWalk::walkAt(fd.get(), options, [&](const TreeWalk::Entry &entry) {
            // Only regular files count: on a folder the set-group-id bit makes new entries inherit
            // its group, and it is left as it is.
            if (entry.isFile() && (entry.st.st_mode & (S_ISUID | S_ISGID)))
                stripped += stripEntry(entry.folder, entry.name) ? 1 : 0;
            return TreeWalk::Step::enter;
        });
        return stripped;
    }
    const Result<Parent> parent = openParent(root, path);
    return parent && stripEntry(parent->folder.get(), parent->name) ? 1 : 0;
}

} // namespace kelvane::ContainedFile
