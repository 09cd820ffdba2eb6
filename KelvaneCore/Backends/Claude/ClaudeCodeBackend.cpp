#include "ClaudeCodeBackend.h"

#include "Approvals/ApprovalServerRegistry.h"
#include "Approvals/AskUserQuestion.h"
#include "Approvals/RiskClassifier.h"
#include "Async/CancellationToken.h"
#include "Async/WithTimeout.h"
#include "Backends/AgentStderrTail.h"
#include "Backends/BackendDiagnostics.h"
#include "Backends/Claude/ClaudeDecisionMapping.h"
#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "Platform/SupportPaths.h"
#include "Process/LoginShellPATH.h"
#include "Records/ContainerServiceSettings.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/CommandTracer.h"
#include "Sandbox/NoContainerEngine.h"
#include "Settings/SettingsStore.h"
#include "Util/ErrorText.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

using namespace std::chrono_literals;
using Reply = MCPApprovalServer::Reply;

constexpr std::chrono::seconds kInterruptGrace = 5s;
constexpr std::chrono::seconds kTerminateGrace = 3s;
// How long a run whose start failed waits for the tool's exit, which says why.
constexpr std::chrono::milliseconds kFailedStartExitWait{2000};
// How long the output may stay open after the tool exited (a background job it started can hold it).
constexpr std::chrono::seconds kExitStreamGrace = 2s;
// After the exit, how long the standard-error reader may take to hand over its last lines.
constexpr std::chrono::seconds kStderrDrain = 1s;
constexpr qsizetype kStderrTailLines = 50;
constexpr qsizetype kStderrQuotedLines = 10;

const QString kUnknownClaudeSession = QStringLiteral("unknown");
const QString kToolName = QStringLiteral("claude");
const QString kNativeToolsCall = QStringLiteral("mcp/tools/call");

// A file only we can read, created afresh (never through a link) in a folder only we can enter.
void writePrivateFile(const QString &path, const QByteArray &data)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw BackendError::spawnFailed(path + QStringLiteral(": ") + ErrorText::ofErrno(errno));
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(native.constData());
            throw BackendError::spawnFailed(path + QStringLiteral(": ") + ErrorText::ofErrno(error));
        }
        done += n;
    }
    ::close(fd);
}

} // namespace

// ---- Per-run helpers ----

// The last lines of the run's standard error. Main-thread only, like every part of the run.
class ClaudeCodeBackend::StderrTail final
{
public:
    void append(QString line)
    {
        if (line.size() > AgentStderrTail::kLongestLine)
            line.truncate(AgentStderrTail::kLongestLine);
        m_lines.push_back(std::move(line));
        while (qsizetype(m_lines.size()) > kStderrTailLines)
            m_lines.pop_front();
    }
    // The last ten lines joined by line feeds.
    [[nodiscard]] QString joined() const
    {
        QStringList last;
        const qsizetype from = std::max<qsizetype>(0, qsizetype(m_lines.size()) - kStderrQuotedLines);
        for (qsizetype i = from; i < qsizetype(m_lines.size()); ++i)
            last.append(m_lines[size_t(i)]);
        return last.join(QLatin1Char('\n'));
    }

private:
    std::deque<QString> m_lines;
};

// The raw copy of one run's standard output. Write errors are ignored.
class ClaudeCodeBackend::CaptureFile final
{
public:
    explicit CaptureFile(const QString &path) : m_file(path)
    {
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw BackendError::spawnFailed(path + QStringLiteral(": ") + m_file.errorString());
    }
    void append(const QByteArray &line)
    {
        m_file.write(line);
        m_file.write("\n", 1);
        m_file.flush();
    }
    void close() { m_file.close(); }

private:
    QFile m_file;
};

struct ClaudeCodeBackend::RunResources
{
    std::shared_ptr<ProcessHandle> handle;
    std::shared_ptr<StderrTail> stderrTail;
    CancellationToken stderrCancelled;
    AsyncLatch<bool> stderrDone;
    CancellationToken watchdogCancelled;
    std::unique_ptr<CaptureFile> capture;
    std::function<void()> credentialCleanUp;
    // The run's MCP configuration, removed when the run ends: a folder of its own on the host,
    // its file in the container's run files in a sandbox.
    QString privateFiles;

    // Also when the run's coroutine is destroyed before its end: no credential file outlives it.
    ~RunResources() { releaseFiles(); }

    void stopWatchdog() { watchdogCancelled.cancel(); }
    void releaseFiles()
    {
        if (capture)
            capture->close();
        if (auto cleanUp = std::exchange(credentialCleanUp, nullptr))
            cleanUp();
        if (!privateFiles.isEmpty())
            std::ignore = TreeRemoval::remove(std::exchange(privateFiles, QString()));
    }
};

