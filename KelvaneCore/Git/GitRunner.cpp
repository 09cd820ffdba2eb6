#include "GitRunner.h"

#include "Async/AsyncLatch.h"
#include "Process/PosixSpawn.h"
#include "Util/ErrorText.h"

#include <QtCore/QTimer>

#include <csignal>

namespace kelvane {

namespace {

QString caseName(GitError::Kind kind)
{
    switch (kind) {
    case GitError::Kind::spawnFailed: return QStringLiteral("spawnFailed");
    case GitError::Kind::commandFailed: return QStringLiteral("commandFailed");
    case GitError::Kind::notAGitRepo: return QStringLiteral("notAGitRepo");
    case GitError::Kind::baseResolutionFailed: return QStringLiteral("baseResolutionFailed");
    case GitError::Kind::dirtyTree: return QStringLiteral("dirtyTree");
    case GitError::Kind::worktreeExists: return QStringLiteral("worktreeExists");
    }
    return QString();
}

// What one run collects; it completes when git has ended and both pipes are at end of file.
struct Collected
{
    QByteArray out;
    QByteArray err;
    int status = -1;
    int pending = 3;
    bool exited = false;
    bool timedOut = false;
    AsyncLatch<bool> done;
    std::unique_ptr<posix::PipeReader> outReader;
    std::unique_ptr<posix::PipeReader> errReader;

    void oneDone()
    {
        if (--pending == 0)
            done.set(true);
    }
};

} // namespace

GitError::GitError(Kind kind, QString text, qint32 status, QString stderrText)
    : m_kind(kind)
    , m_text(std::move(text))
    , m_status(status)
    , m_stderr(std::move(stderrText))
{
    settleWhat();
}

GitError GitError::spawnFailed(QString text) { return {Kind::spawnFailed, std::move(text)}; }
GitError GitError::commandFailed(QString command, qint32 status, QString stderrText)
{
    return {Kind::commandFailed, std::move(command), status, std::move(stderrText)};
}
GitError GitError::notAGitRepo(QString path) { return {Kind::notAGitRepo, std::move(path)}; }
GitError GitError::baseResolutionFailed(QString ref, QString stderrText)
{
    return {Kind::baseResolutionFailed, std::move(ref), 0, std::move(stderrText)};
}
GitError GitError::dirtyTree(QString path) { return {Kind::dirtyTree, std::move(path)}; }
GitError GitError::worktreeExists(QString path) { return {Kind::worktreeExists, std::move(path)}; }

QString GitError::description() const
{
    const QString name = caseName(m_kind);
    const QString text = ErrorText::quoted(m_text);
    switch (m_kind) {
    case Kind::spawnFailed:
    case Kind::notAGitRepo: return name + u'(' + text + u')';
    case Kind::commandFailed:
        return name + QStringLiteral("(command: ") + text + QStringLiteral(", status: ") + QString::number(m_status)
               + QStringLiteral(", stderr: ") + ErrorText::quoted(m_stderr) + u')';
    case Kind::baseResolutionFailed:
        return name + QStringLiteral("(ref: ") + text + QStringLiteral(", stderr: ") + ErrorText::quoted(m_stderr) + u')';
    case Kind::dirtyTree:
    case Kind::worktreeExists: return name + QStringLiteral("(path: ") + text + u')';
    }
    return name;
}

GitRunner GitRunner::withTimeLimit(std::chrono::milliseconds limit) const
{
    GitRunner limited = *this;
    limited.m_timeLimit = limit;
    return limited;
}

QCoro::Task<GitCommandResult> GitRunner::run(QStringList args, QString cwd, Environment env) const
{
    auto running = run(std::move(args), std::move(cwd), std::move(env), CancellationToken());
    co_return co_await running;
}

QCoro::Task<GitCommandResult> GitRunner::run(QStringList args, QString cwd, Environment env,
                                             CancellationToken cancelled) const
{
    Environment overrides{{QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0")},
                          {QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0")}};
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        overrides.insert(it.key(), it.value());
    posix::SpawnRequest request = posix::commandRequest(m_executable, args, cwd, posix::inheritedEnvironment(overrides));
    request.stdinKind = posix::Stream::Null;
    request.newSession = true;

    auto spawned = posix::spawn(request);
    if (const int *error = std::get_if<int>(&spawned))
        throw GitError::spawnFailed(m_executable + QStringLiteral(": ") + ErrorText::ofErrno(*error));
    posix::SpawnedChild &child = std::get<posix::SpawnedChild>(spawned);
    // Also when this task is abandoned: the watch's end closes and the group goes.
    posix::GroupWatch watch = posix::watchGroup(child.pid);
    const pid_t group = child.pid;

    auto collected = std::make_shared<Collected>();
    Collected *raw = collected.get();
    collected->outReader = std::make_unique<posix::PipeReader>(
        std::move(child.stdoutRead), [raw](QByteArrayView chunk) { raw->out.append(chunk); },
        [raw] { raw->oneDone(); });
    collected->errReader = std::make_unique<posix::PipeReader>(
        std::move(child.stderrRead), [raw](QByteArrayView chunk) { raw->err.append(chunk); },
        [raw] { raw->oneDone(); });
    posix::ExitWatcher::watch(child.pid, std::move(child.pidfd), [collected](int status) {
        collected->status = status;
        collected->exited = true;
        collected->oneDone();
    });
    // Until the exit is seen the group id cannot belong to anyone else.
    const size_t cancelHandler = cancelled.onCancel([collected, group] {
        if (!collected->exited)
            ::kill(-group, SIGKILL);
    });
    std::unique_ptr<QTimer> limit;
    if (m_timeLimit) {
        limit = std::make_unique<QTimer>();
        limit->setSingleShot(true);
        QObject::connect(limit.get(), &QTimer::timeout, [collected, group] {
            if (collected->exited)
                return;
            collected->timedOut = true;
            ::kill(-group, SIGKILL);
        });
        limit->start(*m_timeLimit);
    }

    const AsyncLatch<bool> done = collected->done;
    co_await done.wait();
    limit.reset();
    cancelled.removeHandler(cancelHandler);
    posix::releaseGroupWatch(watch.writeEnd);
    GitCommandResult result;
    result.status = collected->status;
    result.stdoutText = QString::fromUtf8(collected->out);
    result.stderrText = QString::fromUtf8(collected->err);
    result.timedOut = collected->timedOut;
    co_return result;
}

QCoro::Task<QString> GitRunner::checked(QStringList args, QString cwd, Environment env,
                                        QSet<qint32> acceptStatuses) const
{
    const GitCommandResult result = co_await run(args, std::move(cwd), std::move(env));
    if (!acceptStatuses.contains(result.status))
        throw GitError::commandFailed(QStringLiteral("git ") + args.join(u' '), result.status, result.stderrText);
    co_return result.stdoutText.trimmed();
}

} // namespace kelvane
