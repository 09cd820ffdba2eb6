#include "Session/GuestRepository.h"

#include "Async/WithTimeout.h"
#include "Git/GitRunner.h"
#include "Process/ProcessHandle.h"
#include "Util/FilePaths.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUuid>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

Q_LOGGING_CATEGORY(lcGuestRepository, "kelvane.session.guestrepository")

namespace {

const QString kFolder = QStringLiteral("guest-repository");
const QString kGitFile = QStringLiteral("guest-repository.git-file");

QString errnoText(const QString &what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// The folder below dirfd, made when missing; never a link.
int enter(int dirfd, const QByteArray &name, std::optional<uid_t> uid, std::optional<gid_t> gid)
{
    if (::mkdirat(dirfd, name.constData(), 0755) == 0 && uid)
        std::ignore = ::fchownat(dirfd, name.constData(), *uid, gid.value_or(gid_t(-1)), AT_SYMLINK_NOFOLLOW);
    return ::openat(dirfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes relative (folders made on the way) below top: a new file renamed into place, so a link
// the guest put there is replaced, never written through.
bool writeBelow(int top, const QString &relative, const QByteArray &content, std::optional<uid_t> uid,
                std::optional<gid_t> gid)
{
    const QStringList parts = relative.split(u'/');
    int dirfd = ::dup(top);
    for (qsizetype i = 0; dirfd >= 0 && i + 1 < parts.size(); ++i) {
        const int next = enter(dirfd, QFile::encodeName(parts[i]), uid, gid);
        ::close(dirfd);
        dirfd = next;
    }
    if (dirfd < 0)
        return false;
    const QByteArray name = QFile::encodeName(parts.last());
    const QByteArray temporary = name + ".kelvane-" + QUuid::createUuid().toString(QUuid::Id128).left(12).toLatin1();
    const int fd = ::openat(dirfd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool done = fd >= 0;
    qsizetype written = 0;
    while (done && written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        done = n > 0;
        written += n > 0 ? n : 0;
    }
    if (fd >= 0) {
        if (uid)
            std::ignore = ::fchown(fd, *uid, gid.value_or(gid_t(-1)));
        done = ::close(fd) == 0 && done;
    }
    done = done && ::renameat(dirfd, temporary.constData(), dirfd, name.constData()) == 0;
    if (!done)
        ::unlinkat(dirfd, temporary.constData(), 0);
    ::close(dirfd);
    return done;
}

// The first line of a file below top, read without following a link.
QByteArray firstLineBelow(int top, const QString &relative)
{
    const QStringList parts = relative.split(u'/');
    int dirfd = ::dup(top);
    for (qsizetype i = 0; dirfd >= 0 && i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(dirfd, QFile::encodeName(parts[i]).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dirfd);
        dirfd = next;
    }
    if (dirfd < 0)
        return {};
    const int fd =
        ::openat(dirfd, QFile::encodeName(parts.last()).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dirfd);
    if (fd < 0)
        return {};
    QByteArray content(128, '\0');
    const ssize_t got = ::read(fd, content.data(), size_t(content.size()));
    ::close(fd);
    content.resize(got > 0 ? got : 0);
    const qsizetype end = content.indexOf('\n');
    return end >= 0 ? content.left(end) : content;
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QString GuestRepository::folderFor(const QString &chatFolder)
{
    return FilePaths::appendingComponent(chatFolder, kFolder);
}

QString GuestRepository::gitFileFor(const QString &chatFolder)
{
    return FilePaths::appendingComponent(chatFolder, kGitFile);
}

Result<> GuestRepository::prepare(const QString &chatFolder, const GitLocation &worktree, const QString &branch,
                                  const QString &commit, std::optional<uid_t> uid, std::optional<gid_t> gid)
{
    const QString folder = folderFor(chatFolder);
    const QByteArray native = QFile::encodeName(folder);
    const bool made = ::mkdir(native.constData(), 0755) == 0;
    if (!made && errno != EEXIST)
        return Result<>::failure(errnoText(folder));
    const int top = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return Result<>::failure(errnoText(folder));
    if (made && uid)
        std::ignore = ::fchown(top, *uid, gid.value_or(gid_t(-1)));

    const QString ref = QStringLiteral("refs/heads/") + branch;
    bool written = true;
    // Created once; afterwards its configuration is the agent's own.
    if (made) {
        written = writeBelow(top, QStringLiteral("config"),
                             "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n", uid, gid);
    }
    // The user's objects, read-only in the container: the agent's git writes only its own.
    written =
        written
        && writeBelow(top, QStringLiteral("objects/info/alternates"),
                      QFile::encodeName(FilePaths::appendingComponent(worktree.commonDir, QStringLiteral("objects")))
                          + '\n',
                      uid, gid);
    const QByteArray head = "ref: " + ref.toUtf8();
    // Left alone while it is on the branch at the host's commit: what the agent staged stays.
    const bool current =
        firstLineBelow(top, QStringLiteral("HEAD")) == head && firstLineBelow(top, ref) == commit.toLatin1();
    if (!current) {
        written =
            written && writeBelow(top, QStringLiteral("HEAD"), head + '\n', uid, gid)
            && writeBelow(top, ref, commit.toLatin1() + '\n', uid, gid)
            && writeBelow(top, QStringLiteral("index"),
                          readWhole(FilePaths::appendingComponent(worktree.gitDir, QStringLiteral("index"))), uid, gid);
    }
    ::close(top);
    if (!written)
        return Result<>::failure(QStringLiteral("%1: could not be brought to %2").arg(folder, ref));

    // Beside the folder, in the chat's own folder, which is the host's.
    QFile gitFile(gitFileFor(chatFolder));
    if (!gitFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || gitFile.write("gitdir: " + native + '\n') < 0)
        return Result<>::failure(gitFileFor(chatFolder) + QStringLiteral(": ") + gitFile.errorString());
    return {};
}

QStringList GuestRepository::packCommand(const QString &repository, const QString &branch, const QString &branchCommit)
{
    // Only object names and the repository's path reach the shell, each single-quoted.
    const auto quoted = [](QString text) { return u'\'' + text.replace(u'\'', QStringLiteral("'\\''")) + u'\''; };
    const QString git = QStringLiteral("git --git-dir=") + quoted(repository);
    const QString script =
        QStringLiteral("exec 2>/dev/null; c=$(%1 rev-parse --verify --quiet %2) || exit 0; echo \"$c\"; "
                       "[ \"$c\" = %3 ] && exit 0; "
                       "printf '%s\\n^%s\\n' \"$c\" %3 | %1 pack-objects --stdout --revs -q | base64")
            .arg(git, quoted(QStringLiteral("refs/heads/") + branch + QStringLiteral("^{commit}")),
                 quoted(branchCommit));
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"), script};
}

namespace {

// The pack command's output, decoded as it comes: its first line names the commit, the rest is
// the pack in Base64, so that only the pack itself is held.
class PackOutput final
{
public:
    // False when the line is no Base64.
    [[nodiscard]] bool take(QByteArrayView line)
    {
        if (!m_commit) {
            m_commit = line.trimmed().toByteArray();
            return true;
        }
        m_encoded += line.trimmed();
        const qsizetype whole = m_encoded.size() - m_encoded.size() % 4;
        if (whole == 0)
            return true;
        const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
            m_encoded.first(whole), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return false;
        m_pack += *decoded;
        m_encoded.remove(0, whole);
        return true;
    }
    [[nodiscard]] std::optional<GuestPack> result(const QString &branchCommit)
    {
        const QString commit = m_commit ? QString::fromLatin1(*m_commit) : QString();
        if (commit.isEmpty() || commit == branchCommit)
            return std::nullopt;
        return GuestPack{commit, std::move(m_pack)};
    }

private:
    std::optional<QByteArray> m_commit;
    QByteArray m_encoded; // the last few characters of a line, short of a whole group of four
    QByteArray m_pack;
};

struct PackReading
{
    std::shared_ptr<ProcessHandle> handle;
    PackOutput output;
    std::optional<QString> refusal;

    // Ends the process at once; both readers stop with what the pipes hold.
    void refuse(QString why)
    {
        if (refusal)
            return;
        refusal = std::move(why);
        handle->sendSignal(SIGKILL);
        handle->forceCloseStreams();
    }
};

QCoro::Task<void> readOutput(std::shared_ptr<PackReading> reading, qsizetype limit)
{
    qsizetype total = 0;
    ProcessHandle::LineStream &lines = reading->handle->stdoutLines();
    while (std::optional<QByteArray> line = co_await lines.next()) {
        if (reading->refusal)
            continue;
        total += line->size() + 1;
        // A longer line came cut: the splitter holds no more than the bound of one.
        if (line->size() > GuestRepository::kPackLineBytes)
            reading->refuse(QStringLiteral("it sent a line longer than %1 bytes").arg(GuestRepository::kPackLineBytes));
        else if (total > limit)
            reading->refuse(QStringLiteral("it sent more than %1 MiB").arg(limit >> 20));
        else if (!reading->output.take(*line))
            reading->refuse(QStringLiteral("what it sent is not Base64"));
    }
}

// The command sends nothing there: a little is let through, more ends it.
QCoro::Task<void> readErrors(std::shared_ptr<PackReading> reading)
{
    qsizetype total = 0;
    ProcessHandle::LineStream &lines = reading->handle->stderrLines();
    while (std::optional<QByteArray> line = co_await lines.next()) {
        total += line->size() + 1;
        // A cut line stands for any amount: the splitter drops the rest of it.
        if (line->size() > GuestRepository::kPackLineBytes)
            reading->refuse(QStringLiteral("it sent errors in a line longer than %1 bytes")
                                .arg(GuestRepository::kPackLineBytes));
        else if (total > GuestRepository::kPackErrorLimit)
            reading->refuse(QStringLiteral("it sent more than %1 KiB of errors").arg(GuestRepository::kPackErrorLimit >> 10));
    }
}

// Both streams at once, each to its end or its bound.
QCoro::Task<bool> readBoth(std::shared_ptr<PackReading> reading, qsizetype limit)
{
    auto output = readOutput(reading, limit);
    auto errors = readErrors(reading);
    co_await output;
    co_await errors;
    co_return true;
}

} // namespace

QCoro::Task<std::optional<GuestPack>> GuestRepository::readPack(std::shared_ptr<ProcessHandle> handle,
                                                                 QString branchCommit, qsizetype limit,
                                                                 std::chrono::nanoseconds within)
{
    handle->closeStdin();
    const auto reading = std::make_shared<PackReading>();
    reading->handle = handle;
    auto both = withTimeout(readBoth(reading, limit), within);
    const std::optional<bool> read = co_await both;
    if (!read)
        reading->refuse(QStringLiteral("it ran longer than %1 s").arg(double(within.count()) / 1e9));
    if (reading->refusal) {
        qCWarning(lcGuestRepository).noquote() << "the agent's git was ended:" << *reading->refusal;
        auto ending = handle->terminate(std::chrono::seconds(2));
        co_await ending;
        throw GitError::redirected(QStringLiteral("the sandbox's answer was refused: ") + *reading->refusal);
    }
    auto waiting = handle->wait();
    const qint32 status = co_await waiting;
    if (status != 0)
        throw GitError::redirected(QStringLiteral("git in the sandbox failed with status %1").arg(status));
    co_return reading->output.result(branchCommit);
}

std::optional<GuestPack> GuestRepository::parsePackOutput(const QByteArrayList &lines, const QString &branchCommit)
{
    PackOutput output;
    for (const QByteArray &line : lines) {
        if (!output.take(line))
            return std::nullopt;
    }
    return output.result(branchCommit);
}

} // namespace kelvane