namespace {

QCoro::Task<void> readStandardError(std::shared_ptr<ProcessHandle> handle, std::function<void(QString)> onLine,
                                    CancellationToken cancelled, AsyncLatch<bool> done)
{
    ProcessHandle::LineStream &lines = handle->stderrLines();
    while (!cancelled.isCancelled()) {
        std::optional<QByteArray> line;
        try {
            line = co_await lines.next();
        } catch (...) {
            break;
        }
        if (!line || cancelled.isCancelled())
            break;
        onLine(QString::fromUtf8(*line));
    }
    done.set(true);
}

} // namespace

// ---- Construction and the contract ----

const QStringList ClaudeCodeBackend::kSharedControlContainerNames{
    QStringLiteral("kelvane-control-beta"),
    QStringLiteral("kelvane-control-claude-beta"),
    QStringLiteral("kelvane-control-codex-beta"),
    QStringLiteral("kelvane-control-xai-beta"),
};

std::shared_ptr<ClaudeCodeBackend> ClaudeCodeBackend::create(Configuration configuration, Services services)
{
    return std::make_shared<ClaudeCodeBackend>(Token{}, std::move(configuration), std::move(services));
}

ClaudeCodeBackend::ClaudeCodeBackend(Token, Configuration configuration, Services services)
    : m_configuration(std::move(configuration))
    , m_approvalServer(services.approvalServer ? std::move(services.approvalServer) : std::make_shared<MCPApprovalServer>())
    , m_approvalServerRegistry(std::move(services.approvalServerRegistry))
    , m_approvals(services.approvals ? std::move(services.approvals) : std::make_shared<ApprovalCoordinator>())
    , m_containerManager(std::move(services.containerManager))
    , m_conflictCoordinator(std::move(services.conflictCoordinator))
    , m_gitHubCredentials(std::move(services.gitHubCredentials))
    , m_settings(services.settings)
    , m_hostExec(
          HostExec::Hooks{
              .askUser = [this](ApprovalRequest request) { return askUser(std::move(request)); },
              .cancelRun =
                  [this] {
                      m_run.interruptRequested = true;
                      sendInterruptSignal();
                  },
              .sessionID = [this] { return m_sessionID ? std::optional(m_sessionID->rawValue()) : std::nullopt; },
              .sessionText = [this] { return sessionText(); },
              .terminating = [this] { return m_terminating; },
              .now = [this] { return m_configuration.now(); },
              .gitHubInSandbox = [this] { return ContainerServiceSettings::gitHubAvailableInSandbox(settings()); },
          },
          m_conflictCoordinator, m_gitHubCredentials)
{
    if (!m_settings)
        throw std::invalid_argument("ClaudeCodeBackend needs a settings store");
}

ClaudeCodeBackend::~ClaudeCodeBackend() = default;

AgentEventStream ClaudeCodeBackend::start(const RunSpec &spec)
{
    return makeStream(spec, {});
}

AgentEventStream ClaudeCodeBackend::resume(const ResumeSpec &spec)
{
    QStringList resumeArgs{QStringLiteral("--resume"), spec.backendSessionID};
    if (spec.fork)
        resumeArgs.append(QStringLiteral("--fork-session"));
    return makeStream(spec.asRunSpec(), std::move(resumeArgs));
}

AgentEventStream ClaudeCodeBackend::makeStream(RunSpec run, QStringList resumeArgs)
{
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    // The run keeps going when the consumer stops listening: it ends with its output, and
    // what it emits from then on is dropped.
    runLoop(shared_from_this(), std::move(run), std::move(resumeArgs), sender);
    return std::move(receiver);
}

QCoro::Task<void> ClaudeCodeBackend::send(AgentInput input)
{
    if (!m_handle)
        throw BackendError::notRunning();
    m_handle->writeLine(claudeUserMessageLine(input));
    co_return;
}

QCoro::Task<void> ClaudeCodeBackend::respond(ApprovalID id, Decision decision)
{
    m_approvals->resolveByUser(id, decision);
    co_return;
}

QCoro::Task<bool> ClaudeCodeBackend::respondAs(ApprovalID id, Decision decision, QString decidedBy)
{
    co_return m_approvals->resolveByDevice(id, decision, decidedBy);
}

QCoro::Task<void> ClaudeCodeBackend::interrupt()
{
    m_run.interruptRequested = true;
    if (m_handle)
        m_handle->interruptThenKill(kInterruptGrace);
    co_return;
}

QCoro::Task<void> ClaudeCodeBackend::shutdown()
{
    const auto self = shared_from_this();
    m_terminating = true;
    m_approvals->cancelOutstanding(QStringLiteral("Session terminated"));
    // Host commands have no time limit of their own; left alone they would outlive the chat.
    std::vector<QCoro::Task<void>> hostStops = m_hostExec.terminateAll(kTerminateGrace);
    if (const std::shared_ptr<ProcessHandle> handle = m_handle) {
        handle->closeStdin();
        co_await handle->terminate(kTerminateGrace);
        m_handle.reset();
        if (m_serverToken)
            (m_runServer ? m_runServer : m_approvalServer)->unregister(*m_serverToken);
    }
    for (QCoro::Task<void> &stop : hostStops)
        co_await stop;
}

// ---- The run ----

