#include "PosixSpawn.h"

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kelvane::posix {

namespace {

constexpr qsizetype kReadChunk = 64 * 1024;
// How much one readiness callback reads before it lets the event loop run again.
constexpr qsizetype kReadBudget = 1024 * 1024;

// A close-on-exec pipe whose ends are above the three standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 never clobbers another end.
int makePipe(UniqueFd &readEnd, UniqueFd &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    for (int &fd : fds) {
        if (fd >= 3)
            continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return error;
        }
        ::close(fd);
        fd = moved;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return 0;
}

void setNonBlocking(const UniqueFd &fd)
{
    if (!fd.isValid())
        return;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

class FileActions final
{
public:
    FileActions() { ::posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t *get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes final
{
public:
    SpawnAttributes() { ::posix_spawnattr_init(&m_attr); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attr); }
    posix_spawnattr_t *get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

} // namespace

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

QMap<QString, QString> currentEnvironment()
{
    QMap<QString, QString> result;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *text = *entry;
        const char *equals = std::strchr(text, '=');
        if (!equals || equals == text)
            continue;
        const QString name = QString::fromLocal8Bit(text, equals - text);
        if (!result.contains(name))
            result.insert(name, QString::fromLocal8Bit(equals + 1));
    }
    return result;
}

QList<QByteArray> environmentEntries(const QMap<QString, QString> &environment)
{
    QList<QByteArray> entries;
    entries.reserve(environment.size());
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        entries.append(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());
    return entries;
}

QMap<QString, QString> inheritedEnvironment(const QMap<QString, QString> &overrides)
{
    QMap<QString, QString> environment = currentEnvironment();
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

SpawnRequest commandRequest(const QString &executable, const QStringList &arguments, const QString &workingDirectory,
                            const QMap<QString, QString> &environment)
{
    SpawnRequest request;
    if (executable.contains(u'/')) {
        request.program = executable;
        request.arguments = arguments;
    } else {
        request.program = QStringLiteral("/usr/bin/env");
        request.arguments = QStringList{executable} + arguments;
    }
    request.workingDirectory = workingDirectory;
    request.environment = environmentEntries(environment);
    return request;
}

std::variant<SpawnedChild, int> spawn(const SpawnRequest &request)
{
    ignoreSigpipe();

    SpawnedChild child;
    UniqueFd stdinRead, stdoutWrite, stderrWrite;
    FileActions actions;
    static const char kNull[] = "/dev/null";

    if (request.stdinKind == Stream::Pipe) {
        if (const int error = makePipe(stdinRead, child.stdinWrite))
            return error;
        ::posix_spawn_file_actions_adddup2(actions.get(), stdinRead.get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, kNull, O_RDONLY, 0);
    }
    const QByteArray outputFile = QFile::encodeName(request.outputFile);
    if (request.stdoutKind == Stream::Pipe) {
        if (const int error = makePipe(child.stdoutRead, stdoutWrite))
            return error;
        ::posix_spawn_file_actions_adddup2(actions.get(), stdoutWrite.get(), STDOUT_FILENO);
    } else if (request.stdoutKind == Stream::File) {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outputFile.constData(),
                                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, kNull, O_WRONLY, 0);
    }
    if (request.stderrKind == Stream::Pipe) {
        if (const int error = makePipe(child.stderrRead, stderrWrite))
            return error;
        ::posix_spawn_file_actions_adddup2(actions.get(), stderrWrite.get(), STDERR_FILENO);
    } else if (request.stderrKind == Stream::Stdout) {
        ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, kNull, O_WRONLY, 0);
    }
    // Descriptors some library opened without close-on-exec must not reach the child either.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    const QByteArray cwd = QFile::encodeName(request.workingDirectory);
    if (!request.workingDirectory.isEmpty())
        ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.constData());

    SpawnAttributes attributes;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.newSession)
        flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(attributes.get(), flags);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    ::posix_spawnattr_setsigmask(attributes.get(), &mask);

    QByteArray program = QFile::encodeName(request.program);
    std::vector<QByteArray> argStorage;
    argStorage.reserve(request.arguments.size() + 4);
    if (request.addressSpaceLimit > 0) {
        // The shell's ulimit counts KiB; the program keeps its own process, group and pipes.
        argStorage.push_back("-c");
        argStorage.push_back("ulimit -v \"$0\" && exec \"$@\"");
        argStorage.push_back(QByteArray::number(std::max<quint64>(1, request.addressSpaceLimit / 1024)));
        argStorage.push_back(program);
        program = QByteArrayLiteral("/bin/sh");
    }
    for (const QString &argument : request.arguments)
        argStorage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &argument : argStorage)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &entry : request.environment)
        envp.push_back(const_cast<char *>(entry.constData()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.constData(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0)
        return rc;

    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return error;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.pid = pid;
    child.pidfd.reset(pidfd);
    setNonBlocking(child.stdinWrite);
    setNonBlocking(child.stdoutRead);
    setNonBlocking(child.stderrRead);
    // stdinRead, stdoutWrite and stderrWrite (the child's ends) close here.
    return child;
}

GroupWatch watchGroup(pid_t group)
{
    static const QString kScript = QStringLiteral(
        "if read -r _; then exit 0; fi; kill -s TERM -- \"-$1\" 2>/dev/null || exit 0; sleep 2; "
        "kill -s KILL -- \"-$1\" 2>/dev/null; exit 0");
    SpawnRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), kScript, QStringLiteral("kelvane-group-watch"), QString::number(group)};
    request.environment = {QByteArrayLiteral("PATH=/usr/bin:/bin")};
    request.stdinKind = Stream::Pipe;
    request.stdoutKind = Stream::Null;
    request.stderrKind = Stream::Null;
    // Out of our own group, so a signal that ends us (a terminal's Ctrl-C) leaves it to act.
    request.newSession = true;
    auto spawned = spawn(request);
    auto *child = std::get_if<SpawnedChild>(&spawned);
    if (!child)
        return {};
    const pid_t watcher = child->pid;
    ExitWatcher::watch(watcher, std::move(child->pidfd), [](int) {});
    return GroupWatch{std::move(child->stdinWrite), watcher};
}

