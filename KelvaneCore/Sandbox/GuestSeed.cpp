#include "Sandbox/GuestSeed.h"

#include "Git/GitRunner.h"
#include "Process/PosixSpawn.h"
#include "Sandbox/CommandTracer.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/GuestUsers.h"
#include "Util/FileError.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvane {

namespace {

// What sh searches when the image sets no PATH.
constexpr char kDefaultSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kMaxLinks = 40;
// More than any account file or system git configuration holds: a larger one (a sparse file
// costs an image nothing) is refused, not read into memory.
constexpr qint64 kMostFileBytes = 4 * 1024 * 1024;

using Fd = posix::UniqueFd;

// A guest's root folder on this machine. Each path is walked one component at a time from the
// root's descriptor, never through a link (O_NOFOLLOW); a link found on the way is read and its
// target walked in its place, from the root when it is absolute. So nothing outside the root is
// read or written, whatever links the image holds.
class GuestRoot final
{
public:
    explicit GuestRoot(const QString &root)
        : m_root(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_root.get() < 0)
            throw FileError::fromErrno(QStringLiteral("open the guest's root"), root);
    }

    // The file at a guest path, or nullopt when there is none. Refused when larger than
    // kMostFileBytes, before anything is read.
    [[nodiscard]] std::optional<QByteArray> read(const QByteArray &path) const
    {
        std::optional<Place> place = locate(path, true, false);
        if (!place || !regularOrMissing(*place, path))
            return std::nullopt;
        const Fd file(
            ::openat(place->dir.get(), place->name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) {
            if (errno == ENOENT)
                return std::nullopt;
            throw failure("read", path);
        }
        const qint64 size = requireFile(file.get(), path);
        if (size > kMostFileBytes)
            throw tooLarge(path);
        QByteArray bytes;
        bytes.reserve(size);
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw failure("read", path);
            if (n == 0)
                return bytes;
            // It may grow while it is read.
            if (bytes.size() + n > kMostFileBytes)
                throw tooLarge(path);
            bytes.append(buffer, n);
        }
    }

