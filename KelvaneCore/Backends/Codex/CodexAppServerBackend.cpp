#include "CodexAppServerBackend.h"

#include "Approvals/RiskClassifier.h"
#include "Async/WithTimeout.h"
#include "Backends/Codex/CodexAppServerDecoder.h"
#include "Backends/Codex/CodexDecisionMapping.h"
#include "Backends/Codex/CodexFields.h"

namespace kelvane {

namespace F = CodexFields;

namespace {

// How long interrupt() gives the handlers of open requests to send their cancel replies.
constexpr std::chrono::milliseconds kCancelRepliesWait{2'000};
constexpr std::chrono::milliseconds kInterruptAnswerWait{8'000};
// How long a start whose connection closed waits for the tool's exit, which may say it is missing.
constexpr std::chrono::milliseconds kMissingToolExitWait{2'000};

const QString kNativeThreadStart = QStringLiteral("thread/start");

AgentRunScaffold::Profile profileFor(const CodexAppServerBackend::Configuration &configuration)
{
    AgentRunScaffold::Profile profile;
    profile.backend = BackendID::codex;
    profile.executable = configuration.executable;
    profile.now = configuration.now;
    profile.stderrEchoPrefix = QStringLiteral("codex-stderr: ");
    profile.hostStdin = StdinMode::pipe;
    profile.ownProcessGroup = true;
    profile.closeStdinInContainer = false;
    return profile;
}

QString secondsText(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return QString::number(limit.count() / 1000) + QStringLiteral(" s");
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

// A shell word as the user would read it in a command line.
QString shellWord(const QString &word)
{
    static const QString plain =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%");
    const bool needsQuotes =
        word.isEmpty() || std::any_of(word.begin(), word.end(), [](QChar c) { return !plain.contains(c); });
    if (!needsQuotes)
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The command of a review request: a string, or (older servers) its argument list; anything
// else is shown as empty.
QString commandText(const JSONValue &params)
{
    if (const std::optional<QString> text = F::string(params, "command"))
        return *text;
    const std::optional<JSONValue> member = params["command"];
    const JSONValue::Array *argv = F::array(member);
    if (!argv)
        return QString();
    QStringList words;
    for (const JSONValue &element : *argv) {
        const std::optional<QString> word = element.stringValue();
        if (!word)
            return QString();
        words.append(shellWord(*word));
    }
    return words.join(QLatin1Char(' '));
}

} // namespace

std::shared_ptr<CodexAppServerBackend> CodexAppServerBackend::create(Configuration configuration,
                                                                     AgentRunServices services)
{
    return std::make_shared<CodexAppServerBackend>(Token{}, std::move(configuration), std::move(services));
}

CodexAppServerBackend::CodexAppServerBackend(Token, Configuration configuration, AgentRunServices services)
    : m_configuration(std::move(configuration))
    , m_run(AgentRunScaffold::create(profileFor(m_configuration), std::move(services)))
{
}

CodexAppServerBackend::~CodexAppServerBackend()
{
    if (m_rpc)
        m_rpc->close();
}

BackendCapabilities CodexAppServerBackend::codexCapabilities()
{
    BackendCapabilities c;
    c.interactiveApprovals = true;
    c.allowAlwaysScopes = {AlwaysScope::session};
    c.canModifyToolInput = false;
    c.partialMessageStreaming = true;
    c.emitsThinking = true;
    c.emitsFileChangeEvents = true;
    c.nativeResume = true;
    c.sandboxModes = {SandboxMode::readOnly, SandboxMode::workspaceWrite, SandboxMode::fullAccess};
    c.followUpWhileRunning = false;
    return c;
}

// ---- Wire values ----

QString CodexAppServerBackend::sandboxText(const std::optional<SandboxMode> &mode)
{
    if (mode == SandboxMode::readOnly)
        return QStringLiteral("read-only");
    if (mode == SandboxMode::fullAccess)
        return QStringLiteral("danger-full-access");
    return QStringLiteral("workspace-write");
}

std::optional<QString> CodexAppServerBackend::effortText(const std::optional<QString> &effort)
{
    if (!effort)
        return std::nullopt;
    static const QStringList allowed{QStringLiteral("minimal"), QStringLiteral("low"), QStringLiteral("medium"),
                                     QStringLiteral("high"), QStringLiteral("xhigh")};
    const QString lower = effort->toLower();
    if (!allowed.contains(lower))
        return std::nullopt;
    return lower;
}

JSONValue CodexAppServerBackend::userInput(const AgentInput &input)
{
    JSONValue::Array items;
    for (const AgentInput::Part &part : input.parts) {
        QString text;
        if (const auto *plain = std::get_if<AgentInput::Text>(&part))
            text = plain->text;
        else if (const auto *context = std::get_if<AgentInput::Context>(&part))
            text = QLatin1Char('[') + context->label + QStringLiteral("]\n") + context->body;
        items.push_back(JSONValue::object({{QStringLiteral("type"), "text"},
                                           {QStringLiteral("text"), text},
                                           {QStringLiteral("text_elements"), JSONValue(JSONValue::Array{})}}));
    }
    return JSONValue(std::move(items));
}

RunFinished::Outcome CodexAppServerBackend::outcome(const std::optional<QString> &turnStatus, bool interrupted)
{
    if (interrupted)
        return RunFinished::Outcome::interrupted;
    if (turnStatus == QStringLiteral("interrupted"))
        return RunFinished::Outcome::interrupted;
    if (turnStatus == QStringLiteral("failed"))
        return RunFinished::Outcome::errored;
    return RunFinished::Outcome::completed;
}

// ---- The contract ----

AgentEventStream CodexAppServerBackend::start(const RunSpec &spec)
{
    return makeStream(spec, std::nullopt);
}

AgentEventStream CodexAppServerBackend::resume(const ResumeSpec &spec)
{
    RunSpec run;
    run.sessionID = spec.sessionID;
    run.worktree = spec.worktree;
    run.prompt = spec.prompt.value_or(AgentInput());
    run.model = spec.model;
    run.effort = spec.effort;
    run.autoApprove = spec.autoApprove;
    run.container = spec.container;
    run.allowHostExec = spec.allowHostExec;
    run.appendSystemPrompt = spec.appendSystemPrompt;
    return makeStream(std::move(run), spec.backendSessionID);
}

AgentEventStream CodexAppServerBackend::makeStream(RunSpec run, std::optional<QString> resumeThreadID)
{
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    runLoop(shared_from_this(), std::move(run), std::move(resumeThreadID), sender);
    return std::move(receiver);
}

QCoro::Task<void> CodexAppServerBackend::send(AgentInput)
{
    throw BackendError::unsupported(QStringLiteral("Codex follow-ups resume a new turn; send() is unused in v0"));
    co_return;
}

QCoro::Task<void> CodexAppServerBackend::respond(ApprovalID id, Decision decision)
{
    // The server remembers an allow-always for the same command only; a wider rule here would
    // approve every later call of the tool without asking.
    m_run->approvals()->resolveByUser(id, codexCapabilities().clamped(decision));
    co_return;
}

QCoro::Task<bool> CodexAppServerBackend::respondAs(ApprovalID id, Decision decision, QString decidedBy)
{
    co_return m_run->approvals()->resolveByDevice(id, codexCapabilities().clamped(decision), decidedBy);
}

QCoro::Task<void> CodexAppServerBackend::interrupt()
{
    const auto self = shared_from_this();
    m_run->interruptRequested = true;
    // The server hears "cancel" for what it asked before it is asked to stop the turn.
    const QList<ApprovalRequest> open = m_run->approvals()->outstandingRequests();
    if (!open.isEmpty()) {
        m_cancellingForInterrupt = true;
        const AsyncLatch<bool> settled;
        m_decisionsSettled = settled;
        for (const ApprovalRequest &request : open)
            m_run->approvals()->resolve(request.id, Decision::cancelRun(),
                                        QString(ApprovalCoordinator::kDecidedBySystem));
        if (m_decisionsOpen > 0) {
            auto bounded = withTimeout(settled, kCancelRepliesWait);
            const std::optional<bool> replied = co_await bounded;
            (void)replied;
        }
        m_cancellingForInterrupt = false;
        m_decisionsSettled.reset();
    }
    co_await interruptCurrentTurn();
}

QCoro::Task<void> CodexAppServerBackend::shutdown()
{
    const auto self = shared_from_this();
    m_run->terminating = true;
    m_run->approvals()->cancelOutstanding(QStringLiteral("Session terminated"));
    co_await teardownTurn();
}

// ---- The run ----

QCoro::Task<std::optional<JSONValue>> CodexAppServerBackend::boundedRequest(std::shared_ptr<JSONRPCConnection> rpc,
                                                                            QString method, JSONValue params)
{
    auto request = rpc->request(method, params);
    auto bounded = withTimeout(std::move(request), m_configuration.requestTimeout);
    std::optional<JSONValue> result = co_await bounded;
    if (!result) {
        m_timedOutRequest = method;
        throw BackendError::protocolViolation(QStringLiteral("codex app-server did not answer \"%1\" within %2")
                                                  .arg(method, secondsText(m_configuration.requestTimeout)));
    }
    co_return result;
}

QCoro::Task<void> CodexAppServerBackend::runLoop(std::shared_ptr<CodexAppServerBackend> self, RunSpec run,
                                                 std::optional<QString> resumeThreadID, EventSender continuation)
{
    AgentRunScaffold &s = *self->m_run;
    const std::weak_ptr<CodexAppServerBackend> weak = self;
    // A consumer that stops listening ends the run: its connection and process go.
    s.beginRun(run, continuation, [weak] {
        if (const auto backend = weak.lock()) {
            auto stopping = backend->teardownTurn();
            (void)stopping;
        }
    });
    self->m_timedOutRequest.reset();
    self->m_turnInterruptSent = false;
    self->m_decoder = CodexAppServerDecoder();

    std::exception_ptr failure;
    std::shared_ptr<JSONRPCConnection> rpc;
    try {
        const QStringList args{QStringLiteral("app-server")};
        auto launching = s.launch(run, args);
        const std::shared_ptr<ProcessHandle> handle = co_await launching;
        rpc = JSONRPCConnection::create(handle, false);
        self->m_rpc = rpc;
        // The paths of a file change are known before the server can ask to apply it, even
        // when its request is read ahead of the run loop's turn.
        rpc->setNotificationObserver([weak](const JSONRPCConnection::Notification &n) {
            const auto backend = weak.lock();
            if (!backend)
                return;
            if (const auto paths = CodexAppServerDecoder::fileChangeItemPaths(n.method, n.params))
                backend->m_fileChangePathsByItem.insert(paths->id, paths->paths);
        });
        rpc->start([weak](InboundRequest request) { return dispatchInbound(weak, std::move(request)); });

        const JSONValue initParams =
            JSONValue::object({{QStringLiteral("clientInfo"),
                                JSONValue::object({{QStringLiteral("name"), self->m_configuration.clientName},
                                                   {QStringLiteral("title"), JSONValue()},
                                                   {QStringLiteral("version"), self->m_configuration.clientVersion}})},
                               {QStringLiteral("capabilities"), JSONValue()}});
        auto initializing = self->boundedRequest(rpc, QStringLiteral("initialize"), initParams);
        const std::optional<JSONValue> initialized = co_await initializing;
        (void)initialized;
        rpc->notify(QStringLiteral("initialized"));

        // The worktree is trusted for this thread only: without it the tool records every chat's
        // worktree as trusted in the user's own configuration file.
        JSONValue::Object threadParams{{QStringLiteral("config"), threadConfig(run.worktree)}};
        QString threadMethod;
        if (resumeThreadID) {
            threadMethod = QStringLiteral("thread/resume");
            threadParams.emplace(QStringLiteral("threadId"), JSONValue(*resumeThreadID));
            // Only the thread's settings are read back, never its earlier turns.
            threadParams.emplace(QStringLiteral("excludeTurns"), JSONValue(true));
        } else {
            threadMethod = QStringLiteral("thread/start");
            threadParams.emplace(QStringLiteral("cwd"), JSONValue(run.worktree));
            threadParams.emplace(QStringLiteral("approvalPolicy"), JSONValue(self->m_configuration.approvalPolicy));
            threadParams.emplace(QStringLiteral("sandbox"), JSONValue(sandboxText(run.sandbox)));
            if (run.model)
                threadParams.emplace(QStringLiteral("model"), JSONValue(*run.model));
        }
        if (run.appendSystemPrompt)
            threadParams.emplace(QStringLiteral("developerInstructions"), JSONValue(*run.appendSystemPrompt));
        auto opening = self->boundedRequest(rpc, threadMethod, JSONValue(std::move(threadParams)));
        const std::optional<JSONValue> opened = co_await opening;
        const JSONValue result = opened.value_or(JSONValue());
        const JSONValue thread = result["thread"].value_or(result);
        const QString threadID = F::string(thread, "id").value_or(resumeThreadID.value_or(QString()));
        self->m_currentThreadID = threadID;
        s.backendSessionID = threadID;
        SessionStarted started;
        started.backendSessionID = threadID;
        started.model = F::string(result, "model").value_or(run.model.value_or(QString()));
        started.cwd = F::string(result, "cwd").value_or(F::string(thread, "cwd").value_or(run.worktree));
        started.nativeTranscriptPath = F::string(thread, "path");
        s.emitEvent(AgentEvent::Kind::sessionStarted(started), kNativeThreadStart);

        if (!run.prompt.parts.empty()) {
            JSONValue::Object turnParams{{QStringLiteral("threadId"), JSONValue(threadID)},
                                         {QStringLiteral("input"), userInput(run.prompt)}};
            if (const std::optional<QString> effort = effortText(run.effort))
                turnParams.emplace(QStringLiteral("effort"), JSONValue(*effort));
            auto starting = self->boundedRequest(rpc, QStringLiteral("turn/start"), JSONValue(std::move(turnParams)));
            const std::optional<JSONValue> turnResult = co_await starting;
            const JSONValue turnValue = turnResult.value_or(JSONValue());
            const JSONValue turn = turnValue["turn"].value_or(turnValue);
            self->m_currentTurnID = F::string(turn, "id");
            self->m_decoder.setTurnID(self->m_currentTurnID);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        s.runCleanUp();
        const bool quietEnd = s.interruptRequested || s.terminating;
        if (quietEnd) {
            s.emitRunFinished(s.interruptRequested ? RunFinished::Outcome::interrupted
                                                   : RunFinished::Outcome::completed);
            s.approvals()->cancelOutstanding(QStringLiteral("Run interrupted"));
            co_await self->teardownTurn();
            s.finishStream();
        } else if (self->m_timedOutRequest) {
            // Said in the chat: the consumer sees what hung, not a bare failure.
            QString message;
            try {
                std::rethrow_exception(failure);
            } catch (const BackendError &error) {
                message = error.text();
            } catch (...) {
            }
            s.emitError(message);
            s.emitRunFinished(RunFinished::Outcome::errored);
            s.approvals()->cancelOutstanding(QStringLiteral("Run failed"));
            co_await self->teardownTurn();
            s.finishStream();
        } else {
            // A tool missing from the image or the machine closes the connection before it
            // answers: its exit says why, which the closed connection does not.
            const std::optional<QString> missing =
                co_await s.missingToolAfterFailedStart(QStringLiteral("codex"), s.runsInContainer(run),
                                                       kMissingToolExitWait);
            if (missing) {
                s.emitError(*missing);
                s.emitRunFinished(RunFinished::Outcome::errored);
            }
            s.approvals()->cancelOutstanding(QStringLiteral("Run failed"));
            co_await self->teardownTurn();
            s.finishStream(missing ? std::exception_ptr() : failure);
        }
        co_return;
    }

    if (run.prompt.parts.empty()) {
        s.emitRunFinished(RunFinished::Outcome::completed);
        s.cancelStderrReader();
        co_await self->teardownTurn();
        s.finishStream();
        s.runCleanUp();
        co_return;
    }

    std::optional<RunFinished::Outcome> ended;
    AsyncChannel<JSONRPCConnection::Notification>::Receiver &notifications = rpc->notifications();
    while (true) {
        std::optional<JSONRPCConnection::Notification> notification;
        try {
            notification = co_await notifications.next();
        } catch (...) {
            notification.reset();
        }
        if (!notification)
            break;
        const QString &method = notification->method;
        const JSONValue &params = notification->params;
        for (CodexAppServerDecoder::Decoded &decoded : self->m_decoder.decode(method, params))
            s.emitEvent(std::move(decoded.kind), std::move(decoded.nativeType));
        if (method == QLatin1String("turn/completed")) {
            const JSONValue turn = params["turn"].value_or(params);
            ended = outcome(F::string(turn, "status"), s.interruptRequested);
            break;
        }
        if (method == QLatin1String("turn/failed")) {
            ended = RunFinished::Outcome::errored;
            break;
        }
    }
    if (!ended) {
        if (s.interruptRequested) {
            ended = RunFinished::Outcome::interrupted;
        } else if (s.terminating) {
            ended = RunFinished::Outcome::completed;
        } else {
            co_await s.drainStderr(AgentRunScaffold::kStderrDrain);
            s.emitError(QStringLiteral("codex app-server exited mid-turn: ") + s.stderrTail()->joined());
            ended = RunFinished::Outcome::errored;
        }
    }
    s.emitRunFinished(*ended);
    s.cancelStderrReader();
    s.approvals()->cancelOutstanding(QStringLiteral("Run ended"));
    co_await self->teardownTurn();
    s.finishStream();
    s.runCleanUp();
}

QCoro::Task<void> CodexAppServerBackend::teardownTurn()
{
    const auto self = shared_from_this();
    if (const std::shared_ptr<JSONRPCConnection> rpc = std::exchange(m_rpc, nullptr))
        rpc->close();
    m_currentTurnID.reset();
    m_fileChangePathsByItem.clear();
    co_await m_run->teardown(true);
}

QCoro::Task<void> CodexAppServerBackend::interruptCurrentTurn()
{
    const auto self = shared_from_this();
    const std::shared_ptr<ProcessHandle> handle = m_run->handle();
    const std::shared_ptr<JSONRPCConnection> rpc = m_rpc;
    if (rpc && m_currentThreadID && m_currentTurnID) {
        if (m_turnInterruptSent)
            co_return;
        m_turnInterruptSent = true;
        const JSONValue params = JSONValue::object(
            {{QStringLiteral("threadId"), *m_currentThreadID}, {QStringLiteral("turnId"), *m_currentTurnID}});
        auto request = rpc->request(QStringLiteral("turn/interrupt"), params);
        // Whether or not the server answers, the process does not outlive the grace.
        if (handle)
            handle->killGroupAfter(AgentRunScaffold::kGroupKillGrace);
        try {
            auto answered = withTimeout(std::move(request), kInterruptAnswerWait);
            const std::optional<JSONValue> answer = co_await answered;
            (void)answer;
        } catch (...) {
        }
        co_return;
    }
    if (handle)
        handle->interruptThenKill(AgentRunScaffold::kInterruptGrace);
}

// ---- The server's requests ----

QCoro::Task<void> CodexAppServerBackend::dispatchInbound(std::weak_ptr<CodexAppServerBackend> weak,
                                                         InboundRequest request)
{
    const auto self = weak.lock();
    if (!self)
        co_return;
    auto handling = self->handleInboundRequest(std::move(request));
    co_await handling;
}

QCoro::Task<void> CodexAppServerBackend::handleInboundRequest(InboundRequest request)
{
    const auto self = shared_from_this();
    const std::shared_ptr<JSONRPCConnection> rpc = m_rpc;
    if (!rpc)
        co_return;
    const QString method = request.method;
    if (method == QLatin1String("item/commandExecution/requestApproval")
        || method == QLatin1String("item/fileChange/requestApproval")) {
        auto handling = handleReviewApproval(std::move(request), rpc, false);
        co_await handling;
    } else if (method == QLatin1String("execCommandApproval") || method == QLatin1String("applyPatchApproval")) {
        auto handling = handleReviewApproval(std::move(request), rpc, true);
        co_await handling;
    } else if (method == QLatin1String("item/permissions/requestApproval")) {
        auto handling = handlePermissionsApproval(std::move(request), rpc);
        co_await handling;
    } else {
        try {
            rpc->replyError(request.id, -32601, QStringLiteral("Unsupported request ") + method);
        } catch (...) {
        }
    }
}

void CodexAppServerBackend::noteDenial(const QString &itemID, const Decision &decision)
{
    if (decision.is<Decision::Allow>() || decision.is<Decision::AllowAlways>())
        return;
    QString text(CodexAppServerDecoder::kDeniedText);
    if (const auto *deny = decision.as<Decision::Deny>(); deny && deny->reason && !deny->reason->trimmed().isEmpty())
        text = *deny->reason;
    m_decoder.noteDenial(itemID, std::move(text));
}

JSONValue CodexAppServerBackend::threadConfig(const QString &worktree)
{
    return JSONValue::object({{QStringLiteral("projects"),
                               JSONValue::object({{worktree, JSONValue::object({{QStringLiteral("trust_level"),
                                                                                 "trusted"}})}})}});
}

void CodexAppServerBackend::replyIgnoringFailure(JSONRPCConnection &rpc, const JSONValue &id, const JSONValue &result)
{
    try {
        rpc.reply(id, result);
    } catch (...) {
        // The connection closed: the run is over and nobody waits for the answer.
    }
}

QCoro::Task<ApprovalResolved> CodexAppServerBackend::askUser(ApprovalRequest request, QString nativeType)
{
    const auto self = shared_from_this();
    m_run->emitEvent(AgentEvent::Kind::approvalRequested(request), nativeType);
    ++m_decisionsOpen;
    auto waiting = m_run->approvals()->waitForDecision(std::move(request));
    const ApprovalResolved resolved = co_await waiting;
    m_run->emitEvent(AgentEvent::Kind::approvalResolved(resolved));
    co_return resolved;
}

QCoro::Task<void> CodexAppServerBackend::afterDecision(const Decision &decision)
{
    const auto self = shared_from_this();
    --m_decisionsOpen;
    const bool forInterrupt = m_cancellingForInterrupt;
    if (m_decisionsOpen <= 0 && m_decisionsSettled)
        m_decisionsSettled->set(true);
    if (decision.is<Decision::CancelRun>() && !forInterrupt) {
        m_run->interruptRequested = true;
        co_await interruptCurrentTurn();
    }
}

QCoro::Task<void> CodexAppServerBackend::handleReviewApproval(InboundRequest request,
                                                              std::shared_ptr<JSONRPCConnection> rpc, bool legacy)
{
    const auto self = shared_from_this();
    const JSONValue &params = request.params;
    const bool fileChange = request.method == QLatin1String("item/fileChange/requestApproval")
                            || request.method == QLatin1String("applyPatchApproval");
    const auto reply = [legacy](const Decision &decision) {
        return legacy ? CodexDecisionMapping::reviewReplyV1(decision) : CodexDecisionMapping::reviewReply(decision);
    };

    QString toolName;
    JSONValue input;
    QString title;
    Risk risk = Risk::unknown;
    if (fileChange) {
        toolName = QStringLiteral("Edit");
        const std::optional<QString> reason = F::string(params, "reason");
        input = reason ? JSONValue::object({{QStringLiteral("reason"), *reason}}) : JSONValue(JSONValue::Object{});
        title = reason.value_or(QStringLiteral("Apply file changes"));
        risk = Risk::write;
    } else {
        toolName = QStringLiteral("Bash");
        input = JSONValue::object({{QStringLiteral("command"), commandText(params)}});
        title = RiskClassifier::title(toolName, input);
        risk = RiskClassifier::classify(toolName, input);
    }
    const std::optional<QString> itemID = F::string(params, "itemId");

    // Files another chat holds: decline at once, without asking; the agent tries again later.
    const std::shared_ptr<ConflictCoordinator> coordinator = m_run->conflictCoordinator();
    if (coordinator && fileChange && itemID && !m_fileChangePathsByItem.value(*itemID).isEmpty()) {
        const QStringList paths = m_fileChangePathsByItem.value(*itemID);
        const QString sessionText = m_run->sessionOrUnknown().rawValue();
        auto arbitrating = coordinator->arbitrate(sessionText, QString(), paths, itemID);
        const ArbitrationOutcome arbitration = co_await arbitrating;
        if (arbitration.resolution == ConflictResolution::deferred
            || arbitration.resolution == ConflictResolution::cancelled || arbitration.refreshNotice) {
            replyIgnoringFailure(*rpc, request.id, reply(Decision::deny()));
            co_return;
        }
    }

    if (const std::optional<ApprovalResolved> cached = m_run->approvals()->cachedDecision(toolName, input)) {
        if (itemID)
            noteDenial(*itemID, cached->decision);
        replyIgnoringFailure(*rpc, request.id, reply(cached->decision));
        co_return;
    }

    ApprovalRequest approval{ApprovalID::generate(), m_run->sessionOrUnknown(), itemID, toolName, input, title, risk,
                             std::nullopt,           m_configuration.now()};
    auto asking = askUser(std::move(approval), request.method);
    const ApprovalResolved resolved = co_await asking;
    if (itemID)
        noteDenial(*itemID, resolved.decision);
    replyIgnoringFailure(*rpc, request.id, reply(resolved.decision));
    auto after = afterDecision(resolved.decision);
    co_await after;
}

QCoro::Task<void> CodexAppServerBackend::handlePermissionsApproval(InboundRequest request,
                                                                   std::shared_ptr<JSONRPCConnection> rpc)
{
    const auto self = shared_from_this();
    const JSONValue requested = request.params["permissions"].value_or(JSONValue(JSONValue::Object{}));
    ApprovalRequest approval{ApprovalID::generate(),
                             m_run->sessionOrUnknown(),
                             F::string(request.params, "itemId"),
                             QStringLiteral("permissions"),
                             requested,
                             QStringLiteral("Grant permissions"),
                             Risk::unknown,
                             std::nullopt,
                             m_configuration.now()};
    auto asking = askUser(std::move(approval), request.method);
    const ApprovalResolved resolved = co_await asking;
    replyIgnoringFailure(*rpc, request.id, CodexDecisionMapping::permissionsReply(resolved.decision, requested));
    auto after = afterDecision(resolved.decision);
    co_await after;
}

} // namespace kelvane
