// Containers on runc: start, exec, stop and removal. The engine keeps runc's state under its own
// --root, one bundle folder per container (config, init log, pid file, exec process files).

#include "Async/AsyncLatch.h"
#include "Async/BlockingPool.h"
#include "Platform/SupportPaths.h"
#include "Process/PosixSpawn.h"
#include "Process/ProcessHost.h"
#include "Sandbox/ContainerCgroups.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ContainerStatistics.h"
#include "Sandbox/ContainerizedProcessHandle.h"
#include "Sandbox/ControlRelay.h"
#include "Sandbox/GuestSeed.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/LiveMounts.h"
#include "Sandbox/MemoryBalloon.h"
#include "Sandbox/ProcessIdentity.h"
#include "Sandbox/RuncConfig.h"
#include "Sandbox/SubordinateIds.h"
#include "Util/FileError.h"
#include "Util/TreeRemoval.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane {

Q_LOGGING_CATEGORY(lcRuntime, "kelvane.sandbox.runtime")

namespace {

constexpr auto kGatewayWait = std::chrono::seconds(10);
const QString kGateway = QStringLiteral("10.0.2.2");

struct CommandResult
{
    int exitCode = -1;
    QString output;
};

// Runs a short runc command on the thread pool; stdio of what it starts goes to the log file.
// Spawned rather than forked: a copy of this process's page tables would cost each command
// milliseconds, and every page it touches afterwards a copy.
QCoro::Task<CommandResult> runCommand(QString program, QStringList args, QString logFile = {})
{
    QFuture<CommandResult> running = QtConcurrent::run(blockingPool(), [program, args, logFile] {
        posix::SpawnRequest request;
        request.program = program;
        request.arguments = args;
        request.environment = posix::environmentEntries(posix::currentEnvironment());
        request.stdinKind = posix::Stream::Null;
        request.stdoutKind = logFile.isEmpty() ? posix::Stream::Pipe : posix::Stream::File;
        request.stderrKind = posix::Stream::Stdout;
        request.outputFile = logFile;
        auto spawned = posix::spawn(request);
        if (const int *error = std::get_if<int>(&spawned))
            return CommandResult{-1, program + QLatin1String(": ") + QString::fromLocal8Bit(strerror(*error))};
        posix::SpawnedChild &child = std::get<posix::SpawnedChild>(spawned);
        QByteArray output;
        const auto drain = [&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(child.stdoutRead.get(), buffer, sizeof buffer);
                if (n > 0) {
                    output.append(buffer, n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                // At the end, or nothing more now (what it started may hold the pipe open).
                if (n == 0)
                    child.stdoutRead.reset();
                return;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool ended = false;
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd fds[2] = {{child.pidfd.get(), POLLIN, 0}, {child.stdoutRead.get(), POLLIN, 0}};
            const int ready = ::poll(fds, child.stdoutRead.isValid() ? 2 : 1, int(left.count()));
            if (ready < 0 && errno != EINTR)
                break;
            if (child.stdoutRead.isValid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                drain();
            ended = fds[0].revents & POLLIN;
        }
        if (!ended) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
            return CommandResult{-1, program + QLatin1String(" did not finish")};
        }
        if (child.stdoutRead.isValid())
            drain();
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!logFile.isEmpty()) {
            QFile log(logFile);
            if (log.open(QIODevice::ReadOnly))
                output = log.readAll();
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + SIGKILL;
        return CommandResult{code, QString::fromUtf8(output).trimmed()};
    });
    co_return co_await running;
}

// The network helper ended, its exit awaited rather than waited for on this thread.
QCoro::Task<void> endNetworkHelper(QProcess *slirp)
{
    if (!slirp || slirp->state() == QProcess::NotRunning)
        co_return;
    slirp->kill();
    co_await qCoro(slirp).waitForFinished(std::chrono::seconds(5));
}

// Undoes a start that failed after runc create.
QCoro::Task<void> discardStart(QString runc, QStringList root, QString name, QProcess *slirp)
{
    co_await endNetworkHelper(slirp);
    const QStringList args0 = root + QStringList{QStringLiteral("delete"), QStringLiteral("--force"), name};
    co_await runCommand(runc, args0);
}

bool isSafeContainerName(const QString &name)
{
    static const QRegularExpression kPattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$"));
    return kPattern.match(name).hasMatch();
}

qint32 readPID(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

// The state letter of a /proc/<pid>/stat or task stat file; 0 when it is gone.
char stateIn(const QString &statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.read(1024);
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || close + 2 >= line.size() ? 0 : line.at(close + 2);
}

// Whether any thread of the process runs or could: a group whose first thread exited reads
// as a zombie while its other threads live on.
bool processAlive(qint32 pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList entries = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::any_of(entries.cbegin(), entries.cend(), [&](const QString &task) {
        const char state = stateIn(tasks + QLatin1Char('/') + task + QLatin1String("/stat"));
        return state != 0 && state != 'Z' && state != 'X' && state != 'x';
    });
}

// Whether the container's network namespace has a default route through slirp4netns's gateway.
bool gatewayRouted(qint32 pid)
{
    QFile routes(QStringLiteral("/proc/%1/net/route").arg(pid));
    if (!routes.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = routes.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 2 && fields[1] == "00000000" && fields[2] == "0202000A")
            return true;
    }
    return false;
}

QByteArray pidNamespace(qint32 pid)
{
    char target[64] = {};
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/ns/pid";
    const ssize_t size = ::readlink(path.constData(), target, sizeof target - 1);
    return size > 0 ? QByteArray(target, size) : QByteArray();
}

// Whether the process is runc still setting up an exec: its parent is runc outside the
// container and it bears runc's own name. runc sets the limits the exec was given next, and a
// hard limit lowered under it would make that fail; the exec's limit is at most one step above.
bool inRuncSetup(qint32 pid, const QByteArray &ownNamespace)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly) || !comm.read(64).startsWith("runc:"))
        return false;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("PPid:"))
            continue;
        bool number = false;
        const qint32 parent = line.mid(5).trimmed().toInt(&number);
        return number && parent > 0 && pidNamespace(parent) != ownNamespace;
    }
    return false;
}

// The real user id of a process on this computer.
std::optional<uid_t> processOwner(qint32 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        bool number = false;
        const uint uid = line.mid(4).simplified().split(' ').value(0).toUInt(&number);
        return number ? std::optional<uid_t>(uid_t(uid)) : std::nullopt;
    }
    return std::nullopt;
}

// The processes of the init's PID namespace but the init with a live thread, of the owner on
// this computer alone when given.
QList<qint32> guestProcesses(qint32 initPID, std::optional<uid_t> owner)
{
    const QByteArray own = pidNamespace(initPID);
    if (own.isEmpty())
        return {};
    QList<qint32> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint32 pid = entry.toInt(&number);
        if (!number || pid == initPID || pidNamespace(pid) != own)
            continue;
        if (owner && processOwner(pid) != owner)
            continue;
        if (processAlive(pid))
            found << pid;
    }
    return found;
}