QCoro::Task<void> ClaudeCodeBackend::runLoop(std::shared_ptr<ClaudeCodeBackend> self, RunSpec run,
                                             QStringList resumeArgs, EventSender continuation)
{
    // Forget the previous run.
    self->m_continuation = continuation;
    self->m_sessionID = run.sessionID;
    self->m_run = RunState{.autoApprove = run.autoApprove};

    RunResources resources;
    std::exception_ptr failure;
    try {
        co_await self->prepareAndStream(run, resumeArgs, resources);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        resources.stopWatchdog();
        const bool quietEnd = self->m_run.interruptRequested || self->m_terminating || self->m_run.spawnStalled;
        if (quietEnd && !self->m_run.sawRunFinished) {
            RunFinished finished;
            finished.outcome = self->m_run.spawnStalled         ? RunFinished::Outcome::errored
                               : self->m_run.interruptRequested ? RunFinished::Outcome::interrupted
                                                                : RunFinished::Outcome::completed;
            self->emitEvent(AgentEvent::Kind::runFinished(finished));
        }
        // A tool that is not there fails the write of the prompt (Broken pipe) or its launch
        // before anything says why: its exit, or the launch's error, does.
        std::optional<QString> diagnosed;
        if (!quietEnd) {
            auto diagnosing = self->diagnoseFailedStart(run, resources, failure);
            diagnosed = co_await diagnosing;
        }
        resources.stderrCancelled.cancel();
        if (diagnosed) {
            self->emitEvent(AgentEvent::Kind::error(AgentError{false, *diagnosed, std::nullopt}));
            RunFinished finished;
            finished.outcome = RunFinished::Outcome::errored;
            self->emitEvent(AgentEvent::Kind::runFinished(finished));
        }
        self->m_approvals->cancelOutstanding(quietEnd ? QStringLiteral("Run interrupted") : QStringLiteral("Run failed"));
        // An agent left running after its run failed would go on editing the worktree.
        if (const std::shared_ptr<ProcessHandle> handle = resources.handle) {
            handle->closeStdin();
            co_await handle->terminate(kTerminateGrace);
        }
        self->teardownRun();
        if (quietEnd || diagnosed)
            continuation.finish();
        else
            continuation.finish(failure);
        resources.releaseFiles();
        co_return;
    }

    // The output ended: wait for the exit.
    resources.stopWatchdog();
    const std::shared_ptr<ProcessHandle> handle = resources.handle;
    const qint32 status = co_await handle->wait();

    // After the exit: take what standard error still holds, then stop reading it.
    if (!resources.stderrDone.isSet()) {
        handle->forceCloseStreams();
        auto drain = withTimeout(resources.stderrDone, kStderrDrain);
        const std::optional<bool> drained = co_await drain;
        (void)drained;
    }
    resources.stderrCancelled.cancel();
    if (resources.capture)
        resources.capture->close();

    if (!self->m_run.sawRunFinished) {
        const bool ownEnd = self->m_run.interruptRequested || self->m_terminating || self->m_run.spawnStalled;
        const bool endedWithoutResult = status == 0 && !ownEnd && !self->m_run.sawResult;
        if (endedWithoutResult) {
            // The tool ended on its own without its result line: that is no success.
            const QString tail = resources.stderrTail->joined();
            QString message = QStringLiteral("%1 ended without a result").arg(kToolName);
            if (!tail.isEmpty())
                message += QStringLiteral(": ") + tail;
            self->emitEvent(AgentEvent::Kind::error(AgentError{false, message, std::nullopt}));
        }
        if (status != 0 && !ownEnd) {
            const QString tail = resources.stderrTail->joined();
            QString message;
            if (BackendDiagnostics::isSIGKILL(status) && self->m_activeContainerName && self->m_containerManager) {
                const ContainerKillDiagnosis diagnosis =
                    co_await self->m_containerManager->diagnoseContainerKill(*self->m_activeContainerName);
                message = BackendDiagnostics::containerKillMessage(kToolName, diagnosis, tail);
            } else {
                message = BackendDiagnostics::abnormalExitMessage(kToolName, status, tail, run.container.has_value());
            }
            self->emitEvent(AgentEvent::Kind::error(AgentError{false, message, std::nullopt}));
        }
        RunFinished finished;
        if (self->m_run.spawnStalled)
            finished.outcome = RunFinished::Outcome::errored;
        else if (self->m_run.interruptRequested)
            finished.outcome = RunFinished::Outcome::interrupted;
        else if (self->m_terminating || (status == 0 && !endedWithoutResult))
            finished.outcome = RunFinished::Outcome::completed;
        else
            finished.outcome = RunFinished::Outcome::errored;
        self->emitEvent(AgentEvent::Kind::runFinished(finished));
    }

    // Release what the run held: parked approvals, the server's handlers, the stream, the files.
    self->m_approvals->cancelOutstanding(QStringLiteral("Run ended"));
    self->teardownRun();
    continuation.finish();
    resources.releaseFiles();
}

