/*
 * Starts a local child process, turns its output pipes into line streams and passes its exit on to
 * waiters. ChildProcess::launch() spawns the child, then attaches a LineFeed to each output pipe
 * and an exit watcher to the pid. Bytes go from the pipe reader through the splitter into a
 * channel that the consumer reads. The exit status goes into the m_exit latch, which wait() awaits
 * and which sendSignal() and the destructor consult.
 */
#include "ProcessHost.h"

#include "Process/BackendError.h"
#include "Process/LineSplitter.h"
#include "Process/LoginShellPATH.h"
#include "Process/PosixSpawn.h"
#include "Util/ErrorText.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <QCoro/QCoroFuture>

#include <csignal>

namespace kelvane {

namespace {

// What a stopped group's members get to end on their own after SIGTERM.
constexpr std::chrono::seconds kLeftoverKillGrace{2};

} // namespace

struct ChildProcess::LineFeed
{
    explicit LineFeed(qsizetype maxLineBytes) : splitter(maxLineBytes) {}

    LineSplitter splitter;
    AsyncChannel<QByteArray>::Sender sender;
    std::unique_ptr<posix::PipeReader> reader;

    // Feeds the receiver from the read end until end of file, or until the consumer goes away.
    static std::shared_ptr<LineFeed> start(posix::UniqueFd readEnd, LineStream &receiver, qsizetype maxLineBytes)
    {
        auto feed = std::make_shared<LineFeed>(maxLineBytes);
        auto [sender, lines] = AsyncChannel<QByteArray>::create();
        feed->sender = sender;
        receiver = std::move(lines);
        // The feed owns the reader and the reader stores these callbacks, so a shared pointer
        // captured here would form a cycle that is never freed. The raw pointer is enough: the
        // reader goes with the feed.
        LineFeed *raw = feed.get();
        feed->reader = std::make_unique<posix::PipeReader>(
            std::move(readEnd),
            [raw](QByteArrayView chunk) {
                for (QByteArray &line : raw->splitter.push(chunk))
                    raw->sender.send(std::move(line));
            },
            [raw] {
                // A last line without LF is still in the splitter at end of file: after "a\nb" the
                // rest is "b". It has to be sent before finish() ends the stream.
                if (std::optional<QByteArray> rest = raw->splitter.drain())
                    raw->sender.send(std::move(*rest));
                raw->sender.finish();
            });
        // The feed holds a sender too, so the capture is weak to avoid another cycle. An end that
        // comes from finish() needs no stop, as the reader has already reached end of file.
        sender.setOnTermination([weak = std::weak_ptr(feed)](ChannelTermination why) {
            if (why != ChannelTermination::ConsumerGone)
                return;
            if (auto alive = weak.lock())
                alive->reader->stop();
        });
        return feed;
    }
};

std::shared_ptr<ChildProcess> ChildProcess::launch(const ProcessSpec &spec)
{
    posix::SpawnRequest request = posix::commandRequest(spec.executable, spec.args, spec.cwd,
                                                        LoginShellPATH::augment(posix::inheritedEnvironment(spec.env)));
    request.stdinKind = spec.stdinMode == StdinMode::pipe ? posix::Stream::Pipe : posix::Stream::Null;
    request.newSession = spec.ownProcessGroup;

    auto spawned = posix::spawn(request);
    if (const int *error = std::get_if<int>(&spawned))
        throw BackendError::spawnFailed(spec.executable + QStringLiteral(": ") + ErrorText::ofErrno(*error));
    posix::SpawnedChild &child = std::get<posix::SpawnedChild>(spawned);

    auto process = std::make_shared<ChildProcess>(Token{}, child.pid);
    process->m_signalsGroup = spec.ownProcessGroup;
    // The group leader has the group's id from its first instruction: setsid() ran before exec.
    if (spec.ownProcessGroup)
        process->m_groupWatch = posix::watchGroup(child.pid).writeEnd;
    if (child.stdinWrite.isValid())
        process->m_stdin = std::make_unique<posix::PipeWriter>(std::move(child.stdinWrite));
    process->m_stdoutFeed = LineFeed::start(std::move(child.stdoutRead), process->m_stdoutLines, spec.maxLineBytes);
    process->m_stderrFeed = LineFeed::start(std::move(child.stderrRead), process->m_stderrLines, spec.maxLineBytes);
    // The callback holds the latch itself but the handle only weakly: waiters get the status even
    // when the handle is gone, and watching does not keep it alive. The latch is set first, so
    // sendSignal() already refuses when exited() runs.
    posix::ExitWatcher::watch(child.pid, std::move(child.pidfd),
                              [exit = process->m_exit, weak = std::weak_ptr(process)](int status) {
                                  exit.set(status);
                                  if (auto alive = weak.lock())
                                      alive->exited();
                              });
    return process;
}

ChildProcess::ChildProcess(Token, qint32 pid) : m_pid(pid) {}

ChildProcess::~ChildProcess()
{
    // A group whose leader still runs stays watched until it has no member left.
    if (m_exit.isSet())
        posix::releaseGroupWatch(m_groupWatch);
    else
        posix::releaseGroupWatchWhenEmpty(m_pid, std::move(m_groupWatch));
}

void ChildProcess::writeLine(QByteArrayView bytes)
{
    if (!m_stdin || m_stdinClosed)
        throw BackendError::notRunning();
    QByteArray line;
    line.reserve(bytes.size() + 1);
    line.append(bytes).append('\n');
    m_stdin->write(line);
}

void ChildProcess::closeStdin()
{
    if (m_stdinClosed)
        return;
    m_stdinClosed = true;
    if (m_stdin)
        m_stdin->close();
}

void ChildProcess::sendSignal(int signal)
{
    // A pid of 0 would make kill() signal our own process group.
    if (m_pid <= 0 || m_exit.isSet())
        return;
    // A negative number addresses the group: pid 4321 becomes -4321. Only a SIGKILL that kill()
    // accepted makes exited() close the streams.
    if (::kill(m_signalsGroup ? -m_pid : m_pid, signal) == 0 && signal == SIGKILL)
        m_killSent = true;
}

QCoro::Task<qint32> ChildProcess::wait()
{
    // The coroutine frame keeps its own copy of the latch, so a pending wait no longer needs the
    // handle.
    const AsyncLatch<qint32> exit = m_exit;
    co_return co_await exit.wait();
}

void ChildProcess::forceCloseStreams()
{
    for (const auto &feed : {m_stdoutFeed, m_stderrFeed}) {
        if (feed)
            feed->reader->readAvailableAndClose();
    }
}

void ChildProcess::stopLeftovers()
{
    // The group keeps the leader's id while any member lives, so it names no other process.
    if (m_signalsGroup && m_pid > 0 && ::kill(-m_pid, SIGTERM) == 0) {
        // The timer hangs on the application and captures only the negated id, so the SIGKILL
        // still follows when the handle is destroyed during the grace.
        QTimer::singleShot(kLeftoverKillGrace, QCoreApplication::instance(), [group = -m_pid] { ::kill(group, SIGKILL); });
    }
    forceCloseStreams();
}

void ChildProcess::exited()
{
    // Whatever still holds our pipes after we killed the child is a leftover descendant.
    if (m_killSent)
        forceCloseStreams();
}

QCoro::Task<std::shared_ptr<ProcessHandle>> ProcessHost::launch(ProcessSpec spec)
{
    // ChildProcess::launch() would block the event loop while the login PATH is unknown, so
    // learning it is awaited first. The spec is taken by value because it must outlive that
    // suspension.
    if (!LoginShellPATH::isLearned())
        co_await LoginShellPATH::learnInBackground();
    co_return ChildProcess::launch(spec);
}

} // namespace kelvane