// Every process in the init's PID namespace, the init too, gets RLIMIT_FSIZE no higher than
// bytes. One forked meanwhile from a process not lowered yet keeps the higher limit until the
// next call.
void lowerGuestFileSizeLimits(qint32 initPID, quint64 bytes)
{
    const QByteArray own = pidNamespace(initPID);
    if (own.isEmpty())
        return;
    QList<qint32> pids = guestProcesses(initPID, std::nullopt);
    pids.prepend(initPID);
    for (const qint32 pid : std::as_const(pids)) {
        // Held by its descriptor, the number names the same process from the look to the change.
        const posix::UniqueFd process(int(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process.isValid() || pidNamespace(pid) != own || (pid != initPID && inRuncSetup(pid, own)))
            continue;
        struct rlimit current {};
        if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0 || current.rlim_max <= bytes)
            continue;
        const struct rlimit lowered{rlim_t(bytes), rlim_t(bytes)};
        if (::prlimit(pid, RLIMIT_FSIZE, &lowered, nullptr) != 0 && errno != ESRCH)
            qCWarning(lcRuntime) << "cannot limit the file size of guest process" << pid << strerror(errno);
    }
}

// Whether a process other than the init runs in the init's PID namespace.
bool guestProcessesBesideInit(qint32 initPID)
{
    return !guestProcesses(initPID, std::nullopt).isEmpty();
}

// The id on this computer of a user of the init's user namespace; none when it is not mapped.
std::optional<uid_t> hostUserOf(qint32 initPID, qint64 guestUID)
{
    QFile map(QStringLiteral("/proc/%1/uid_map").arg(initPID));
    if (!map.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : map.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() != 3)
            continue;
        const qint64 inside = fields[0].toLongLong();
        const qint64 outside = fields[1].toLongLong();
        const qint64 count = fields[2].toLongLong();
        if (guestUID >= inside && guestUID < inside + count)
            return uid_t(outside + guestUID - inside);
    }
    return std::nullopt;
}

// How long the ending inside the container may take before what is left ends with the container.
constexpr int kEndingSeconds = 5;
// Tries at starting the ending when runc fails to start it.
constexpr int kEndingStarts = 3;

// The helper's report: "ended <n>", "name <command>" lines, "alive <n>" (-1: /proc unreadable).
ProcessEnding endingFromReport(const QString &report)
{
    ProcessEnding ending;
    bool counted = false;
    bool finished = false;
    for (const QString &line : report.split(QLatin1Char('\n'))) {
        const QString word = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (word == QLatin1String("ended"))
            ending.ended = rest.toLongLong(&counted);
        else if (word == QLatin1String("name") && !rest.isEmpty())
            ending.names << rest;
        else if (word == QLatin1String("alive"))
            ending.survived = rest.toLongLong(&finished);
    }
    if (!counted || !finished)
        ending.survived = -1;
    return ending;
}

// The image's Env, then the caller's variables over it.
QStringList processEnvironment(const QStringList &imageEnv, const Environment &env)
{
    Environment merged;
    for (const QString &entry : imageEnv) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq > 0)
            merged.insert(entry.left(eq), entry.mid(eq + 1));
    }
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        merged.insert(it.key(), it.value());
    QStringList out;
    for (auto it = merged.cbegin(); it != merged.cend(); ++it)
        out << it.key() + QLatin1Char('=') + it.value();
    return out;
}

// Whether runc can cap memory plus swap: v1 only with swap accounting (memory.memsw.*); v2
// always has memory.swap.max below the root.
bool swapAccounted()
{
    if (QFileInfo::exists(QStringLiteral("/sys/fs/cgroup/cgroup.controllers")))
        return true;
    return QFileInfo::exists(QStringLiteral("/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes"));
}

// Written 0600 before anyone can read it (then given the mode): it may hold secrets of the
// environment. Never through a link: a file left at the path is removed and the new one made
// where nothing stands (a link there is refused, and what it points to is not touched).
void writePrivateFile(const QString &path, const QByteArray &bytes, mode_t mode = 0600)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw FileError(FileError::Kind::System, path,
                            QStringLiteral("refusing to write %1: something other than a file stands there").arg(path),
                            EEXIST);
        if (::unlink(native.constData()) != 0)
            throw FileError::fromErrno(QStringLiteral("remove"), path);
    }
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw FileError::fromErrno(QStringLiteral("write"), path);
    if (mode != 0600 && ::fchmod(fd, mode) != 0) {
        const int code = errno;
        ::close(fd);
        throw FileError::fromErrno(QStringLiteral("write"), path, code);
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            throw FileError::fromErrno(QStringLiteral("write"), path, code);
        }
        done += n;
    }
    ::close(fd);
}

const QString kOwnerRecord = QStringLiteral("owner.json");

// Returns once the table has no entry of the name: the start or stop it stands for has ended.
QCoro::Task<void> untilGone(const QHash<QString, std::shared_ptr<void>> &table, QString name)
{
    for (auto it = table.constFind(name); it != table.cend(); it = table.constFind(name)) {
        const AsyncLatch<bool> latch = *std::static_pointer_cast<AsyncLatch<bool>>(*it);
        co_await latch.wait();
    }
}