QCoro::Task<std::optional<QString>> ClaudeCodeBackend::diagnoseFailedStart(const RunSpec &run, RunResources &resources,
                                                                          std::exception_ptr failure)
{
    const bool containerized = run.container.has_value();
    const std::shared_ptr<ProcessHandle> handle = resources.handle;
    if (!handle) {
        try {
            std::rethrow_exception(failure);
        } catch (const BackendError &error) {
            if (error.kind() == BackendError::Kind::spawnFailed && !containerized) {
                if (const std::optional<QString> cause = BackendDiagnostics::missingToolCause(kToolName, error.text()))
                    co_return *cause + QStringLiteral(".\n") + error.userText();
            }
        } catch (...) {
        }
        co_return std::nullopt;
    }
    auto exiting = handle->waitForExit(kFailedStartExitWait);
    if (!co_await exiting)
        co_return std::nullopt;
    const qint32 status = co_await handle->wait();
    if (status == 0)
        co_return std::nullopt;
    if (!resources.stderrDone.isSet()) {
        handle->forceCloseStreams();
        auto drain = withTimeout(resources.stderrDone, kStderrDrain);
        const std::optional<bool> drained = co_await drain;
        (void)drained;
    }
    const QString tail = resources.stderrTail ? resources.stderrTail->joined() : QString();
    co_return BackendDiagnostics::abnormalExitMessage(kToolName, status, tail, containerized);
}

QCoro::Task<void> ClaudeCodeBackend::prepareAndStream(const RunSpec &run, const QStringList &resumeArgs,
                                                      RunResources &resources)
{
    // The approval server: the shared one of a Control container, else our own.
    // A chat with a guest user of its own has a server of its own behind its own socket.
    std::shared_ptr<MCPApprovalServer> server = m_approvalServer;
    if (run.container && m_approvalServerRegistry && kSharedControlContainerNames.contains(run.container->name())) {
        const std::optional<qint64> user = run.container->runAsUID();
        server = user && GuestUsers::isAgentUser(*user) ? m_approvalServerRegistry->agentServer(run.container->name(), *user)
                                                        : m_approvalServerRegistry->server(run.container->name());
    }
    m_runServer = server;

    // The container. Its agents reach the server only through the socket folder: its network
    // cannot reach this computer, and no port is opened beyond loopback.
    QString endpointHost = QStringLiteral("127.0.0.1");
    if (run.container) {
        // Never on this machine instead: it would run unconfined, and a Control chat approves
        // its own tool calls.
        if (!m_containerManager)
            throw ContainerError::unavailable(NoContainerEngine::reason());
        if (!run.container->controlSocketHostPath())
            throw BackendError::spawnFailed(
                QStringLiteral("container %1 has no control socket (control endpoint unreachable)")
                    .arg(run.container->name()));
        const RunningContainer container = co_await m_containerManager->ensureRunning(*run.container);
        m_activeContainerName = container.name;
    }

    // A fresh token for this run's handlers.
    const QString token = generateUUIDString();
    m_serverToken = token;

    // The listener: the container's control socket, else a loopback port.
    quint16 endpointPort = 0;
    if (run.container && run.container->controlSocketHostPath()) {
        const QString path = *run.container->controlSocketHostPath();
        server->startUnixSocket(path);
        if (!server->isUnixSocketListening(path))
            throw BackendError::spawnFailed(QStringLiteral("approval control socket %1 is not listening (control endpoint unreachable)").arg(path));
        endpointHost = QStringLiteral("127.0.0.1");
        endpointPort = ContainerSpec::kControlBridgePort;
    } else {
        endpointPort = server->start(QStringLiteral("127.0.0.1"));
        if (endpointPort == 0)
            throw BackendError::spawnFailed(QStringLiteral("approval server did not bind a port (control endpoint unreachable)"));
    }

    // The handlers for this token.
    registerHandlers(*server, token, run);

    // Command line, environment and launch; a run on this machine gets the GitHub credentials
    // in force as it starts.
    GitHubCredentialConfig gitHub;
    if (m_gitHubCredentials && !(run.container && m_activeContainerName)) {
        auto reading = m_gitHubCredentials->current();
        gitHub = co_await reading;
    }
    const LaunchPlan plan = planLaunch(run, resumeArgs, endpointHost, endpointPort, gitHub, resources);
    const std::shared_ptr<ProcessHandle> launched = co_await launch(run, plan);
    const std::shared_ptr<ProcessHandle> handle = launched;

    // The process is up. Its standard error is read before the prompt is written: a tool that
    // could not start says why there, and the write to it then fails.
    m_handle = handle;
    resources.handle = handle;
    handle->closeStreamsAfterExit(kExitStreamGrace);
    resources.stderrTail = std::make_shared<StderrTail>();
    {
        const std::weak_ptr<ClaudeCodeBackend> weak = weak_from_this();
        const std::shared_ptr<StderrTail> tail = resources.stderrTail;
        readStandardError(handle,
                          [weak, tail](QString text) {
                              tail->append(text);
                              if (text.contains(QLatin1String("Background tasks still running"))
                                  && text.contains(QLatin1String("terminating"))) {
                                  if (const auto self = weak.lock())
                                      self->noteBackgroundWaitCutoff();
                              }
                              if (qEnvironmentVariableIsSet("KELVANE_DEBUG_STDERR")) {
                                  const QByteArray out = QByteArrayLiteral("claude-stderr: ") + text.toUtf8() + '\n';
                                  std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
                                  std::fflush(stderr);
                              }
                          },
                          resources.stderrCancelled, resources.stderrDone);
    }
    if (!run.prompt.parts.empty())
        handle->writeLine(claudeUserMessageLine(run.prompt));
    if (m_configuration.closeStdinAfterPrompt)
        handle->closeStdin();
    // An interrupt that came while the run was launching (a container that was starting) found
    // no process to stop: stop it now, before it works through its turn.
    if (m_run.interruptRequested)
        handle->interruptThenKill(kInterruptGrace);
    if (m_configuration.captureDirectory) {
        const QString directory = *m_configuration.captureDirectory;
        if (!QDir().mkpath(directory))
            throw BackendError::spawnFailed(directory + QStringLiteral(": the capture folder cannot be created"));
        resources.capture = std::make_unique<CaptureFile>(directory + QStringLiteral("/native.ndjson"));
    }
    if (run.container) {
        const std::weak_ptr<ClaudeCodeBackend> weak = weak_from_this();
        [](std::weak_ptr<ClaudeCodeBackend> weak, std::chrono::milliseconds delay, CancellationToken cancelled,
           std::shared_ptr<StderrTail> tail) -> QCoro::Task<void> {
            co_await sleepFor(delay);
            if (cancelled.isCancelled())
                co_return;
            const auto self = weak.lock();
            if (!self)
                co_return;
            co_await self->reportStalledSpawnIfSilent(tail);
        }(weak, m_configuration.stalledStartDelay, resources.watchdogCancelled, resources.stderrTail);
    }
    ClaudeStreamDecoder decoder;

    // The output, one line at a time.
    ProcessHandle::LineStream &lines = handle->stdoutLines();
    while (true) {
        const std::optional<QByteArray> line = co_await lines.next();
        if (!line)
            break;
        if (!m_run.sawFirstOutput) {
            m_run.sawFirstOutput = true;
            resources.stopWatchdog();
        }
        if (resources.capture)
            resources.capture->append(*line);
        for (ClaudeStreamDecoder::Decoded &decoded : decoder.decode(*line)) {
            AgentEvent::Kind kind = decoded.kind;
            if (const auto *started = kind.as<SessionStarted>(); started && kind.is(AgentEvent::Kind::Case::sessionStarted))
                m_backendSessionID = started->backendSessionID;
            if (kind.is(AgentEvent::Kind::Case::turnCompleted))
                m_run.sawResult = true;
            if (const auto *finished = kind.as<RunFinished>()) {
                m_run.sawRunFinished = true;
                m_run.sawResult = true;
                if (m_run.interruptRequested && finished->outcome == RunFinished::Outcome::errored) {
                    RunFinished interrupted = *finished;
                    interrupted.outcome = RunFinished::Outcome::interrupted;
                    kind = AgentEvent::Kind::runFinished(interrupted);
                }
            }
            emitEvent(kind, decoded.nativeType);
        }
    }
}