    // Appended to the file the path names (through its links), which is made when missing.
    void append(const QByteArray &path, const QByteArray &bytes) const
    {
        const Place place = *locate(path, true, true);
        const bool existed = regularOrMissing(place, path);
        const Fd file(::openat(
            place.dir.get(), place.name.constData(),
            O_WRONLY | O_APPEND | (existed ? 0 : O_CREAT | O_EXCL) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (file.get() < 0)
            throw failure("write", path);
        // Readable by the agent's user whatever this process's umask is.
        if (!existed && ::fchmod(file.get(), 0644) != 0)
            throw failure("set the mode of", path);
        (void)requireFile(file.get(), path);
        writeAll(file.get(), bytes, path);
    }

    // The path holds exactly these bytes with this mode: a new file renamed over whatever stood
    // there, so a link at the path is replaced, not written through.
    void replace(const QByteArray &path, const QByteArray &bytes, mode_t mode) const
    {
        const Place place = *locate(path, false, true);
        const QByteArray temporary = ".kelvane-seed-" + QUuid::createUuid().toString(QUuid::Id128).left(12).toLatin1();
        const Fd file(::openat(place.dir.get(), temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0)
            throw failure("write", path);
        try {
            writeAll(file.get(), bytes, path);
            if (::fchmod(file.get(), mode) != 0)
                throw failure("set the mode of", path);
            if (::renameat(place.dir.get(), temporary.constData(), place.dir.get(), place.name.constData()) != 0)
                throw failure("write", path);
        } catch (...) {
            ::unlinkat(place.dir.get(), temporary.constData(), 0);
            throw;
        }
    }

    // A folder or an empty file at the path (through its links) unless something is there.
    void makePoint(const QByteArray &path, bool folder) const
    {
        const Place place = *locate(path, true, true);
        struct stat st {};
        if (place.name == "." || ::fstatat(place.dir.get(), place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return;
        if (errno != ENOENT)
            throw failure("reach", path);
        if (folder) {
            if (::mkdirat(place.dir.get(), place.name.constData(), 0755) != 0 && errno != EEXIST)
                throw failure("create", path);
            return;
        }
        const Fd file(::openat(place.dir.get(), place.name.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (file.get() < 0 && errno != EEXIST)
            throw failure("create", path);
    }

    // What `[ -x path ]` says in the guest, for a file.
    [[nodiscard]] bool isExecutable(const QByteArray &path) const
    {
        std::optional<Place> place;
        try {
            place = locate(path, true, false);
        } catch (const FileError &) {
            return false; // a folder on the way is a file, or links go round in circles
        }
        struct stat st {};
        return place && ::fstatat(place->dir.get(), place->name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
               && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
    }

private:
    // A folder inside the root and a name in it that is not a link (it may be missing).
    struct Place
    {
        Fd dir;
        QByteArray name;
    };

    [[nodiscard]] static FileError failure(const char *what, const QByteArray &path, int code = errno)
    {
        return FileError(FileError::Kind::System, QString::fromUtf8(path),
                         QStringLiteral("cannot %1 %2 in the guest: %3")
                             .arg(QLatin1String(what), QString::fromUtf8(path), QString::fromLocal8Bit(strerror(code))),
                         code);
    }

    // Nothing but a plain file is opened: opening a device node or a pipe the image put there
    // could block or act on this machine. False when nothing is there.
    static bool regularOrMissing(const Place &place, const QByteArray &path)
    {
        struct stat st {};
        if (::fstatat(place.dir.get(), place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return false;
            throw failure("reach", path);
        }
        if (!S_ISREG(st.st_mode))
            throw FileError(FileError::Kind::System, QString::fromUtf8(path),
                            QStringLiteral("%1 in the guest is not a file").arg(QString::fromUtf8(path)), EINVAL);
        return true;
    }

    // The file's size.
    static qint64 requireFile(int fd, const QByteArray &path)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            throw failure("read", path);
        if (!S_ISREG(st.st_mode))
            throw FileError(FileError::Kind::System, QString::fromUtf8(path),
                            QStringLiteral("%1 in the guest is not a file").arg(QString::fromUtf8(path)), EINVAL);
        return qint64(st.st_size);
    }

    [[nodiscard]] static FileError tooLarge(const QByteArray &path)
    {
        return FileError(FileError::Kind::System, QString::fromUtf8(path),
                         QStringLiteral("%1 in the guest is larger than %2 MiB")
                             .arg(QString::fromUtf8(path))
                             .arg(kMostFileBytes / (1024 * 1024)),
                         EFBIG);
    }

    static void writeAll(int fd, const QByteArray &bytes, const QByteArray &path)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw failure("write", path);
            done += n;
        }
    }

    // Walks path from the root. followLast: a link at the end is followed too. makeFolders:
    // missing folders on the way are made (0755); without it a missing one gives nullopt.
    [[nodiscard]] std::optional<Place> locate(const QByteArray &path, bool followLast, bool makeFolders) const
    {
        std::vector<Fd> folders; // folders[0] stands for the root; the others are open below it
        folders.emplace_back(::fcntl(m_root.get(), F_DUPFD_CLOEXEC, 0));
        if (folders.front().get() < 0)
            throw failure("open", "/");
        const auto current = [&folders] { return folders.back().get(); };
        std::deque<QByteArray> todo;
        for (const QByteArray &part : path.split('/'))
            todo.push_back(part);
        int links = 0;
        while (!todo.empty()) {
            const QByteArray part = todo.front();
            todo.pop_front();
            const bool last =
                std::none_of(todo.cbegin(), todo.cend(), [](const QByteArray &p) { return !p.isEmpty() && p != "."; });
            if (part.isEmpty() || part == ".") {
                if (last)
                    return Place{std::move(folders.back()), QByteArrayLiteral(".")};
                continue;
            }
            if (part == "..") {
                if (folders.size() > 1)
                    folders.pop_back();
                if (last)
                    return Place{std::move(folders.back()), QByteArrayLiteral(".")};
                continue;
            }
            struct stat st {};
            if (::fstatat(current(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    throw failure("reach", path);
                if (last)
                    return Place{std::move(folders.back()), part};
                if (!makeFolders)
                    return std::nullopt;
                // Someone else may make it meanwhile (runc its mount points): then look again.
                if (::mkdirat(current(), part.constData(), 0755) == 0) {
                    // Open to the agent's user whatever this process's umask is.
                    const Fd made(
                        ::openat(current(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (made.get() < 0 || ::fchmod(made.get(), 0755) != 0)
                        throw failure("create a folder for", path);
                } else if (errno != EEXIST) {
                    throw failure("create a folder for", path);
                }
                todo.push_front(part);
                continue;
            }
            if (S_ISLNK(st.st_mode) && (!last || followLast)) {
                if (++links > kMaxLinks)
                    throw failure("reach", path, ELOOP);
                QByteArray target(PATH_MAX, '\0');
                const ssize_t length = ::readlinkat(current(), part.constData(), target.data(), size_t(target.size()));
                if (length < 0)
                    throw failure("reach", path);
                target.truncate(length);
                if (target.startsWith('/'))
                    folders.resize(1);
                const QByteArrayList pieces = target.split('/');
                for (auto it = pieces.crbegin(); it != pieces.crend(); ++it)
                    todo.push_front(*it);
                continue;
            }
            if (last)
                return Place{std::move(folders.back()), part};
            if (!S_ISDIR(st.st_mode))
                throw failure("reach", path, ENOTDIR);
            Fd next(::openat(current(), part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0)
                throw failure("reach", path);
            folders.push_back(std::move(next));
        }
        return Place{std::move(folders.back()), QByteArrayLiteral(".")};
    }

    Fd m_root;
};

// Whether a line of an account file (passwd, group) has id as its third field.
bool hasAccountID(QByteArrayView text, qint64 id)
{
    const QByteArray wanted = QByteArray::number(id);
    while (!text.isEmpty()) {
        qsizetype end = text.indexOf('\n');
        if (end < 0)
            end = text.size();
        const QByteArrayView line = text.first(end);
        text = text.sliced(std::min(end + 1, text.size()));
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const qsizetype third = line.indexOf(':', second + 1);
        if (line.sliced(second + 1, (third < 0 ? line.size() : third) - second - 1) == wanted)
            return true;
    }
    return false;
}

const QByteArray kSafeDirectory = QByteArrayLiteral("safe.directory");

// Whether git, reading this configuration text, trusts every folder. Git itself reads a copy of
// it: a value continued over a line break, quoting and the reset by an empty value are git's to
// judge. Throws when git cannot read it at all.
bool trustsEveryDirectory(const QByteArray &text, const QByteArray &guestPath)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw FileError(FileError::Kind::System, folder.path(),
                        QStringLiteral("cannot make a folder to read %1 in").arg(QString::fromUtf8(guestPath)), EIO);
    const QString copy = folder.filePath(QStringLiteral("gitconfig"));
    QFile file(copy);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush())
        throw FileError(FileError::Kind::System, copy,
                        QStringLiteral("cannot copy %1 to read it").arg(QString::fromUtf8(guestPath)), EIO);
    file.close();
    std::optional<QByteArrayList> values;
    try {
        values = GitRunner(QStringLiteral("git")).fileValuesBlocking(copy, kSafeDirectory);
    } catch (const GitError &error) {
        throw FileError(
            FileError::Kind::System, QString::fromUtf8(guestPath),
            QStringLiteral("cannot read %1 of the guest: %2").arg(QString::fromUtf8(guestPath), error.description()),
            EIO);
    }
    if (!values)
        throw FileError(
            FileError::Kind::System, QString::fromUtf8(guestPath),
            QStringLiteral("%1 in the guest is not a configuration git can read").arg(QString::fromUtf8(guestPath)),
            EINVAL);
    // An empty value empties the list: what counts is what follows the last one.
    const qsizetype reset = values->lastIndexOf(QByteArray());
    return values->indexOf(QByteArrayLiteral("*"), reset + 1) >= 0;
}

// What to append to a git configuration so that the section starts a line of its own as git
// reads it: a last line without its break, or one ending in a backslash (a value continued
// on the next line), would take it in.
QByteArray gitConfigAppendix(const QByteArray &existing, const QByteArray &section)
{
    QByteArray appendix;
    if (!existing.isEmpty() && !existing.endsWith('\n'))
        appendix += '\n';
    const QByteArray closed = existing + appendix;
    qsizetype backslashes = 0;
    for (qsizetype i = closed.size() - 2; i >= 0 && closed.at(i) == '\\'; --i)
        ++backslashes;
    if (backslashes % 2 == 1)
        appendix += '\n';
    return appendix + section + '\n';
}

// The bytes to append so that the file ends with the line.
QByteArray appended(const QByteArray &existing, const QByteArray &line)
{
    return (existing.isEmpty() || existing.endsWith('\n') ? QByteArray() : QByteArrayLiteral("\n")) + line + '\n';
}

bool addAccountIn(const GuestRoot &guest, const QByteArray &guestPath, qint64 id, const QByteArray &line)
{
    const QByteArray existing = guest.read(guestPath).value_or(QByteArray());
    if (hasAccountID(existing, id))
        return false;
    guest.append(guestPath, appended(existing, line));
    return true;
}

QByteArray searchPath(const QStringList &imageEnv)
{
    for (const QString &entry : imageEnv) {
        if (entry.startsWith(QLatin1String("PATH=")))
            return entry.mid(5).toUtf8();
    }
    return kDefaultSearchPath;
}

} // namespace

bool GuestSeed::addAccount(const QString &root, const QByteArray &guestPath, qint64 id, const QByteArray &line)
{
    return addAccountIn(GuestRoot(root), guestPath, id, line);
}

void GuestSeed::addAgentUser(const QString &root, qint64 uid, qint64 gid)
{
    const GuestRoot guest(root);
    const QByteArray shared = QByteArray::number(GuestUsers::kSharedGroup);
    const QByteArray user = QByteArray::number(uid);
    const QByteArray group = QByteArray::number(gid);
    addAccountIn(guest, "/etc/group", GuestUsers::kSharedGroup, "kelvane-agents:x:" + shared + ':');
    addAccountIn(guest, "/etc/group", gid, "kelvane-" + group + ":x:" + group + ':');
    addAccountIn(guest, "/etc/passwd", uid,
                 "kelvane-" + user + ":x:" + user + ':' + group + ":Kelvane Agent:/tmp:/bin/sh");
}

void GuestSeed::makeMountPoints(const QString &root, const QList<MountPoint> &points)
{
    const GuestRoot guest(root);
    for (const MountPoint &point : points) {
        struct stat st {};
        const bool file = !point.hostSource.isEmpty()
                          && ::stat(QFile::encodeName(point.hostSource).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
        guest.makePoint(QFile::encodeName(point.guestPath), !file);
    }
}

GuestSeed::Outcome GuestSeed::write(const QString &root, const ContainerSpec &spec, const QStringList &imageEnv)
{
    const GuestRoot guest(root);
    // The workspaces are mounted from this machine and owned by other user ids than the agent's.
    const QByteArray gitConfig = QByteArrayLiteral("/etc/gitconfig");
    const QByteArray config = guest.read(gitConfig).value_or(QByteArray());
    if (!trustsEveryDirectory(config, gitConfig)) {
        const QByteArray appendix = gitConfigAppendix(config, "[safe]\n\tdirectory = *");
        // A configuration that still would not trust everything (a quote left open) is not
        // grown at every start.
        if (!trustsEveryDirectory(config + appendix, gitConfig))
            throw FileError(
                FileError::Kind::System, QString::fromUtf8(gitConfig),
                QStringLiteral("%1 in the guest would not trust the mounted folders").arg(QString::fromUtf8(gitConfig)),
                EINVAL);
        guest.append(gitConfig, appendix);
    }

    if (spec.runAsUID()) {
        const QByteArray uid = QByteArray::number(*spec.runAsUID());
        const QByteArray gid = QByteArray::number(spec.runAsGID().value_or(0));
        addAccountIn(guest, "/etc/passwd", *spec.runAsUID(),
                     "kelvane:x:" + uid + ':' + gid + ":Kelvane Agent:/tmp:/bin/bash");
    }

    if (!spec.installGitInterceptor())
        return Outcome{true, {}};
    // Without /usr/bin/env and node the interceptors would stand in front of git and report
    // nothing: none is installed, and the guest is tried again at its next start.
    Outcome outcome;
    if (!guest.isExecutable("/usr/bin/env"))
        outcome.missing += QStringLiteral(" /usr/bin/env");
    const QByteArrayList folders = searchPath(imageEnv).split(':');
    if (std::none_of(folders.cbegin(), folders.cend(), [&](const QByteArray &folder) {
            return folder.startsWith('/') && guest.isExecutable(folder + "/node");
        }))
        outcome.missing += QStringLiteral(" node");
    if (!outcome.missing.isEmpty())
        return outcome;
    guest.replace("/usr/local/bin/git", ContainerEngine::gitInterceptorSource().toUtf8(), 0755);
    guest.replace("/usr/local/bin/gh", ContainerEngine::ghInterceptorSource().toUtf8(), 0755);
    guest.replace(QByteArray(CommandTracer::posterPath.data(), CommandTracer::posterPath.size()),
                  CommandTracer::batchPosterSource().toUtf8(), 0755);
    guest.replace(QByteArray(CommandTracer::traceScriptPath.data(), CommandTracer::traceScriptPath.size()),
                  CommandTracer::traceScriptSource().toUtf8(), 0555);
    outcome.complete = true;
    return outcome;
}

} // namespace kelvane