QJsonObject readRecord(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// The write end of the pipe slirp4netns watches (--exit-fd): when it closes, with the container's
// stop or with this process however it ends, the helper ends too.
struct ExitPipe final
{
    int write = -1;
    ExitPipe() = default;
    ExitPipe(const ExitPipe &) = delete;
    ExitPipe &operator=(const ExitPipe &) = delete;
    ~ExitPipe() { close(); }
    void close()
    {
        if (write >= 0)
            ::close(std::exchange(write, -1));
    }
};

struct SeedResult
{
    GuestSeed::Outcome outcome;
    QString error; // the seed could not be written
};

SeedResult writeSeed(const QString &root, const ContainerSpec &spec, const QStringList &imageEnv)
{
    try {
        return SeedResult{GuestSeed::write(root, spec, imageEnv), {}};
    } catch (const Error &error) {
        return SeedResult{{}, error.description()};
    } catch (const std::exception &error) {
        return SeedResult{{}, QString::fromUtf8(error.what())};
    }
}

// The error's description, empty when all went well.
template<class Write>
QString describedFailure(const Write &write)
{
    try {
        write();
        return {};
    } catch (const Error &error) {
        return error.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

QString makeMountPoints(const QString &root, const QList<MountPoint> &points)
{
    return describedFailure([&] { GuestSeed::makeMountPoints(root, points); });
}

QString addAgentUser(const QString &root, qint64 uid, qint64 gid)
{
    return describedFailure([&] { GuestSeed::addAgentUser(root, uid, gid); });
}

} // namespace

struct ContainerEngine::LiveContainer
{
    QString gateway;
    bool freshlyCloned = false;
    quint64 memoryCeilingBytes = 0;
    qint64 cpus = 1;
    qint32 initPID = 0;
    QString cgroupsPath;   // empty without a cgroup of its own
    bool rootless = false; // only this user is mapped, as 0: every process runs as 0
    bool subordinate = false; // rootless, the guest's processes run as SubordinateIds::kRootlessGuest
    MemoryBalloon balloon;
    QStringList imageEnv;
    // Declared after the pipe: destroyed first, so the helper is killed before the pipe closes.
    ExitPipe slirpExit;
    std::unique_ptr<QProcess> slirp;
    std::unique_ptr<ControlRelay> relay; // with a control socket: the guest's port to it
    QList<ContainerSpec::Mount> mounts;  // as it was started with: a live container gets no others
    QString root;                        // its root filesystem, as this computer reaches it
    QSet<qint64> guestUsers;             // agent users given their passwd entries
    std::optional<AsyncLatch<bool>> adding; // while mounts are made in it (ensureRunning)
    // The processes exec'd into it, while their callers hold them: one just started may not
    // show in the guest yet. With the user each was asked for.
    struct Exec
    {
        std::weak_ptr<ProcessHandle> handle;
        std::optional<qint64> uid;
    };
    std::vector<Exec> processes;

    // The ids a process asked to run as gets in it, as exec() runs it: rootless every process
    // runs as one id, the first subordinate one's guest id where the user has them, else 0.
    [[nodiscard]] std::pair<qint64, qint64> guestIds(std::optional<qint64> uid, std::optional<qint64> gid) const
    {
        if (rootless) {
            const qint64 guest = subordinate ? qint64(SubordinateIds::kRootlessGuest) : 0;
            return {guest, guest};
        }
        return {uid.value_or(0), gid.value_or(uid.value_or(0))};
    }
    std::optional<quint64> fileSizeLimit; // RLIMIT_FSIZE of its later execs
};

QString ContainerEngine::defaultRuntimeFolder()
{
    const QString runtime = SupportPaths::runtimeDirectory();
    if (runtime.isEmpty())
        return SupportPaths::dataDirectory() + QStringLiteral("/runc");
    return runtime + QStringLiteral("/kelvane-runc-%1").arg(::geteuid());
}

std::optional<QString> ContainerEngine::runtimeFolderProblem() const
{
    if (const Result<> made = SupportPaths::ensurePrivateDirectory(m_runtimeFolder); !made)
        return QStringLiteral("the container state folder is not private: %1").arg(made.error());
    return std::nullopt;
}

bool ContainerEngine::ownedElsewhere(const QString &name) const
{
    return ownedElsewhereBy(m_runtimeFolder + QLatin1String("/bundles"), name, m_token, liveEngineTokens());
}

bool ContainerEngine::ownedElsewhereBy(const QString &bundles, const QString &name, const QString &token,
                                       const QSet<QString> &liveTokens)
{
    if (!isSafeContainerName(name))
        return false;
    const QJsonObject record = readRecord(bundles + QLatin1Char('/') + name + QLatin1Char('/') + kOwnerRecord);
    const std::optional<ProcessIdentity> owner = ProcessIdentity::fromJson(record);
    if (!owner || !owner->alive())
        return false;
    if (owner->pid != qint32(::getpid()))
        return true;
    const QString engine = record.value(QLatin1String("engine")).toString();
    return engine != token && liveTokens.contains(engine);
}

QSet<QString> &ContainerEngine::liveEngineTokens()
{
    static QSet<QString> engines;
    return engines;
}

std::optional<ContainerSpec> ContainerEngine::lastSpec(const QString &name) const
{
    const auto it = m_lastSpec.constFind(name);
    if (it == m_lastSpec.cend())
        return std::nullopt;
    return *it;
}

bool ContainerEngine::containerExists(const QString &name) const
{
    return m_live.contains(name)
           || (isSafeContainerName(name) && QFileInfo(instancesFolder() + QLatin1Char('/') + name).isDir());
}

namespace {

// The mounts a running container lacks, and how making them there went.
struct Adding
{
    QList<ContainerSpec::Mount> missing;
    std::optional<Result<>> result; // none: not all of them can be made live
    QStringList gone;                // of the missing, those the container had and lost
};

// Blocking: reads the container's mountinfo and makes what it lacks there.
Adding addingLive(qint32 init, const QList<ContainerSpec::Mount> &wanted, const QList<ContainerSpec::Mount> &had)
{
    Adding outcome;
    const std::optional<QSet<QString>> points = LiveMounts::mountPoints(init);
    for (const ContainerSpec::Mount &mount : wanted) {
        const bool gone = points && !points->contains(mount.container) && LiveMounts::canAdd(mount);
        if (!had.contains(mount) || gone)
            outcome.missing << mount;
        if (had.contains(mount) && gone)
            outcome.gone << mount.container;
    }
    if (!outcome.missing.isEmpty() && std::all_of(outcome.missing.cbegin(), outcome.missing.cend(), LiveMounts::canAdd))
        outcome.result = LiveMounts::add(init, outcome.missing);
    return outcome;
}

// Why the missing were not all made.
QString whyNotAdded(const Adding &added)
{
    if (added.result)
        return added.result->error();
    QStringList fixed;
    for (const ContainerSpec::Mount &mount : added.missing) {
        if (!LiveMounts::canAdd(mount))
            fixed << QStringLiteral("%1 from %2").arg(mount.container, mount.host);
    }
    return QStringLiteral("only a start makes %1").arg(fixed.join(QStringLiteral(", ")));
}

} // namespace

QCoro::Task<LiveMountsAdded> ContainerEngine::addMounts(QString name, QList<ContainerSpec::Mount> mounts)
{
    for (;;) {
        const auto it = m_live.constFind(name);
        if (it == m_live.cend())
            co_return LiveMountsAdded{false, {}, QStringLiteral("%1 is not running").arg(name)};
        const std::shared_ptr<LiveContainer> live = *it;
        if (live->adding) {
            const AsyncLatch<bool> under = *live->adding;
            co_await under.wait();
            continue;
        }
        const AsyncLatch<bool> mine;
        live->adding = mine;
        const auto done = qScopeGuard([live, mine] {
            live->adding.reset();
            mine.set(true);
        });
        QFuture<Adding> adding = QtConcurrent::run(blockingPool(), addingLive, live->initPID, mounts, live->mounts);
        const Adding added = co_await adding;
        // Started again meanwhile: that start did not have them.
        if (const auto again = m_live.constFind(name); again == m_live.cend() || *again != live)
            continue;
        if (added.missing.isEmpty())
            co_return LiveMountsAdded{true, {}, std::nullopt};
        if (!added.result || !*added.result) {
            qCWarning(lcRuntime) << "cannot add mounts to" << name << whyNotAdded(added) << "gone from it:" << added.gone;
            co_return LiveMountsAdded{true, added.gone, whyNotAdded(added)};
        }
        // A restart (ensureRunning() with the last spec) keeps them.
        const auto last = m_lastSpec.constFind(name);
        std::optional<ContainerSpec::Fields> fields;
        if (last != m_lastSpec.cend())
            fields = last->fields();
        for (const ContainerSpec::Mount &mount : added.missing) {
            if (!live->mounts.contains(mount))
                live->mounts << mount;
            if (fields && !fields->mounts.contains(mount))
                fields->mounts << mount;
        }
        if (fields)
            m_lastSpec.insert(name, ContainerSpec(std::move(*fields)));
        co_return LiveMountsAdded{true, added.gone, std::nullopt};
    }
}

QCoro::Task<RunningContainer> ContainerEngine::ensureRunning(ContainerSpec spec)
{
    const QString name = spec.name();
    m_lastSpec.insert(name, spec);
    if (m_closing)
        throw ContainerError::unavailable(QStringLiteral("Kelvane is quitting"));
    for (;;) {
        if (const auto it = m_live.constFind(name); it != m_live.cend()) {
            const std::shared_ptr<LiveContainer> live = *it;
            // What a new checkout needs (its submodules' walls, a repository's folder read-only)
            // is made in the running container, so that no run waits for another's end; so is a
            // wall whose folder this computer removed meanwhile (a worktree discarded, its path
            // taken again).
            // One caller at a time makes them: another's would mount the same walls twice.
            if (live->adding) {
                const AsyncLatch<bool> under = *live->adding;
                co_await under.wait();
                continue;
            }
            const AsyncLatch<bool> mine;
            live->adding = mine;
            const auto done = qScopeGuard([live, mine] {
                live->adding.reset();
                mine.set(true);
            });
            const qint32 init = live->initPID;
            QFuture<Adding> adding = QtConcurrent::run(blockingPool(), addingLive, init, spec.mounts(), live->mounts);
            const Adding added = co_await adding;
            if (const auto again = m_live.constFind(name); again == m_live.cend() || *again != live)
                continue;
            const QList<ContainerSpec::Mount> &missing = added.missing;
            if (missing.isEmpty())
                co_return RunningContainer{name, live->gateway};
            if (added.result && *added.result) {
                for (const ContainerSpec::Mount &mount : missing) {
                    if (!live->mounts.contains(mount))
                        live->mounts << mount;
                }
                co_return RunningContainer{name, live->gateway};
            }
            // The ones made before a failure stay: each stands where it should.
            const QString whyNot = whyNotAdded(added);
            qCWarning(lcRuntime) << "cannot add mounts to" << name << whyNot << "gone from it:" << added.gone;
            // Otherwise a mount cannot be added to a running container, and a run without the
            // folders its spec names would miss its home or its protections: the container starts
            // again with them once nothing runs in it, and until then the run is refused.
            const bool held = std::any_of(live->processes.cbegin(), live->processes.cend(),
                                          [](const LiveContainer::Exec &p) { return !p.handle.expired(); });
            if (held || guestProcessesBesideInit(live->initPID)) {
                QStringList paths;
                for (const ContainerSpec::Mount &mount : std::as_const(missing))
                    paths << mount.container;
                throw ContainerError::startFailed(
                    QStringLiteral("%1 is running without %2, which this run needs; it gets them when it starts "
                                   "again, once its other runs have ended")
                        .arg(name, paths.join(QStringLiteral(", ")))
                    + (whyNot.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(whyNot)));
            }
            co_await stopLive(name);
            continue;
        }
        const auto starting = m_starting.constFind(name);
        if (starting == m_starting.cend())
            break;
        // Another call starts it: wait for that start, then look again (it may have failed).
        const AsyncLatch<bool> latch = *std::static_pointer_cast<AsyncLatch<bool>>(*starting);
        co_await latch.wait();
    }
    // A stop of it under way ends first: its runc state and mount are still there.
    co_await untilGone(m_stopping, name);
    if (m_closing)
        throw ContainerError::unavailable(QStringLiteral("Kelvane is quitting"));
    if (const auto it = m_live.constFind(name); it != m_live.cend())
        co_return RunningContainer{name, (*it)->gateway};
    if (m_starting.contains(name)) {
        auto again = ensureRunning(spec);
        co_return co_await again;
    }
    auto latch = std::make_shared<AsyncLatch<bool>>();
    m_starting.insert(name, latch);
    try {
        RunningContainer running = co_await startContainer(spec);
        m_starting.remove(name);
        latch->set(true);
        co_return running;
    } catch (...) {
        m_starting.remove(name);
        latch->set(false);
        throw;
    }
}

QCoro::Task<RunningContainer> ContainerEngine::startContainer(ContainerSpec spec)
{
    const QString name = spec.name();
    if (!isSafeContainerName(name))
        throw ContainerError::startFailed(QStringLiteral("invalid container name \"%1\"").arg(name));
    // Where a start spends its time, for the debug log.
    QElapsedTimer phaseClock;
    phaseClock.start();
    QStringList phases;
    const auto phaseDone = [&](const char *phase) {
        phases << QStringLiteral("%1 %2 ms")
                      .arg(QLatin1String(phase))
                      .arg(double(phaseClock.nsecsElapsed()) / 1e6, 0, 'f', 1);
        phaseClock.restart();
    };
    const ContainerRuntime runtime = co_await sharedVMM();
    // The launch clean-up would unmount the guest root this start binds.
    co_await leftoverGuestRootsReleased();
    if (const std::optional<QString> problem = runtimeFolderProblem())
        throw ContainerError::startFailed(*problem);
    const InstanceRootfs instance = co_await instanceRootfs(spec);
    const CachedRootfs cache = co_await ensureCachedRootfs(spec.image());
    phaseDone("root");

    // Again: the image may have taken a while.
    if (const std::optional<QString> problem = runtimeFolderProblem()) {
        releaseInstance(name);
        throw ContainerError::startFailed(*problem);
    }
    const QString bundle = bundleFolder(name);
    if (!SupportPaths::makePrivatePath(bundle) || !SupportPaths::makePrivatePath(stateRoot()))
        throw ContainerError::startFailed(QStringLiteral("cannot create %1").arg(bundle));
    // Whatever a crashed run left under this id goes first: create refuses an existing id.
    // runc keeps a container's state in a folder of its id; without one there is nothing. A
    // container another live Kelvane started is its own.
    if (ownedElsewhere(name))
        throw ContainerError::startFailed(
            QStringLiteral("%1 is in use by another Kelvane (PID %2)")
                .arg(name)
                .arg(ProcessIdentity::fromJson(readRecord(bundle + QLatin1Char('/') + kOwnerRecord))
                         .value_or(ProcessIdentity{})
                         .pid));
    if (QFileInfo::exists(stateRoot() + QLatin1Char('/') + name)) {
        const QStringList args1 = {QStringLiteral("--root"), stateRoot(), QStringLiteral("delete"),
                                   QStringLiteral("--force"), name};
        co_await runCommand(runtime.runc, args1);
        phaseDone("stale delete");
    }

    RuncConfigInputs inputs;
    inputs.root = instance.root;
    inputs.mounts = spec.mounts();
    if (spec.controlSocketHostPath())
        inputs.socketFolder = QFileInfo(*spec.controlSocketHostPath()).absolutePath();
    inputs.resolvConf = bundle + QLatin1String("/resolv.conf");
    inputs.guestHelper = runtime.guestHelper;
    inputs.rootless = ::geteuid() != 0;
    if (inputs.rootless) {
        // The guest runs as a subordinate id where the user has them, else as the user.
        inputs.subordinates = SubordinateIds::ofCurrentUser();
        // No cgroup of its own bounds it: the guest's processes are limited by their count.
        inputs.processLimit = kContainerPidsLimit;
    }
    inputs.cgroupsPath = containerCgroupsPath(name);
    const quint64 ceiling = quint64(std::max<qint64>(spec.memoryGiB(), 1)) * 1073741824ULL;
    const bool limited = !inputs.rootless && memoryCgroupWritable();
    if (limited) {
        inputs.memoryLimitBytes = ceiling;
        inputs.cpus = spec.cpus();
        inputs.limitSwap = swapAccounted();
    }
    // Rootless there is no cgroup of its own to limit (runc places it in its starter's).
    if (!inputs.rootless && pidsCgroupWritable())
        inputs.pidsLimit = kContainerPidsLimit;
    try {
        QJsonObject owner = ProcessIdentity::current().toJson();
        owner.insert(QStringLiteral("engine"), m_token);
        writePrivateFile(bundle + QLatin1Char('/') + kOwnerRecord, QJsonDocument(owner).toJson(QJsonDocument::Compact));
        // Read by every guest user, whom the guest's root no longer stands for here.
        writePrivateFile(inputs.resolvConf, "nameserver 10.0.2.3\n", 0644);
        // As root the guest's root is nobody here: runc gets the instance where it can reach
        // it, with every mount point already there.
        if (!inputs.rootless) {
            inputs.root = bindGuestRoot(name, instance.root);
            const QString unmade =
                co_await QtConcurrent::run(blockingPool(), makeMountPoints, instance.root, mountPoints(inputs));
            if (!unmade.isEmpty())
                throw ContainerError::startFailed(QStringLiteral("cannot prepare the guest: ") + unmade);
        }
        writePrivateFile(bundle + QLatin1String("/config.json"), runcConfig(inputs));
    } catch (const ContainerError &) {
        releaseInstance(name);
        throw;
    } catch (const Error &error) {
        releaseInstance(name);
        throw ContainerError::startFailed(error.userText());
    }

    const QString pidFile = bundle + QLatin1String("/init.pid");
    QFile::remove(pidFile);
    const QStringList root{QStringLiteral("--root"), stateRoot()};
    const QStringList args2 =
        root
        + QStringList{
            QStringLiteral("create"), QStringLiteral("--bundle"), bundle, QStringLiteral("--pid-file"), pidFile, name};
    const QString initLog = bundle + QLatin1String("/init.log");
    QFile::remove(initLog);
    QStringList imageEnv;
    const QJsonObject imageConfig = QJsonDocument::fromJson(cache.imageConfig).object();
    for (const auto &value :
         imageConfig.value(QLatin1String("config")).toObject().value(QLatin1String("Env")).toArray())
        imageEnv << value.toString();
    // The seed is files in the guest's root, written beside runc create: nothing of the guest
    // runs before runc start, and the first process in it is the caller's.
    const bool seeding = !QFileInfo::exists(seedMarker(name));
    QFuture<SeedResult> seeded = seeding ? QtConcurrent::run(blockingPool(), writeSeed, instance.root, spec, imageEnv)
                                         : QtFuture::makeReadyFuture(SeedResult{{true, {}}, {}});
    QCoro::Task<CommandResult> creating = runCommand(runtime.runc, args2, initLog);
    const CommandResult created = co_await std::move(creating);
    phaseDone("create");
    // Awaited on every path: the root is unmounted only once nothing writes into it.
    const SeedResult seed = co_await seeded;
    if (created.exitCode != 0) {
        releaseInstance(name);
        throw ContainerError::startFailed(created.output.isEmpty() ? QStringLiteral("runc create failed")
                                                                   : created.output);
    }
    if (!seed.error.isEmpty()) {
        co_await discardStart(runtime.runc, root, name, nullptr);
        releaseInstance(name);
        throw ContainerError::startFailed(QStringLiteral("cannot seed the guest: ") + seed.error);
    }
    if (seeding && !seed.outcome.complete)
        qCWarning(lcRuntime) << "seeding" << name << "is incomplete, missing in the guest:" << seed.outcome.missing;
    auto live = std::make_shared<LiveContainer>();
    live->freshlyCloned = instance.freshlyCloned;
    live->memoryCeilingBytes = ceiling;
    live->cpus = spec.cpus();
    live->initPID = readPID(pidFile);
    live->rootless = inputs.rootless;
    live->subordinate = inputs.subordinates.has_value();
    live->root = instance.root;
    if (limited) {
        live->cgroupsPath = inputs.cgroupsPath;
        live->balloon = MemoryBalloon(MemoryBalloon::softLimitFile(inputs.cgroupsPath));
    }
    // Before the init runs: from then on the port is this process's, not any guest's.
    if (spec.controlSocketHostPath()) {
        std::exception_ptr failure;
        try {
            live->relay = ControlRelay::open(live->initPID, ContainerSpec::kControlBridgePort, inputs.socketFolder,
                                             inputs.rootless);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await discardStart(runtime.runc, root, name, nullptr);
            releaseInstance(name);
            std::rethrow_exception(failure);
        }
        phaseDone("relay");
    }
    live->imageEnv = imageEnv;

    // The init may run before the network is up: nothing enters the container before both are
    // done. Both need only the init's PID, so the start runs while slirp4netns is launched and
    // configures the device; every way out below awaits the start first.
    const QStringList args3 = root + QStringList{QStringLiteral("start"), name};
    QCoro::Task<CommandResult> starting = runCommand(runtime.runc, args3);

    bool routed = true;
    // Without a network the container has its own loopback alone.
    if (!m_options.withoutNetwork) {
        routed = false;
        // The container's own network, through slirp4netns without access to this machine's loopback.
        const QString slirp = QStandardPaths::findExecutable(QStringLiteral("slirp4netns"));
        if (slirp.isEmpty()) {
            co_await std::move(starting);
            co_await discardStart(runtime.runc, root, name, live->slirp.get());
            releaseInstance(name);
            throw ContainerError::startFailed(QStringLiteral("slirp4netns is not installed (Debian package slirp4netns)"));
        }
        int exitPipe[2] = {-1, -1};
        if (::pipe2(exitPipe, O_CLOEXEC) != 0) {
            const QString reason = QString::fromLocal8Bit(strerror(errno));
            co_await std::move(starting);
            co_await discardStart(runtime.runc, root, name, nullptr);
            releaseInstance(name);
            throw ContainerError::startFailed(QStringLiteral("cannot make a pipe for slirp4netns: ") + reason);
        }
        live->slirpExit.write = exitPipe[1];
        const int slirpEnd = exitPipe[0];
        live->slirp = std::make_unique<QProcess>();
        // Only the helper keeps its end across exec; nothing else this process starts inherits either.
        live->slirp->setChildProcessModifier([slirpEnd] { ::fcntl(slirpEnd, F_SETFD, 0); });
        QStringList slirpArgs{QStringLiteral("--configure"), QStringLiteral("--mtu=65520"),
                              QStringLiteral("--disable-host-loopback"), QStringLiteral("--exit-fd=%1").arg(slirpEnd)};
        slirpArgs << QStringLiteral("--userns-path=/proc/%1/ns/user").arg(live->initPID);
        slirpArgs << QString::number(live->initPID) << QStringLiteral("tap0");
        live->slirp->setProgram(slirp);
        live->slirp->setArguments(slirpArgs);
        live->slirp->setStandardInputFile(QProcess::nullDevice());
        QFile::remove(bundle + QLatin1String("/slirp4netns.log"));
        live->slirp->setStandardOutputFile(bundle + QLatin1String("/slirp4netns.log"));
        live->slirp->setProcessChannelMode(QProcess::MergedChannels);
        live->slirp->start();
        ::close(slirpEnd);
        if (const std::optional<ProcessIdentity> helper = ProcessIdentity::of(qint32(live->slirp->processId()))) {
            try {
                writePrivateFile(bundle + QLatin1Char('/') + kNetworkHelperRecord,
                                 QJsonDocument(helper->toJson()).toJson(QJsonDocument::Compact));
            } catch (const Error &error) {
                qCWarning(lcRuntime) << "cannot record the network helper of" << name << error.description();
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + kGatewayWait;
        while (!(routed = gatewayRouted(live->initPID)) && std::chrono::steady_clock::now() < deadline
               && live->slirp->state() != QProcess::NotRunning) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
        }
        phaseDone("network");
    }
    const CommandResult started = co_await std::move(starting);
    if (!routed) {
        co_await discardStart(runtime.runc, root, name, live->slirp.get());
        releaseInstance(name);
        throw ContainerError::gatewayUnavailable();
    }
    if (started.exitCode != 0) {
        co_await discardStart(runtime.runc, root, name, live->slirp.get());
        releaseInstance(name);
        throw ContainerError::startFailed(started.output.isEmpty() ? QStringLiteral("runc start failed")
                                                                   : started.output);
    }
    phaseDone("start");
    live->gateway = m_options.withoutNetwork ? QString() : kGateway;
    live->mounts = spec.mounts();
    m_live.insert(name, live);
    startBalloonLoopIfNeeded();
    // The next new container's disk, now that this start no longer waits on the pool.
    if (instance.freshlyCloned && !instance.disk.isEmpty())
        prepareSpareDisk();
    // Seeded until it succeeded, not only on a fresh copy: a start that failed after the copy
    // was made would otherwise leave the guest unprepared for good.
    if (seeding && seed.outcome.complete) {
        QFile marker(seedMarker(name));
        if (!marker.open(QIODevice::WriteOnly))
            qCWarning(lcRuntime) << "cannot write" << marker.fileName();
    }
    qCDebug(lcRuntime) << "started" << name << phases.join(QStringLiteral(", "));
    co_return RunningContainer{name, live->gateway};
}

QCoro::Task<std::shared_ptr<ProcessHandle>> ContainerEngine::exec(QString name, QString workdir, Environment env,
                                                                  QStringList argv, std::optional<qint64> uid,
                                                                  std::optional<qint64> gid, qsizetype maxLineBytes)
{
    const auto it = m_live.constFind(name);
    if (it == m_live.cend())
        throw ContainerError::notRunning(name);
    const std::shared_ptr<LiveContainer> live = *it;
    if (!processAlive(live->initPID)) {
        // Its init died: the container is gone. Not stop(): this may be the seeding of a start.
        co_await stopLive(name);
        throw ContainerError::notRunning(name);
    }
    if (const std::optional<QString> problem = runtimeFolderProblem())
        throw ContainerError::unavailable(*problem);
    const ContainerRuntime runtime = co_await sharedVMM();
    const std::optional<qint64> requestedUID = uid;
    // Any other user is unmapped in a rootless container, and runc refuses the exec.
    if (live->rootless) {
        // No structured binding: GCC 12 mis-compiles them in coroutines.
        const std::pair<qint64, qint64> ids = live->guestIds(uid, gid);
        uid = ids.first;
        gid = ids.second;
    }
    const bool agentUser = uid && GuestUsers::isAgentUser(*uid);
    if (agentUser && !live->guestUsers.contains(*uid)) {
        live->guestUsers.insert(*uid);
        co_await addGuestUser(name, *uid, gid.value_or(*uid));
        if (!m_live.contains(name))
            throw ContainerError::notRunning(name);
    }

    const QString id = QStringLiteral("exec-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    const QString bundle = bundleFolder(name);
    const QString processFile = bundle + QLatin1Char('/') + id + QLatin1String(".json");
    const QString pidFile = bundle + QLatin1Char('/') + id + QLatin1String(".pid");
    QJsonObject process{
        {QStringLiteral("terminal"), false},
        {QStringLiteral("args"), QJsonArray::fromStringList(argv)},
        {QStringLiteral("env"), QJsonArray::fromStringList(processEnvironment(live->imageEnv, env))},
        {QStringLiteral("cwd"), workdir.isEmpty() ? QStringLiteral("/") : workdir},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("uid"), double(uid.value_or(0))},
                                             {QStringLiteral("gid"), double(gid.value_or(0))}}},
    };
    // An agent user writes the shared work folders through the agents' group.
    if (agentUser) {
        QJsonObject user = process.value(QStringLiteral("user")).toObject();
        user.insert(QStringLiteral("additionalGids"), QJsonArray{double(GuestUsers::kSharedGroup)});
        process.insert(QStringLiteral("user"), user);
    }
    // Without this an exec'd process could gain privileges through a set-uid program.
    restrictProcess(process);
    if (live->rootless)
        limitProcesses(process, kContainerPidsLimit);
    else if (uid.value_or(0) != 0)
        limitProcesses(process, kContainerPidsLimit - kEngineProcessHeadroom);
    if (live->fileSizeLimit)
        limitProcessFileSize(process, *live->fileSizeLimit);
    writePrivateFile(processFile, QJsonDocument(process).toJson(QJsonDocument::Compact));

    ProcessSpec spec(runtime.runc,
                     {QStringLiteral("--root"), stateRoot(), QStringLiteral("exec"), QStringLiteral("--process"),
                      processFile, QStringLiteral("--pid-file"), pidFile, name},
                     bundle, {}, StdinMode::pipe);
    spec.maxLineBytes = maxLineBytes > 0 ? std::min(maxLineBytes, kGuestLineBytes) : kGuestLineBytes;
    std::shared_ptr<ProcessHandle> client;
    try {
        client = co_await ProcessHost().launch(spec);
    } catch (...) {
        QFile::remove(processFile);
        throw;
    }
    auto handle = std::make_shared<ContainerizedProcessHandle>(std::move(client), pidFile, processFile);
    std::erase_if(live->processes, [](const LiveContainer::Exec &p) { return p.handle.expired(); });
    live->processes.push_back(LiveContainer::Exec{handle, requestedUID});
    co_return handle;
}

QCoro::Task<ProcessEnding> ContainerEngine::endProcesses(QString name, std::optional<qint64> uid)
{
    const auto it = m_live.constFind(name);
    if (it == m_live.cend())
        co_return ProcessEnding{};
    const std::shared_ptr<LiveContainer> live = *it;
    if (!processAlive(live->initPID)) {
        // Its init died, and every process of it with it.
        co_await stopLive(name);
        co_return ProcessEnding{};
    }
    const std::pair<qint64, qint64> ids = live->guestIds(uid, std::nullopt);
    const qint64 guestUID = ids.first;
    const qint64 guestGID = ids.second;
    // Where every chat's processes run as one id, another chat's run under way cannot be told
    // from what this run left: nothing is ended then.
    if (live->rootless) {
        const bool othersRunning = std::any_of(live->processes.cbegin(), live->processes.cend(), [&](const auto &p) {
            const std::shared_ptr<ProcessHandle> handle = p.handle.lock();
            return handle && p.uid != uid && (handle->processID() <= 0 || processAlive(handle->processID()));
        });
        if (othersRunning)
            co_return ProcessEnding{.apart = false};
    }
    const ContainerRuntime runtime = co_await sharedVMM();
    if (!m_live.contains(name))
        co_return ProcessEnding{};
    // Inside, as the guest user itself and with no capability: kill(-1) then reaches that
    // user's processes alone, all of them, whatever their state reads.
    const QString processFile = bundleFolder(name) + QStringLiteral("/ending-%1.json")
                                                         .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    QJsonObject process{
        {QStringLiteral("terminal"), false},
        {QStringLiteral("args"), QJsonArray{kGuestHelperPath, QStringLiteral("end"), QString::number(kEndingSeconds)}},
        {QStringLiteral("env"), QJsonArray{QStringLiteral("PATH=/usr/bin:/bin")}},
        {QStringLiteral("cwd"), QStringLiteral("/")},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("uid"), double(guestUID)},
                                             {QStringLiteral("gid"), double(guestGID)}}},
    };
    restrictProcess(process);
    ProcessEnding ending;
    try {
        writePrivateFile(processFile, QJsonDocument(process).toJson(QJsonDocument::Compact));
        const QStringList args{QStringLiteral("--root"), stateRoot(), QStringLiteral("exec"),
                               QStringLiteral("--process"), processFile, name};
        // runc's own start of a process fails now and then (its cloned binary, a thread it
        // could not make): the helper never ran then, and another try costs nothing.
        for (int attempt = 1;; ++attempt) {
            const CommandResult ran = co_await runCommand(runtime.runc, args);
            ending = endingFromReport(ran.output);
            if (ending.survived >= 0)
                break;
            qCWarning(lcRuntime) << "the ending in" << name << "did not report:" << ran.output.left(400);
            // Once the helper reported anything, it ran: what it left is the container's to end.
            const bool helperRan = ran.output.startsWith(QLatin1String("ended ")) || ran.output.contains(QLatin1String("\nended "));
            if (helperRan || attempt == kEndingStarts || !m_live.contains(name) || !processAlive(live->initPID))
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        }
    } catch (const Error &error) {
        qCWarning(lcRuntime) << "the ending in" << name << "did not start:" << error.userText();
        ending.survived = -1;
    }
    QFile::remove(processFile);
    if (!m_live.contains(name))
        co_return ending;
    // Checked from here as well: killed, nothing of the user can start again.
    if (ending.survived == 0) {
        const std::optional<uid_t> owner = hostUserOf(live->initPID, guestUID);
        const QList<qint32> left = owner ? guestProcesses(live->initPID, owner) : QList<qint32>{-1};
        ending.survived = left.size();
    }
    // What outlived it, or what could not be looked at, ends with the container, before
    // anything looks at the folders it writes.
    if (ending.survived != 0) {
        qCWarning(lcRuntime) << "processes of" << guestUID << "outlived the ending in" << name
                             << "(" << ending.survived << "): it stops";
        co_await stopLive(name);
        ending.containerStopped = true;
    }
    co_return ending;
}