void ClaudeCodeBackend::registerHandlers(MCPApprovalServer &server, const QString &token, const RunSpec &run)
{
    const std::weak_ptr<ClaudeCodeBackend> weak = weak_from_this();
    server.registerApproval(token, [weak](MCPApprovalServer::ApprovalCall call) {
        return [](std::weak_ptr<ClaudeCodeBackend> weak, MCPApprovalServer::ApprovalCall call) -> QCoro::Task<Reply> {
            const auto self = weak.lock();
            if (!self)
                co_return Reply::deny(QStringLiteral("Session terminated"));
            const Reply reply = co_await self->handleApprovalCall(std::move(call));
            co_return reply;
        }(weak, std::move(call));
    });

    if (m_conflictCoordinator) {
        server.registerConflict(token, [coordinator = m_conflictCoordinator, sessionID = run.sessionID.rawValue()](
                                           MCPApprovalServer::ConflictCall call) {
            return [](std::shared_ptr<ConflictCoordinator> coordinator, QString sessionID,
                      MCPApprovalServer::ConflictCall call) -> QCoro::Task<MCPApprovalServer::ConflictReply> {
                const ArbitrationOutcome outcome =
                    co_await coordinator->arbitrate(std::move(sessionID), std::move(call.task), std::move(call.files));
                co_return MCPApprovalServer::ConflictReply{outcome.resolution};
            }(coordinator, sessionID, std::move(call));
        });
    }

    if (run.allowHostExec) {
        const QString workdir = run.container ? run.container->workdir() : run.worktree;
        server.registerHostExec(token, [weak, workdir](MCPApprovalServer::HostExecCall call) {
            return [](std::weak_ptr<ClaudeCodeBackend> weak, MCPApprovalServer::HostExecCall call,
                      QString workdir) -> QCoro::Task<MCPApprovalServer::HostExecReply> {
                const auto self = weak.lock();
                if (!self)
                    co_return MCPApprovalServer::HostExecReply::denied(QStringLiteral("Session terminated"));
                const MCPApprovalServer::HostExecReply reply = co_await self->handleHostExecCall(std::move(call), workdir);
                co_return reply;
            }(weak, std::move(call), workdir);
        });
    }

    if (run.container && run.container->installGitInterceptor()) {
        // Each report is handed on in a task of its own, after the request has been answered.
        const auto forward = [weak](std::function<QCoro::Task<void>(ConflictCoordinator &, const QString &)> observe) {
            QTimer::singleShot(0, QCoreApplication::instance(), [weak, observe = std::move(observe)] {
                [](std::weak_ptr<ClaudeCodeBackend> weak,
                   std::function<QCoro::Task<void>(ConflictCoordinator &, const QString &)> observe) -> QCoro::Task<void> {
                    const auto self = weak.lock();
                    if (!self || !self->m_sessionID || !self->m_conflictCoordinator)
                        co_return;
                    const std::shared_ptr<ConflictCoordinator> coordinator = self->m_conflictCoordinator;
                    const QString sessionID = self->m_sessionID->rawValue();
                    co_await observe(*coordinator, sessionID);
                }(weak, observe);
            });
        };
        server.registerGitReport(token, [forward](const MCPApprovalServer::GitReportCall &report) {
            forward([report](ConflictCoordinator &c, const QString &sessionID) {
                return c.observeGitOp(sessionID, report.argv, report.exitCode);
            });
        });
        server.registerGhReport(token, [forward](const MCPApprovalServer::GhReportCall &report) {
            forward([report](ConflictCoordinator &c, const QString &sessionID) {
                return c.observeGhOp(sessionID, report.argv, report.exitCode);
            });
        });
        server.registerCommandReport(token, [forward](const MCPApprovalServer::CommandReportCall &report) {
            forward([report](ConflictCoordinator &c, const QString &sessionID) {
                return c.observeCommand(sessionID, report);
            });
        });
    }
}

