#include "CodexExecBackend.h"

#include "Backends/Codex/CodexExecDecoder.h"

namespace kelvane {

namespace {

AgentRunScaffold::Profile profileFor(const CodexExecBackend::Configuration &configuration)
{
    AgentRunScaffold::Profile profile;
    profile.backend = BackendID::codexExec;
    profile.executable = configuration.executable;
    profile.now = configuration.now;
    profile.stderrEchoPrefix = std::nullopt; // never echoed
    profile.hostStdin = StdinMode::closed;
    profile.closeStdinInContainer = true;
    return profile;
}

} // namespace

std::shared_ptr<CodexExecBackend> CodexExecBackend::create(Configuration configuration, AgentRunServices services)
{
    return std::make_shared<CodexExecBackend>(Token{}, std::move(configuration), std::move(services));
}

CodexExecBackend::CodexExecBackend(Token, Configuration configuration, AgentRunServices services)
    : m_configuration(std::move(configuration))
    , m_run(AgentRunScaffold::create(profileFor(m_configuration), std::move(services)))
{
}

CodexExecBackend::~CodexExecBackend() = default;

BackendCapabilities CodexExecBackend::codexExecCapabilities()
{
    BackendCapabilities c;
    c.interactiveApprovals = false;
    c.canModifyToolInput = false;
    c.partialMessageStreaming = false;
    c.emitsThinking = true;
    c.emitsFileChangeEvents = true;
    c.nativeResume = true;
    c.sandboxModes = {SandboxMode::readOnly, SandboxMode::workspaceWrite, SandboxMode::fullAccess};
    c.followUpWhileRunning = false;
    return c;
}

QStringList CodexExecBackend::arguments(const RunSpec &run, const std::optional<QString> &resumeSessionID,
                                        SandboxMode sandbox)
{
    // "-a never" before "exec" is accepted and ignored: the thread would record "on-request"
    // and the model would be told it may ask.
    QStringList args{QStringLiteral("-c"),
                     QStringLiteral("approval_policy=\"never\""),
                     QStringLiteral("exec"),
                     QStringLiteral("--json"),
                     QStringLiteral("--sandbox"),
                     toRawValue(sandbox),
                     QStringLiteral("--skip-git-repo-check"),
                     QStringLiteral("-C"),
                     run.worktree};
    if (run.model)
        args << QStringLiteral("-m") << *run.model;
    if (resumeSessionID)
        args << QStringLiteral("resume") << *resumeSessionID;
    QString prompt = run.prompt.plainText().value_or(QString());
    // "-" means "read the prompt from standard input" even after "--"; with a line feed it is
    // the text it was meant to be.
    if (prompt == QLatin1String("-"))
        prompt += QLatin1Char('\n');
    if (!prompt.isEmpty())
        args << QStringLiteral("--") << prompt;
    return args;
}

AgentEventStream CodexExecBackend::start(const RunSpec &spec)
{
    return makeStream(spec, std::nullopt);
}

AgentEventStream CodexExecBackend::resume(const ResumeSpec &spec)
{
    // A backend made after a relaunch has not seen the session's earlier turns: their usage,
    // as the chat recorded it, is where the tool's running total stood.
    if (spec.sessionUsage && !m_usageBySession.contains(spec.backendSessionID))
        m_usageBySession.insert(spec.backendSessionID, *spec.sessionUsage);
    RunSpec run;
    run.sessionID = spec.sessionID;
    run.worktree = spec.worktree;
    run.model = spec.model;
    run.effort = spec.effort;
    run.container = spec.container;
    run.prompt = spec.prompt.value_or(AgentInput());
    run.sandbox = spec.sandbox;
    return makeStream(std::move(run), spec.backendSessionID);
}

AgentEventStream CodexExecBackend::makeStream(RunSpec run, std::optional<QString> resumeSessionID)
{
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    runLoop(shared_from_this(), std::move(run), std::move(resumeSessionID), sender);
    return std::move(receiver);
}

QCoro::Task<void> CodexExecBackend::send(AgentInput)
{
    throw BackendError::unsupported(QStringLiteral("codex exec is single-shot; follow-ups resume a new run"));
    co_return;
}

QCoro::Task<void> CodexExecBackend::respond(ApprovalID, Decision)
{
    throw BackendError::unsupported(QStringLiteral("codex exec has no interactive approvals (fail-closed)"));
    co_return;
}

QCoro::Task<void> CodexExecBackend::interrupt()
{
    m_run->interruptRequested = true;
    if (const std::shared_ptr<ProcessHandle> handle = m_run->handle())
        handle->interruptThenKill(AgentRunScaffold::kInterruptGrace);
    co_return;
}

QCoro::Task<void> CodexExecBackend::shutdown()
{
    const auto self = shared_from_this();
    m_run->terminating = true;
    if (const std::shared_ptr<ProcessHandle> handle = m_run->handle()) {
        handle->closeStdin();
        co_await handle->terminate(AgentRunScaffold::kTerminateGrace);
        m_run->clearHandle();
    }
}

void CodexExecBackend::emitDecoded(std::optional<QString> nativeType, AgentEvent::Kind kind)
{
    if (const auto *started = kind.as<SessionStarted>())
        m_run->backendSessionID = started->backendSessionID;
    if (const auto *usage = kind.as<Usage>(); usage && m_run->backendSessionID) {
        const QString session = *m_run->backendSessionID;
        const std::optional<Usage> before =
            m_usageBySession.contains(session) ? std::optional<Usage>(m_usageBySession.value(session)) : std::nullopt;
        const Usage share = CodexExecDecoder::turnShare(*usage, before);
        m_usageBySession.insert(session, *usage);
        kind = AgentEvent::Kind::usage(share);
    }
    m_run->emitEvent(std::move(kind), std::move(nativeType));
}

QCoro::Task<void> CodexExecBackend::runLoop(std::shared_ptr<CodexExecBackend> self, RunSpec run,
                                            std::optional<QString> resumeSessionID, EventSender continuation)
{
    AgentRunScaffold &s = *self->m_run;
    const std::weak_ptr<CodexExecBackend> weak = self;
    // A consumer that stops listening ends the run: the process is stopped, its output ends.
    s.beginRun(run, continuation, [weak] {
        const auto backend = weak.lock();
        if (!backend)
            return;
        if (const std::shared_ptr<ProcessHandle> handle = backend->m_run->handle()) {
            auto stopping = handle->terminate(AgentRunScaffold::kTerminateGrace);
            (void)stopping;
        }
    });

    // A follow-up runs in the mode its session was started in; only an unknown session falls
    // back to the tool's usual mode.
    SandboxMode sandbox = SandboxMode::workspaceWrite;
    if (run.sandbox)
        sandbox = *run.sandbox;
    else if (resumeSessionID && self->m_sandboxBySession.contains(*resumeSessionID))
        sandbox = self->m_sandboxBySession.value(*resumeSessionID);

    std::exception_ptr failure;
    std::shared_ptr<ProcessHandle> handle;
    try {
        const QStringList args = arguments(run, resumeSessionID, sandbox);
        auto launching = s.launch(run, args);
        handle = co_await launching;
        CodexExecDecoder decoder;
        ProcessHandle::LineStream &lines = handle->stdoutLines();
        while (true) {
            const std::optional<QByteArray> line = co_await lines.next();
            if (!line)
                break;
            for (CodexExecDecoder::Decoded &decoded : decoder.decode(*line)) {
                const bool started = decoded.kind.is(AgentEvent::Kind::Case::sessionStarted);
                self->emitDecoded(std::move(decoded.nativeType), std::move(decoded.kind));
                if (started && s.backendSessionID && !s.backendSessionID->isEmpty())
                    self->m_sandboxBySession.insert(*s.backendSessionID, sandbox);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        s.runCleanUp();
        const bool quietEnd = s.interruptRequested || s.terminating;
        if (quietEnd)
            s.emitRunFinished(s.interruptRequested ? RunFinished::Outcome::interrupted
                                                   : RunFinished::Outcome::completed);
        // An agent left running after its output broke would go on working unseen.
        co_await s.teardown(true);
        s.finishStream(quietEnd ? nullptr : failure);
        co_return;
    }

    const qint32 status = co_await handle->wait();
    co_await s.drainStderr(AgentRunScaffold::kStderrDrain);
    if (!s.sawRunFinished) {
        const bool ownEnd = s.interruptRequested || s.terminating;
        if (status != 0 && !ownEnd)
            s.emitError(AgentRunScaffold::exitStatusMessage(QString(kLabel), status, s.stderrTail()->joined(),
                                                         s.activeContainerName().has_value()));
        RunFinished::Outcome outcome = RunFinished::Outcome::errored;
        if (s.interruptRequested)
            outcome = RunFinished::Outcome::interrupted;
        else if (status == 0 || s.terminating)
            outcome = RunFinished::Outcome::completed;
        s.emitRunFinished(outcome);
    }
    co_await s.teardown(false);
    s.clearHandle();
    s.finishStream();
    s.runCleanUp();
}

} // namespace kelvane