QStringList ContainerEngine::liveDiskImages() const
{
    QStringList images;
    for (const QString &image : claimingDiskImages({})) {
        struct stat st {};
        if (::lstat(QFile::encodeName(image).constData(), &st) == 0 && S_ISREG(st.st_mode))
            images << image;
    }
    return images;
}

QCoro::Task<void> ContainerEngine::limitFileSize(QString name, quint64 bytes)
{
    const auto it = m_live.constFind(name);
    if (it == m_live.cend())
        co_return;
    const std::shared_ptr<LiveContainer> live = *it;
    const bool lower = !live->fileSizeLimit || bytes < *live->fileSizeLimit;
    live->fileSizeLimit = bytes;
    if (!lower)
        co_return;
    const qint32 init = live->initPID;
    const auto lowerLimits = [init, bytes] { lowerGuestFileSizeLimits(init, bytes); };
    co_await QtConcurrent::run(blockingPool(), lowerLimits);
}

QCoro::Task<void> ContainerEngine::addGuestUser(QString name, qint64 uid, qint64 gid)
{
    const auto it = m_live.constFind(name);
    if (it == m_live.cend())
        co_return;
    // From this side: the guest's root may not write the image's /etc.
    const QString failure = co_await QtConcurrent::run(blockingPool(), addAgentUser, (*it)->root, uid, gid);
    if (!failure.isEmpty())
        qCWarning(lcRuntime) << "the guest user" << uid << "of" << name << "failed:" << failure;
}