void releaseGroupWatch(UniqueFd &writeEnd)
{
    if (!writeEnd.isValid())
        return;
    // A whole line: the shell leaves the group alone and exits.
    while (::write(writeEnd.get(), "\n", 1) < 0 && errno == EINTR) {
    }
    writeEnd.reset();
}

void releaseGroupWatchWhenEmpty(pid_t group, UniqueFd writeEnd)
{
    if (!writeEnd.isValid())
        return;
    // A group's id stays its own while any member lives, so no other group is taken for it.
    const auto empty = [group] { return ::kill(-group, 0) != 0 && errno == ESRCH; };
    if (empty()) {
        releaseGroupWatch(writeEnd);
        return;
    }
    auto *timer = new QTimer();
    auto end = std::make_shared<UniqueFd>(std::move(writeEnd));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, end, empty] {
        if (!empty())
            return;
        releaseGroupWatch(*end);
        timer->stop();
        timer->deleteLater();
    });
    timer->start(kEmptyGroupPollMs);
}

std::optional<int> reapIfEnded(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
        if (errno != EINTR)
            return -1; // not ours to reap any more
    }
    if (info.si_pid == 0)
        return std::nullopt;
    if (info.si_code == CLD_EXITED)
        return info.si_status;
    // Killed or dumped: the shell's convention, so SIGKILL reads as 137.
    return 128 + info.si_status;
}

void ExitWatcher::watch(pid_t pid, UniqueFd pidfd, std::function<void(int)> onExit)
{
    new ExitWatcher(pid, std::move(pidfd), std::move(onExit));
}

ExitWatcher::ExitWatcher(pid_t pid, UniqueFd pidfd, std::function<void(int)> onExit)
    : m_pid(pid), m_pidfd(std::move(pidfd)), m_onExit(std::move(onExit))
{
    m_notifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitWatcher::check);
}

void ExitWatcher::check()
{
    const std::optional<int> status = reapIfEnded(m_pid);
    if (!status)
        return;
    m_notifier->setEnabled(false);
    m_pidfd.reset();
    if (auto onExit = std::exchange(m_onExit, nullptr))
        onExit(*status);
    deleteLater();
}

PipeReader::PipeReader(UniqueFd fd, std::function<void(QByteArrayView)> onData, std::function<void()> onEnd)
    : m_fd(std::move(fd)), m_onData(std::move(onData)), m_onEnd(std::move(onEnd))
{
    if (!m_fd.isValid())
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        if (readSome(kReadBudget))
            finish();
    });
}

PipeReader::~PipeReader()
{
    stop();
}

bool PipeReader::readSome(qsizetype budget)
{
    std::array<char, kReadChunk> buffer;
    qsizetype total = 0;
    while (m_fd.isValid() && total < budget) {
        const ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            total += n;
            m_onData(QByteArrayView(buffer.data(), n));
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

void PipeReader::readAvailableAndClose()
{
    if (!m_fd.isValid())
        return;
    // Bounded, so a descendant that keeps writing cannot keep us here.
    readSome(16 * kReadBudget);
    finish();
}

void PipeReader::finish()
{
    stop();
    if (auto onEnd = std::exchange(m_onEnd, nullptr))
        onEnd();
}

void PipeReader::stop()
{
    if (m_notifier) {
        // It may be emitting right now; let the event loop delete it.
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    m_fd.reset();
}

PipeWriter::PipeWriter(UniqueFd fd) : m_fd(std::move(fd)) {}

PipeWriter::~PipeWriter()
{
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
}

void PipeWriter::write(QByteArrayView bytes)
{
    if (!m_error && !m_fd.isValid())
        m_error = EBADF;
    if (m_error)
        throw std::system_error(m_error, std::generic_category());
    m_pending.append(bytes);
    flush();
    if (m_error)
        throw std::system_error(m_error, std::generic_category());
}

void PipeWriter::close()
{
    m_closeWhenFlushed = true;
    if (m_pending.isEmpty())
        m_fd.reset();
}

void PipeWriter::flush()
{
    while (!m_pending.isEmpty() && m_fd.isValid()) {
        const ssize_t n = ::write(m_fd.get(), m_pending.constData(), m_pending.size());
        if (n >= 0) {
            m_pending.remove(0, n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!m_notifier) {
                m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Write);
                QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { flush(); });
            }
            m_notifier->setEnabled(true);
            return;
        }
        m_error = errno;
        m_pending.clear();
    }
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_closeWhenFlushed)
        m_fd.reset();
}

} // namespace kelvane::posix