ClaudeCodeBackend::LaunchPlan ClaudeCodeBackend::planLaunch(const RunSpec &run, const QStringList &resumeArgs,
                                                           const QString &endpointHost, quint16 endpointPort,
                                                           const GitHubCredentialConfig &gitHub, RunResources &resources)
{
    LaunchPlan plan;
    plan.inContainer = run.container && m_activeContainerName;

    // The configuration carries the bearer token: it goes into a file only we can read (the
    // command line is visible to every local user) and the tool is given the path. In a sandbox
    // it is a file of the container's run files, which the guest reads and cannot write: in the
    // agent home a guest could swap it, or its folder for a link whose target the run's end
    // would empty.
    const QByteArray config = MCPApprovalServer::mcpConfigJSON(endpointHost, endpointPort, *m_serverToken).toUtf8();
    const QString runName = QStringLiteral("claude-run-") + generateUUIDString();
    QString configPath;
    if (plan.inContainer) {
        const QString folder = run.container->runFilesHost();
        if (folder.isEmpty())
            throw BackendError::spawnFailed(QStringLiteral("the sandbox has no folder for the MCP configuration"));
        const QString file = FilePaths::appendingComponent(folder, runName + QStringLiteral(".json"));
        resources.privateFiles = file;
        writePrivateFile(file, config);
        // Readable by the chat's guest user alone: the other chats of a shared container see
        // the same folder.
        if (run.container->runAsUID() && GuestUsers::isAgentUser(*run.container->runAsUID())) {
            const auto user = uid_t(*run.container->runAsUID());
            const auto group = gid_t(run.container->runAsGID().value_or(*run.container->runAsUID()));
            if (::lchown(QFile::encodeName(file).constData(), user, group) != 0)
                throw BackendError::spawnFailed(file + QStringLiteral(": ") + ErrorText::ofErrno(errno));
        }
        configPath = ContainerSpec::kRunFilesGuestPath.toString() + QLatin1Char('/') + runName + QStringLiteral(".json");
    } else {
        const Result<QString> socketFolder = SupportPaths::socketDirectory();
        if (!socketFolder)
            throw BackendError::spawnFailed(QStringLiteral("no private folder for the MCP configuration: ")
                                            + socketFolder.error());
        const QString folder = *socketFolder + QLatin1Char('/') + runName;
        const Result<> made = SupportPaths::ensurePrivateDirectory(folder);
        if (!made)
            throw BackendError::spawnFailed(folder + QStringLiteral(": ") + made.error());
        resources.privateFiles = folder;
        configPath = folder + QStringLiteral("/mcp-config.json");
        writePrivateFile(configPath, config);
    }

    const ClaudeLaunch::Inputs inputs{m_configuration, run, bool(m_conflictCoordinator), configPath, resumeArgs};
    plan.arguments = ClaudeLaunch::arguments(inputs);

    if (plan.inContainer) {
        Environment hooks;
        if (run.container->installGitInterceptor()) {
            const bool tracing = ContainerServiceSettings::commandTracingEnabled(settings());
            hooks = CommandTracer::hookEnv(endpointHost, endpointPort, *m_serverToken, run.sessionID, tracing);
        }
        plan.environment = ClaudeLaunch::containerEnvironment(run, *run.container, hooks);
        return plan;
    }

    GitHubCredentialProvisioner::HostCredentials credentials;
    if (m_gitHubCredentials)
        credentials = m_gitHubCredentials->provisionHost(gitHub);
    resources.credentialCleanUp = credentials.cleanup;
    plan.environment = ClaudeLaunch::hostEnvironment(run, credentials.env);
    return plan;
}