QCoro::Task<void> ContainerEngine::stop(QString name)
{
    // A start under way ends first, then this stops what it started.
    co_await untilGone(m_starting, name);
    co_await stopLive(name);
}

QCoro::Task<void> ContainerEngine::stopLive(QString name)
{
    // Another stop of it under way: this returns when that one is done, not before.
    if (const auto stopping = m_stopping.constFind(name); stopping != m_stopping.cend()) {
        const AsyncLatch<bool> latch = *std::static_pointer_cast<AsyncLatch<bool>>(*stopping);
        co_await latch.wait();
        co_return;
    }
    const auto it = m_live.find(name);
    if (it == m_live.end())
        co_return;
    // Out of the live set at once, so nothing new enters it, but a stop under way until runc
    // has deleted it and its root is unmounted.
    const std::shared_ptr<LiveContainer> live = *it;
    m_live.erase(it);
    const auto done = std::make_shared<AsyncLatch<bool>>();
    m_stopping.insert(name, done);
    const QStringList root{QStringLiteral("--root"), stateRoot()};
    if (m_runtime) {
        // The init is PID 1 of its namespace and ignores TERM.
        const QStringList args4 = root + QStringList{QStringLiteral("kill"), name, QStringLiteral("KILL")};
        co_await runCommand(m_runtime->runc, args4);
        const QStringList args5 = root + QStringList{QStringLiteral("delete"), QStringLiteral("--force"), name};
        const CommandResult deleted = co_await runCommand(m_runtime->runc, args5);
        if (deleted.exitCode != 0)
            qCWarning(lcRuntime) << "runc delete" << name << deleted.output;
    }
    live->slirpExit.close();
    co_await endNetworkHelper(live->slirp.get());
    QFile::remove(bundleFolder(name) + QLatin1Char('/') + kNetworkHelperRecord);
    releaseInstance(name);
    m_stopping.remove(name);
    done->set(true);
}

