#include "LoginShellPATH.h"

#include "Async/BlockingPool.h"
#include "Platform/SupportPaths.h"
#include "Process/PosixSpawn.h"

#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvane::LoginShellPATH {

namespace {

std::once_flag g_once;
std::optional<QString> g_cached;
std::atomic<bool> g_learned{false};

void appendPieces(QStringList &list, const QString &path)
{
    for (const QString &piece : path.split(u':', Qt::SkipEmptyParts)) {
        if (!list.contains(piece))
            list.append(piece);
    }
}

} // namespace

QString userShell(const std::optional<QString> &shell)
{
    if (shell && !shell->isEmpty())
        return *shell;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell)
        return QString::fromLocal8Bit(pw->pw_shell);
    return QStringLiteral("/bin/sh");
}

QString userShell()
{
    std::optional<QString> shell;
    if (qEnvironmentVariableIsSet("SHELL"))
        shell = qEnvironmentVariable("SHELL");
    return userShell(shell);
}

std::optional<QString> cached()
{
    std::call_once(g_once, [] {
        g_cached = resolve();
        g_learned.store(true, std::memory_order_release);
    });
    return g_cached;
}

bool isLearned()
{
    return g_learned.load(std::memory_order_acquire);
}

QFuture<void> learnInBackground()
{
    static std::mutex lock;
    static QFuture<void> future;
    std::lock_guard guard(lock);
    if (!future.isValid())
        future = QtConcurrent::run(blockingPool(), [] { (void)cached(); });
    return future;
}

std::optional<QString> resolve(const std::optional<QString> &shell, const Runner &runner)
{
    const QString command = QStringLiteral("printf '%s' '") + QLatin1String(kBeginMarker)
                            + QStringLiteral("'; printf '%s' \"$PATH\"; printf '%s' '") + QLatin1String(kEndMarker)
                            + QStringLiteral("'");
    const std::optional<ShellRun> run = runner(userShell(shell), {QStringLiteral("-ilc"), command});
    if (!run || run->status != 0)
        return std::nullopt;
    return extractPATH(run->output);
}

std::optional<QString> resolve()
{
    std::optional<QString> shell;
    if (qEnvironmentVariableIsSet("SHELL"))
        shell = qEnvironmentVariable("SHELL");
    return resolve(shell, [](const QString &executable, const QStringList &arguments) {
        return runLoginShell(executable, arguments);
    });
}

std::optional<ShellRun> runLoginShell(const QString &executable, const QStringList &arguments,
                                      std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    posix::SpawnRequest request;
    request.program = executable;
    request.arguments = arguments;
    request.environment = posix::environmentEntries(posix::currentEnvironment());
    request.stdinKind = posix::Stream::Null;
    request.stdoutKind = posix::Stream::Pipe;
    request.stderrKind = posix::Stream::Null;
    request.newSession = true;
    auto spawned = posix::spawn(request);
    if (std::holds_alternative<int>(spawned))
        return std::nullopt;
    posix::SpawnedChild child = std::move(std::get<posix::SpawnedChild>(spawned));

    const Clock::time_point deadline = Clock::now() + limit;
    QByteArray output;
    std::optional<int> status;
    bool endOfOutput = false;
    // Read while waiting, so start-up files that print more than a pipe holds cannot stall it.
    while (!status || !endOfOutput) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            break;
        pollfd fds[2];
        nfds_t count = 0;
        int outputIndex = -1, exitIndex = -1;
        if (!endOfOutput) {
            outputIndex = int(count);
            fds[count++] = {child.stdoutRead.get(), POLLIN, 0};
        }
        if (!status) {
            exitIndex = int(count);
            fds[count++] = {child.pidfd.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, int(remaining.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (outputIndex >= 0 && fds[outputIndex].revents) {
            char buffer[16384];
            while (true) {
                const ssize_t n = ::read(child.stdoutRead.get(), buffer, sizeof buffer);
                if (n > 0) {
                    output.append(buffer, n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    endOfOutput = true;
                break;
            }
        }
        if (exitIndex >= 0 && fds[exitIndex].revents)
            status = posix::reapIfEnded(child.pid);
    }
    if (!status) {
        ::kill(child.pid, SIGTERM);
        // Not waited for here; a detached thread reaps it whenever it ends.
        std::thread([pid = child.pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return std::nullopt;
    }
    return ShellRun{*status, QString::fromUtf8(output)};
}

std::optional<QString> extractPATH(const QString &output)
{
    const QLatin1String begin(kBeginMarker);
    const QLatin1String end(kEndMarker);
    const qsizetype beginAt = output.indexOf(begin);
    if (beginAt < 0)
        return std::nullopt;
    const qsizetype contentAt = beginAt + begin.size();
    const qsizetype endAt = output.indexOf(end, contentAt);
    if (endAt < 0 || endAt == contentAt)
        return std::nullopt;
    return output.mid(contentAt, endAt - contentAt);
}

QStringList wellKnownDirs(const QString &home)
{
    return {home + QStringLiteral("/.claude/local"), QStringLiteral("/opt/homebrew/bin"),
            QStringLiteral("/usr/local/bin"),       home + QStringLiteral("/.local/bin"),
            home + QStringLiteral("/.npm-global/bin"), home + QStringLiteral("/bin")};
}

QString merged(const std::optional<QString> &loginPATH, const std::optional<QString> &currentPATH,
               const QString &home)
{
    QStringList list;
    if (loginPATH)
        appendPieces(list, *loginPATH);
    if (currentPATH)
        appendPieces(list, *currentPATH);
    for (const QString &dir : wellKnownDirs(home)) {
        if (!list.contains(dir))
            list.append(dir);
    }
    return list.join(u':');
}

Environment augment(Environment environment)
{
    const QString pathKey = QStringLiteral("PATH");
    const std::optional<QString> current =
        environment.contains(pathKey) ? std::optional(environment.value(pathKey)) : std::nullopt;
    environment.insert(pathKey, merged(cached(), current, SupportPaths::homeDirectory()));
    return environment;
}

} // namespace kelvane::LoginShellPATH