QCoro::Task<std::shared_ptr<ProcessHandle>> ClaudeCodeBackend::launch(const RunSpec &run, const LaunchPlan &plan)
{
    if (plan.inContainer) {
        const ContainerSpec &container = *run.container;
        // Kept out of the awaited expression: GCC 12 cannot place an initializer list there.
        QStringList argv = plan.arguments;
        argv.prepend(m_configuration.executable);
        const std::shared_ptr<ProcessHandle> handle = co_await m_containerManager->exec(
            *m_activeContainerName, container.workdir(), plan.environment, argv, container.runAsUID(),
            container.runAsGID());
        co_return handle;
    }
    // A group of its own: its tools are stopped with it, and the group ends should we die.
    ProcessSpec spec(m_configuration.executable, plan.arguments, run.worktree, plan.environment, StdinMode::pipe);
    spec.ownProcessGroup = true;
    const std::shared_ptr<ProcessHandle> handle = co_await m_processHost.launch(std::move(spec));
    co_return handle;
}

qsizetype ClaudeCodeBackend::removeStaleRunFolders()
{
    const Result<QString> socketFolder = SupportPaths::socketDirectory();
    if (!socketFolder)
        return 0;
    qsizetype removed = 0;
    const QDir folder(*socketFolder);
    for (const QString &name : folder.entryList({QStringLiteral("claude-run-*")}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden)) {
        if (TreeRemoval::remove(folder.filePath(name)))
            ++removed;
    }
    // The configurations handed to containers.
    const Result<QString> runFilesRoot = ApprovalServerRegistry::runFilesRoot();
    if (!runFilesRoot)
        return removed;
    const QDir runFiles(*runFilesRoot);
    for (const QString &container : runFiles.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot)) {
        const QDir files(runFiles.filePath(container));
        for (const QString &name : files.entryList({QStringLiteral("claude-run-*")}, QDir::Files | QDir::Hidden)) {
            if (TreeRemoval::remove(files.filePath(name)))
                ++removed;
        }
    }
    return removed;
}

void ClaudeCodeBackend::teardownRun()
{
    if (m_serverToken) {
        (m_runServer ? m_runServer : m_approvalServer)->unregister(*m_serverToken);
        m_serverToken.reset();
    }
    m_runServer.reset();
    if (m_activeContainerName) {
        if (m_containerManager)
            m_containerManager->finished(*m_activeContainerName);
        m_activeContainerName.reset();
    }
    m_handle.reset();
}

void ClaudeCodeBackend::emitEvent(AgentEvent::Kind kind, std::optional<QString> nativeType)
{
    ++m_provisionalSeq;
    AgentEvent event(SessionID(sessionText()), m_provisionalSeq, m_configuration.now(), BackendID::claudeCode,
                     std::move(nativeType), std::move(kind));
    if (m_continuation.isValid())
        (void)m_continuation.send(std::move(event));
}

void ClaudeCodeBackend::noteBackgroundWaitCutoff()
{
    if (m_run.reportedBackgroundWaitCutoff)
        return;
    m_run.reportedBackgroundWaitCutoff = true;
    emitEvent(AgentEvent::Kind::error(AgentError{
        true,
        QStringLiteral("A background subagent or task was still running when this turn ended, and Claude stopped "
                       "waiting for it — so its work was not incorporated into this turn. Re-run the turn (or raise "
                       "CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS) to let long-running subagents finish."),
        std::nullopt}));
}

QCoro::Task<void> ClaudeCodeBackend::reportStalledSpawnIfSilent(std::shared_ptr<StderrTail> stderrTail)
{
    const auto self = shared_from_this();
    if (m_run.sawFirstOutput || m_run.sawRunFinished || m_run.interruptRequested || m_terminating || !m_handle)
        co_return;
    m_run.spawnStalled = true;
    const std::shared_ptr<ProcessHandle> handle = m_handle;
    QString message = QStringLiteral("The agent started inside the container but produced no output within ")
                      + QString::number(double(m_configuration.stalledStartDelay.count()) / 1000.0)
                      + QStringLiteral("s. It reached the approval server, so it is running, but its output never "
                                       "streamed back — the container's stdio transport stalled. This is usually "
                                       "transient; run the turn again.");
    const QString tail = stderrTail->joined();
    if (!tail.isEmpty())
        message += QStringLiteral("\n\nLast container stderr:\n") + tail;
    if (m_activeContainerName && m_containerManager) {
        const ContainerKillDiagnosis diagnosis = co_await m_containerManager->diagnoseContainerKill(*m_activeContainerName);
        message += diagnosis.containerRunning
                       ? QStringLiteral("\n\n(The container is still running — this is a stdio relay stall, not an "
                                        "out-of-memory kill.)")
                       : QStringLiteral("\n\n(The container is no longer reachable — it may have stopped or crashed.)");
    }
    emitEvent(AgentEvent::Kind::error(AgentError{true, message, std::nullopt}));
    handle->sendSignal(SIGKILL);
    handle->forceCloseStreams();
}