QCoro::Task<void> ContainerEngine::stopAll()
{
    m_closing = true;
    // Starts under way end (and are stopped) or fail; stops under way are awaited.
    for (;;) {
        QSet<QString> names(m_live.keyBegin(), m_live.keyEnd());
        for (auto it = m_starting.keyBegin(); it != m_starting.keyEnd(); ++it)
            names.insert(*it);
        for (auto it = m_stopping.keyBegin(); it != m_stopping.keyEnd(); ++it)
            names.insert(*it);
        if (names.isEmpty())
            co_return;
        for (const QString &name : std::as_const(names))
            co_await stop(name);
    }
}

QCoro::Task<void> ContainerEngine::restart(QString name)
{
    const std::optional<ContainerSpec> spec = lastSpec(name);
    co_await stop(name);
    if (!spec)
        co_return;
    try {
        co_await ensureRunning(*spec);
    } catch (const std::exception &error) {
        qCWarning(lcRuntime) << "restart of" << name << "failed:" << error.what();
    }
}

QCoro::Task<bool> ContainerEngine::remove(QString name)
{
    co_await stop(name);
    m_lastSpec.remove(name);
    // Another live Kelvane's container: its disk and bundle are not this one's to delete.
    if (ownedElsewhere(name))
        co_return false;
    co_await removeInstance(name);
    std::ignore = TreeRemoval::remove(bundleFolder(name));
    co_return !(isSafeContainerName(name) && QFileInfo::exists(instancesFolder() + QLatin1Char('/') + name));
}

