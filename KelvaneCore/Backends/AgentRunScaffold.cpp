#include "AgentRunScaffold.h"

#include "Async/WithTimeout.h"
#include "Backends/BackendDiagnostics.h"
#include "Records/ContainerServiceSettings.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/CommandTracer.h"
#include "Sandbox/NoContainerEngine.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>
#include <stdexcept>

namespace kelvane {

namespace {

const QString kUnknownSession = QStringLiteral("unknown");
const QString kLoopbackHost = QStringLiteral("127.0.0.1");

void mergeInto(Environment &target, const Environment &later)
{
    for (auto it = later.cbegin(); it != later.cend(); ++it)
        target.insert(it.key(), it.value());
}

SettingsStore &required(SettingsStore *settings)
{
    if (!settings)
        throw std::invalid_argument("AgentRunScaffold needs a settings store");
    return *settings;
}

} // namespace

// The task that copies the process's standard error into the tail. Cancelling only stops the
// copying; the process's stream is left as it is.
struct AgentRunScaffold::StderrReader
{
    bool cancelled = false;
    AsyncLatch<bool> done;

    static QCoro::Task<void> run(std::shared_ptr<ProcessHandle> handle, std::shared_ptr<StderrReader> reader,
                                 std::shared_ptr<AgentStderrTail> tail, std::optional<QString> echoPrefix)
    {
        ProcessHandle::LineStream &lines = handle->stderrLines();
        while (!reader->cancelled) {
            std::optional<QByteArray> line;
            try {
                line = co_await lines.next();
            } catch (...) {
                break;
            }
            if (!line || reader->cancelled)
                break;
            const QString text = QString::fromUtf8(*line); // invalid sequences become U+FFFD
            tail->append(text);
            if (echoPrefix && qEnvironmentVariableIsSet(kDebugStderrVariable.data())) {
                const QByteArray out = echoPrefix->toUtf8() + *line + '\n';
                std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
                std::fflush(stderr);
            }
        }
        reader->done.set(true);
    }
};

std::shared_ptr<AgentRunScaffold> AgentRunScaffold::create(Profile profile, AgentRunServices services)
{
    return std::make_shared<AgentRunScaffold>(Token{}, std::move(profile), std::move(services));
}

AgentRunScaffold::AgentRunScaffold(Token, Profile profile, AgentRunServices services)
    : m_profile(std::move(profile))
    , m_approvals(services.approvals ? std::move(services.approvals) : std::make_shared<ApprovalCoordinator>())
    , m_containerManager(std::move(services.containerManager))
    , m_conflictCoordinator(std::move(services.conflictCoordinator))
    , m_approvalServerRegistry(std::move(services.approvalServerRegistry))
    , m_gitHubCredentials(std::move(services.gitHubCredentials))
    , m_settings(required(services.settings))
{
}

AgentRunScaffold::~AgentRunScaffold()
{
    // A backend released mid-run must not leave its handlers or its container hold behind.
    if (m_interceptorToken && m_interceptorServer)
        m_interceptorServer->unregister(*m_interceptorToken);
    if (m_activeContainerName && m_containerManager)
        m_containerManager->finished(*m_activeContainerName);
    if (m_cleanUp)
        m_cleanUp();
}

// ---- Stream and events ----

void AgentRunScaffold::beginRun(const RunSpec &run, EventSender continuation, std::function<void()> onConsumerGone)
{
    m_continuation = continuation;
    m_sessionID = run.sessionID;
    sawRunFinished = false;
    interruptRequested = false;
    m_stderrTail = std::make_shared<AgentStderrTail>();
    m_stderrReader.reset();
    if (onConsumerGone) {
        continuation.setOnTermination([hook = std::move(onConsumerGone)](ChannelTermination why) {
            if (why == ChannelTermination::ConsumerGone)
                hook();
        });
    }
}

void AgentRunScaffold::emitEvent(AgentEvent::Kind kind, std::optional<QString> nativeType)
{
    if (kind.is(AgentEvent::Kind::Case::runFinished)) {
        if (sawRunFinished)
            return;
        sawRunFinished = true;
    }
    ++m_provisionalSeq;
    if (!m_continuation.isValid())
        return;
    AgentEvent event(sessionOrUnknown(), m_provisionalSeq, m_profile.now(), m_profile.backend, std::move(nativeType),
                     std::move(kind));
    (void)m_continuation.send(std::move(event));
}

void AgentRunScaffold::emitRunFinished(RunFinished::Outcome outcome)
{
    RunFinished finished;
    finished.outcome = outcome;
    emitEvent(AgentEvent::Kind::runFinished(finished));
}

void AgentRunScaffold::emitError(const QString &message)
{
    emitEvent(AgentEvent::Kind::error(AgentError{false, message, std::nullopt}));
}

void AgentRunScaffold::finishStream(std::exception_ptr error)
{
    if (error)
        m_continuation.finish(std::move(error));
    else
        m_continuation.finish();
}

SessionID AgentRunScaffold::sessionOrUnknown() const
{
    return m_sessionID ? *m_sessionID : SessionID(kUnknownSession);
}

// ---- Launch ----

bool AgentRunScaffold::runsInContainer(const RunSpec &run) const
{
    return run.container.has_value();
}

Environment AgentRunScaffold::hostEnvironment(const RunSpec &run, Environment credentials)
{
    credentials.remove(QStringLiteral("GH_CONFIG_DIR"));
    Environment env = run.extraEnv;
    mergeInto(env, credentials);
    return env;
}

Environment AgentRunScaffold::containerEnvironment(const RunSpec &run, const ContainerSpec &container,
                                                   const Environment &hooks)
{
    Environment env = container.env();
    mergeInto(env, run.extraEnv);
    mergeInto(env, hooks);
    return env;
}

QCoro::Task<std::shared_ptr<ProcessHandle>> AgentRunScaffold::launch(const RunSpec &run, QStringList arguments)
{
    const auto self = shared_from_this();
    std::shared_ptr<ProcessHandle> handle;
    if (runsInContainer(run)) {
        const ContainerSpec container = *run.container;
        // Never on this machine instead: it would run unconfined, and a Control chat approves
        // its own tool calls.
        if (!m_containerManager)
            throw ContainerError::unavailable(NoContainerEngine::reason());
        // The session controller put the GitHub environment into the run spec already.
        auto ensuring = m_containerManager->ensureRunning(container);
        const RunningContainer running = co_await ensuring;
        m_activeContainerName = running.name;
        Environment hooks;
        if (container.installGitInterceptor() && container.controlSocketHostPath() && m_conflictCoordinator
            && m_approvalServerRegistry)
            installInterceptor(run, container, hooks);
        const Environment environment = containerEnvironment(run, container, hooks);
        QStringList argv = arguments;
        argv.prepend(m_profile.executable);
        const QString name = *m_activeContainerName;
        const QString workdir = container.workdir();
        const std::optional<qint64> uid = container.runAsUID();
        const std::optional<qint64> gid = container.runAsGID();
        // Named first: GCC 12 may destroy the argument copies twice inside the await.
        auto executing = m_containerManager->exec(name, workdir, environment, argv, uid, gid);
        handle = co_await executing;
        if (m_profile.closeStdinInContainer)
            handle->closeStdin();
    } else {
        GitHubCredentialProvisioner::HostCredentials credentials;
        if (m_gitHubCredentials) {
            // The credentials in force as the run starts.
            auto reading = m_gitHubCredentials->current();
            const GitHubCredentialConfig config = co_await reading;
            credentials = m_gitHubCredentials->provisionHost(config);
        }
        m_cleanUp = credentials.cleanup;
        ProcessSpec spec(m_profile.executable, arguments, run.worktree, hostEnvironment(run, credentials.env),
                         m_profile.hostStdin);
        spec.ownProcessGroup = m_profile.ownProcessGroup;
        auto launching = m_processHost.launch(spec);
        handle = co_await launching;
    }
    m_handle = handle;
    handle->closeStreamsAfterExit(kExitStreamGrace);
    // An interrupt that came while the container started or the process spawned found nothing
    // to stop: stop the agent now, before it works through its turn.
    if (interruptRequested)
        handle->interruptThenKill(kInterruptGrace);
    m_stderrReader = std::make_shared<StderrReader>();
    StderrReader::run(handle, m_stderrReader, m_stderrTail, m_profile.stderrEchoPrefix);
    co_return handle;
}

void AgentRunScaffold::installInterceptor(const RunSpec &run, const ContainerSpec &container, Environment &environment)
{
    // The logical name: every run in a shared container registers on that container's server.
    // A chat with a guest user of its own reports to its own server, behind its own socket.
    const std::optional<qint64> user = container.runAsUID();
    const std::shared_ptr<MCPApprovalServer> server =
        user && GuestUsers::isAgentUser(*user) ? m_approvalServerRegistry->agentServer(container.name(), *user)
                                               : m_approvalServerRegistry->server(container.name());
    const QString socketPath = *container.controlSocketHostPath();
    server->startUnixSocket(socketPath);
    const QString token = generateUUIDString();
    m_interceptorServer = server;
    m_interceptorToken = token;

    // Reports are handed on after the request has been answered, with the chat of the run in
    // progress then; the session id inside a report is not trusted.
    const std::weak_ptr<AgentRunScaffold> weak = weak_from_this();
    using Observe = std::function<QCoro::Task<void>(ConflictCoordinator &, const QString &)>;
    const auto forward = [weak](Observe observe) {
        QTimer::singleShot(0, QCoreApplication::instance(), [weak, observe = std::move(observe)] {
            [](std::weak_ptr<AgentRunScaffold> weak, Observe observe) -> QCoro::Task<void> {
                const auto self = weak.lock();
                if (!self || !self->m_sessionID || !self->m_conflictCoordinator)
                    co_return;
                const std::shared_ptr<ConflictCoordinator> coordinator = self->m_conflictCoordinator;
                const QString sessionID = self->m_sessionID->rawValue();
                co_await observe(*coordinator, sessionID);
            }(weak, observe);
        });
    };
    server->registerGitReport(token, [forward](const MCPApprovalServer::GitReportCall &report) {
        forward([report](ConflictCoordinator &c, const QString &sessionID) {
            return c.observeGitOp(sessionID, report.argv, report.exitCode);
        });
    });
    server->registerGhReport(token, [forward](const MCPApprovalServer::GhReportCall &report) {
        forward([report](ConflictCoordinator &c, const QString &sessionID) {
            return c.observeGhOp(sessionID, report.argv, report.exitCode);
        });
    });
    server->registerCommandReport(token, [forward](const MCPApprovalServer::CommandReportCall &report) {
        forward(
            [report](ConflictCoordinator &c, const QString &sessionID) { return c.observeCommand(sessionID, report); });
    });

    const bool tracing = ContainerServiceSettings::commandTracingEnabled(m_settings);
    mergeInto(environment, CommandTracer::hookEnv(kLoopbackHost, ContainerSpec::kControlBridgePort, token,
                                                       run.sessionID, tracing));
}

// ---- The end ----

QCoro::Task<void> AgentRunScaffold::drainStderr(std::chrono::nanoseconds limit)
{
    const std::shared_ptr<StderrReader> reader = m_stderrReader;
    if (!reader)
        co_return;
    auto drained = withTimeout(reader->done, limit);
    const std::optional<bool> seen = co_await drained;
    (void)seen;
    reader->cancelled = true;
}

void AgentRunScaffold::cancelStderrReader()
{
    if (m_stderrReader)
        m_stderrReader->cancelled = true;
}

void AgentRunScaffold::runCleanUp()
{
    if (auto cleanUp = std::exchange(m_cleanUp, nullptr))
        cleanUp();
}

QCoro::Task<void> AgentRunScaffold::teardown(bool stopProcess)
{
    const auto self = shared_from_this();
    if (stopProcess) {
        if (const std::shared_ptr<ProcessHandle> handle = std::exchange(m_handle, nullptr)) {
            handle->closeStdin();
            co_await handle->terminate(kTerminateGrace);
        }
    }
    if (const std::optional<QString> token = std::exchange(m_interceptorToken, std::nullopt)) {
        if (m_interceptorServer)
            m_interceptorServer->unregister(*token);
    }
    m_interceptorServer.reset();
    if (const std::optional<QString> name = std::exchange(m_activeContainerName, std::nullopt)) {
        if (m_containerManager)
            m_containerManager->finished(*name);
    }
}

QCoro::Task<QString> AgentRunScaffold::exitMessage(QString label, qint32 status, QString tail)
{
    const auto self = shared_from_this();
    if ((status == 137 || status == -9) && m_activeContainerName && m_containerManager) {
        const ContainerKillDiagnosis diagnosis = co_await m_containerManager->diagnoseContainerKill(*m_activeContainerName);
        if (diagnosis.stopReason)
            co_return label + QStringLiteral(" was killed (SIGKILL, status 137) — ") + *diagnosis.stopReason
                + BackendDiagnostics::stderrSuffix(tail, QStringLiteral(" — "), QString());
    }
    co_return exitStatusMessage(label, status, tail, m_activeContainerName.has_value());
}

QCoro::Task<std::optional<QString>> AgentRunScaffold::missingToolAfterFailedStart(QString label, bool containerized,
                                                                                  std::chrono::milliseconds wait)
{
    const std::shared_ptr<ProcessHandle> handle = m_handle;
    if (!handle)
        co_return std::nullopt;
    auto exiting = handle->waitForExit(wait);
    if (!co_await exiting)
        co_return std::nullopt;
    auto waiting = handle->wait();
    const qint32 status = co_await waiting;
    auto draining = drainStderr(kStderrDrain);
    co_await draining;
    const QString tail = m_stderrTail ? m_stderrTail->joined() : QString();
    if (!BackendDiagnostics::missingToolCause(label.section(u' ', 0, 0), status, tail, containerized))
        co_return std::nullopt;
    co_return exitStatusMessage(label, status, tail, containerized);
}

QString AgentRunScaffold::exitStatusMessage(const QString &label, qint32 status, const QString &tail,
                                            bool containerized)
{
    const QString suffix = BackendDiagnostics::stderrSuffix(tail, QStringLiteral(": "), QString());
    if (status == 137 || status == -9) {
        return label + QStringLiteral(" was killed (SIGKILL, status 137)") + QStringLiteral(" — possibly out of memory")
               + (suffix.isEmpty() ? QStringLiteral(".") : suffix);
    }
    const QString exited = label + QStringLiteral(" exited with status ") + QString::number(status) + suffix;
    const QString tool = label.section(u' ', 0, 0);
    if (const std::optional<QString> cause = BackendDiagnostics::missingToolCause(tool, status, tail, containerized))
        return *cause + QStringLiteral(".\n") + exited;
    return exited;
}

} // namespace kelvane