// ---- Gated tool calls ----

QCoro::Task<Reply> ClaudeCodeBackend::handleApprovalCall(MCPApprovalServer::ApprovalCall call)
{
    const auto self = shared_from_this();

    // Conflict arbitration of the files the call would edit; no approval event for its answers.
    const QStringList paths = RiskClassifier::editedPaths(call.toolName, call.input);
    if (m_conflictCoordinator && !paths.isEmpty()) {
        const ArbitrationOutcome outcome =
            co_await m_conflictCoordinator->arbitrate(sessionText(), QString(), paths, call.toolUseID);
        switch (outcome.resolution) {
        case ConflictResolution::deferred:
            co_return Reply::deny(QStringLiteral("This edit conflicts with another active Kelvane agent and was added to "
                                                 "the to-do list. Stop now and do not edit — tell the user it was deferred."));
        case ConflictResolution::cancelled:
            co_return Reply::deny(QStringLiteral("This edit conflicts with another active Kelvane agent and the user "
                                                 "cancelled it. Stop now and do not edit."));
        case ConflictResolution::noConflict:
        case ConflictResolution::proceed:
            if (outcome.refreshNotice)
                co_return Reply::deny(*outcome.refreshNotice);
            break;
        }
    }

    const Risk risk = RiskClassifier::classify(call.toolName, call.input);
    // A question is always put to the user.
    if (call.toolName != AskUserQuestion::kToolName) {
        if (const std::optional<ApprovalResolved> cached = m_approvals->cachedDecision(call.toolName, call.input))
            co_return ClaudeDecisionMapping::reply(cached->decision, call.input);
        // Without a conflict coordinator an auto-mode run was started in the tool's own auto
        // permission mode; what still arrives here is for the user.
        if (m_conflictCoordinator && m_run.autoApprove && risk != Risk::destructive)
            co_return Reply::allow(call.input);
    }

    const ApprovalRequest request{
        ApprovalID::generate(),
        SessionID(sessionText()),
        call.toolUseID,
        call.toolName,
        call.input,
        RiskClassifier::title(call.toolName, call.input),
        risk,
        std::nullopt,
        m_configuration.now(),
    };
    const ApprovalResolved resolved = co_await askUser(request);
    if (resolved.decision.is<Decision::CancelRun>()) {
        m_run.interruptRequested = true;
        sendInterruptSignal();
    }
    co_return ClaudeDecisionMapping::reply(resolved.decision, call.input);
}

QCoro::Task<ApprovalResolved> ClaudeCodeBackend::askUser(ApprovalRequest request)
{
    emitEvent(AgentEvent::Kind::approvalRequested(request), kNativeToolsCall);
    const ApprovalResolved resolved = co_await m_approvals->waitForDecision(std::move(request));
    emitEvent(AgentEvent::Kind::approvalResolved(resolved));
    co_return resolved;
}

// ---- Host commands ----

QCoro::Task<MCPApprovalServer::HostExecReply> ClaudeCodeBackend::handleHostExecCall(MCPApprovalServer::HostExecCall call,
                                                                                    QString workdir)
{
    const auto self = shared_from_this();
    const MCPApprovalServer::HostExecReply reply = co_await m_hostExec.handleCall(std::move(call), std::move(workdir));
    co_return reply;
}

QCoro::Task<bool> ClaudeCodeBackend::surfaceHostCommandConflict(QString command, QList<HostCommandConflict> conflicts)
{
    const auto self = shared_from_this();
    const bool runAnyway = co_await m_hostExec.surfaceConflict(std::move(command), std::move(conflicts));
    co_return runAnyway;
}

QCoro::Task<MCPApprovalServer::HostExecReply> ClaudeCodeBackend::runOnHost(QString command, QString workdir)
{
    const auto self = shared_from_this();
    const MCPApprovalServer::HostExecReply reply = co_await m_hostExec.run(std::move(command), std::move(workdir));
    co_return reply;
}

void ClaudeCodeBackend::sendInterruptSignal()
{
    if (m_handle)
        m_handle->sendSignal(SIGINT);
}

QString ClaudeCodeBackend::sessionText() const
{
    return m_sessionID ? m_sessionID->rawValue() : kUnknownClaudeSession;
}

SettingsStore &ClaudeCodeBackend::settings() const
{
    return *m_settings;
}

} // namespace kelvane