QCoro::Task<std::optional<ContainerResourceSample>> ContainerEngine::sampleResourceUsage(QString name)
{
    const auto it = m_live.constFind(name);
    if (it == m_live.cend())
        co_return std::nullopt;
    const std::shared_ptr<LiveContainer> live = *it;
    const std::optional<ContainerStatistics> first = statisticsOf(*live);
    if (!first || !first->memory)
        co_return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    const std::optional<ContainerStatistics> second = statisticsOf(*live);
    if (!second || !second->memory || !m_live.contains(name))
        co_return std::nullopt;
    co_return sampleBetween(*first, *second, clock.nsecsElapsed(), live->cpus, live->memoryCeilingBytes);
}

QCoro::Task<ContainerKillDiagnosis> ContainerEngine::diagnoseKill(QString name)
{
    const auto it = m_live.constFind(name);
    if (it == m_live.cend() || !processAlive((*it)->initPID))
        co_return ContainerKillDiagnosis{};
    co_return diagnosisOf(statisticsOf(**it));
}

std::optional<ContainerStatistics> ContainerEngine::statisticsOf(const LiveContainer &live) const
{
    // Without a cgroup of its own the container's processes sit in this process's cgroup,
    // whose figures would be passed off as the container's.
    if (live.cgroupsPath.isEmpty())
        return processAlive(live.initPID) ? std::optional(ContainerStatistics{}) : std::nullopt;
    if (!inCgroup(live.initPID, live.cgroupsPath))
        return std::nullopt;
    return readContainerStatistics(live.initPID);
}

QString ContainerEngine::cgroupsPath(const QString &name) const
{
    const auto it = m_live.constFind(name);
    return it == m_live.cend() ? QString() : (*it)->cgroupsPath;
}

void ContainerEngine::startBalloonLoopIfNeeded()
{
    if (m_balloonLoop)
        return;
    m_balloonLoop = true;
    // A loop still asleep when a pass found nothing live and a later start began a new one
    // ends when it wakes: one loop at a time.
    const quint64 generation = ++m_balloonGeneration;
    [](ContainerEngine *engine, std::weak_ptr<bool> alive, quint64 generation) -> QCoro::Task<void> {
        for (;;) {
            if (alive.expired() || engine->m_balloonGeneration != generation)
                co_return;
            const quint64 cadence = co_await engine->adjustBalloons();
            if (cadence == 0)
                co_return;
            co_await QCoro::sleepFor(std::chrono::seconds(cadence));
        }
    }(this, m_alive, generation);
}

QCoro::Task<quint64> ContainerEngine::adjustBalloons()
{
    if (m_live.isEmpty()) {
        m_balloonLoop = false;
        co_return quint64(0);
    }
    const BalloonPolicy tuning =
        policy(m_options.memoryManagement ? m_options.memoryManagement() : MemoryManagementLevel::conservative);
    for (const std::shared_ptr<LiveContainer> &live : std::as_const(m_live)) {
        const BalloonStep step = balloonStep(statisticsOf(*live), live->memoryCeilingBytes, tuning);
        live->balloon.setTarget(step.target, step.hysteresis);
        const MemoryReclaim learnt = live->balloon.reclaim();
        if (m_memoryReclaim == MemoryReclaim::unavailable || learnt == MemoryReclaim::unknown)
            continue;
        if (learnt == MemoryReclaim::unavailable)
            qCWarning(lcRuntime) << "the kernel accepts" << live->balloon.file()
                                 << "but keeps no soft limit: sandbox memory is not reclaimed on this system";
        m_memoryReclaim = learnt;
    }
    co_return tuning.cadenceSeconds;
}

QCoro::Task<void> ContainerEngine::reclaimMemoryNow()
{
    co_await adjustBalloons();
}

quint64 ContainerEngine::memoryTarget(const QString &name) const
{
    const auto it = m_live.constFind(name);
    return it == m_live.cend() ? 0 : (*it)->balloon.lastTarget();
}

namespace {

// Whether this root may write a cgroup of each of these controllers, on the unified hierarchy
// where it is mounted, else on v1's per-controller ones.
bool cgroupControllersWritable(std::initializer_list<const char *> wanted)
{
    if (::geteuid() != 0)
        return false;
    if (QFileInfo::exists(QStringLiteral("/sys/fs/cgroup/cgroup.controllers"))) {
        QFile controllers(QStringLiteral("/sys/fs/cgroup/cgroup.controllers"));
        if (!controllers.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> names = controllers.readAll().trimmed().split(' ');
        return std::all_of(wanted.begin(), wanted.end(), [&](const char *name) { return names.contains(name); })
               && ::access("/sys/fs/cgroup", W_OK) == 0;
    }
    return std::all_of(wanted.begin(), wanted.end(), [](const char *name) {
        return ::access(("/sys/fs/cgroup/" + QByteArray(name)).constData(), W_OK) == 0;
    });
}

} // namespace

bool ContainerEngine::memoryCgroupWritable() const
{
    // The CPU quota goes with the memory limit: a controller runc cannot write fails the create.
    return cgroupControllersWritable({"memory", "cpu"});
}

bool ContainerEngine::pidsCgroupWritable() const
{
    return cgroupControllersWritable({"pids"});
}

} // namespace kelvane
