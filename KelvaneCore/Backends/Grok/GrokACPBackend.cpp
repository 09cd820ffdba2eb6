#include "GrokACPBackend.h"

#include "Approvals/RiskClassifier.h"
#include "Async/WithTimeout.h"
#include "Backends/BackendDiagnostics.h"
#include "Backends/Grok/GrokACPDecisionMapping.h"
#include "Backends/Grok/GrokACPFields.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

namespace kelvane {

namespace {

using InboundRequest = JSONRPCConnection::InboundRequest;

const QString kLabel = QStringLiteral("grok");
const QString kPermissionMethod = QStringLiteral("session/request_permission");
constexpr qint64 kMethodNotFound = -32601;

using GrokACPFields::stringField;

JSONValue cancelledOutcome()
{
    return JSONValue::object({{QStringLiteral("outcome"), JSONValue("cancelled")}});
}

QCoro::Task<void> dispatchInbound(std::weak_ptr<GrokACPBackend> weak, InboundRequest request)
{
    const std::shared_ptr<GrokACPBackend> self = weak.lock();
    if (!self)
        co_return;
    auto handling = self->handleInboundRequest(std::move(request));
    co_await handling;
}

QCoro::Task<qint32> exitStatus(std::shared_ptr<ProcessHandle> handle)
{
    const qint32 status = co_await handle->wait();
    co_return status;
}

} // namespace

// ---- Construction and the contract ----

BackendCapabilities GrokACPBackend::grokCapabilities()
{
    BackendCapabilities c;
    c.interactiveApprovals = true;
    c.allowAlwaysScopes = {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern};
    c.canModifyToolInput = false;
    c.partialMessageStreaming = true;
    c.emitsThinking = true;
    c.emitsFileChangeEvents = false;
    c.nativeResume = true;
    c.followUpWhileRunning = false;
    return c;
}

std::shared_ptr<GrokACPBackend> GrokACPBackend::create(Configuration configuration, AgentRunServices services)
{
    return std::make_shared<GrokACPBackend>(Token{}, std::move(configuration), std::move(services));
}

namespace {

AgentRunScaffold::Profile grokProfile(const GrokACPBackend::Configuration &configuration)
{
    AgentRunScaffold::Profile profile;
    profile.backend = BackendID::grok;
    profile.executable = configuration.executable;
    profile.now = configuration.now;
    profile.stderrEchoPrefix = QStringLiteral("grok-stderr: ");
    profile.hostStdin = StdinMode::pipe;
    // The delayed kill after a cancel must reach the tools the agent started too.
    profile.ownProcessGroup = true;
    profile.closeStdinInContainer = false;
    return profile;
}

} // namespace

GrokACPBackend::GrokACPBackend(Token, Configuration configuration, AgentRunServices services)
    : m_configuration(std::move(configuration))
    , m_run(AgentRunScaffold::create(grokProfile(m_configuration), std::move(services)))
{
}

GrokACPBackend::~GrokACPBackend()
{
    if (m_rpc)
        m_rpc->close();
}

AgentEventStream GrokACPBackend::start(const RunSpec &spec)
{
    return makeStream(spec, std::nullopt);
}

AgentEventStream GrokACPBackend::resume(const ResumeSpec &spec)
{
    RunSpec run = spec.asRunSpec();
    run.orchestraActive = false;
    return makeStream(std::move(run), spec.backendSessionID);
}

AgentEventStream GrokACPBackend::makeStream(RunSpec run, std::optional<QString> resumeSessionID)
{
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    runLoop(shared_from_this(), std::move(run), std::move(resumeSessionID), sender);
    return std::move(receiver);
}

QCoro::Task<void> GrokACPBackend::send(AgentInput input)
{
    (void)input;
    throw BackendError::unsupported(QStringLiteral("Grok ACP follow-ups resume a new turn; send() is unused in v1"));
    co_return;
}

QCoro::Task<void> GrokACPBackend::respond(ApprovalID id, Decision decision)
{
    m_run->approvals()->resolveByUser(id, decision);
    co_return;
}

QCoro::Task<bool> GrokACPBackend::respondAs(ApprovalID id, Decision decision, QString decidedBy)
{
    co_return m_run->approvals()->resolveByDevice(id, decision, decidedBy);
}

QCoro::Task<void> GrokACPBackend::interrupt()
{
    const auto self = shared_from_this();
    m_run->interruptRequested = true;
    auto cancelling = cancelCurrentSession();
    co_await cancelling;
}

QCoro::Task<void> GrokACPBackend::shutdown()
{
    const auto self = shared_from_this();
    m_run->terminating = true;
    m_run->approvals()->cancelOutstanding(QStringLiteral("Session terminated"));
    auto tearing = teardownTurn();
    co_await tearing;
}

// ---- The run ----

QCoro::Task<void> GrokACPBackend::runLoop(std::shared_ptr<GrokACPBackend> self, RunSpec run,
                                          std::optional<QString> resumeSessionID, EventSender continuation)
{
    AgentRunScaffold &scaffold = *self->m_run;
    const std::weak_ptr<GrokACPBackend> weak = self;
    // A consumer that stops listening ends the run: the agent has nobody left to work for.
    scaffold.beginRun(run, continuation, [weak] {
        QTimer::singleShot(0, QCoreApplication::instance(), [weak] {
            [](std::weak_ptr<GrokACPBackend> weak) -> QCoro::Task<void> {
                const auto self = weak.lock();
                if (!self)
                    co_return;
                self->m_run->interruptRequested = true;
                self->m_run->approvals()->cancelOutstanding(QStringLiteral("Run interrupted"));
                auto tearing = self->teardownTurn();
                co_await tearing;
            }(weak);
        });
    });
    self->m_autoApprove = run.autoApprove;
    self->m_sessionCancelled = false;
    // Messages without an id of their own are this run's, never an earlier turn's.
    self->m_decoder = GrokACPDecoder(QStringLiteral("msg-") + generateUUIDString());
    self->m_workRootOnHost = !scaffold.runsInContainer(run);
    self->m_workRoot = self->m_workRootOnHost ? run.worktree : run.container->workdir();

    if (run.prompt.parts.empty()) {
        if (resumeSessionID) {
            self->m_acpSessionID = resumeSessionID;
            scaffold.backendSessionID = resumeSessionID;
        }
        scaffold.emitRunFinished(RunFinished::Outcome::completed);
        scaffold.finishStream();
        co_return;
    }

    std::shared_ptr<JSONRPCConnection> rpc;
    std::exception_ptr failure;
    try {
        auto opening = self->openRun(run, resumeSessionID);
        rpc = co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        scaffold.runCleanUp();
        const bool quietEnd = scaffold.interruptRequested || scaffold.terminating;
        scaffold.approvals()->cancelOutstanding(quietEnd ? QStringLiteral("Run interrupted") : QStringLiteral("Run failed"));
        auto draining = self->drainOutstandingApprovals();
        co_await draining;
        if (quietEnd)
            scaffold.emitRunFinished(scaffold.interruptRequested ? RunFinished::Outcome::interrupted
                                                                  : RunFinished::Outcome::completed);
        // A tool missing from the image or the machine closes the connection before the
        // handshake: its exit says why, which the closed connection does not.
        std::optional<QString> missing;
        if (!quietEnd) {
            auto diagnosing = scaffold.missingToolAfterFailedStart(kLabel, scaffold.runsInContainer(run),
                                                                   self->m_configuration.exitWaitAfterFailedPrompt);
            missing = co_await diagnosing;
        }
        if (missing) {
            scaffold.emitError(*missing);
            scaffold.emitRunFinished(RunFinished::Outcome::errored);
        }
        auto tearing = self->teardownTurn();
        co_await tearing;
        scaffold.finishStream(quietEnd || missing ? std::exception_ptr() : failure);
        co_return;
    }

    // Notifications are emitted while the prompt is pending.
    const AsyncLatch<bool> notificationsDone;
    pumpNotifications(self, rpc, notificationsDone);

    std::optional<JSONValue> promptResult;
    try {
        const JSONValue params = JSONValue::object({{QStringLiteral("sessionId"), JSONValue(self->m_acpSessionID.value_or(QString()))},
                                                    {QStringLiteral("prompt"), promptContent(run.prompt)}});
        auto prompting = rpc->request(QStringLiteral("session/prompt"), params);
        const JSONValue result = co_await prompting;
        promptResult = result;
    } catch (...) {
        // An error answer or a closed connection: the end below tells what happened.
    }

    // Every notification that arrived before the answer is emitted before the final events,
    // and every permission request has had its answer.
    rpc->endNotifications();
    auto joining = notificationsDone.wait();
    co_await joining;
    scaffold.approvals()->cancelOutstanding(QStringLiteral("Run ended"));
    auto draining = self->drainOutstandingApprovals();
    co_await draining;

    // What the agent said in the turn, each message whole: the chat's reply, its verdict and
    // what waits for a finished reply come from these.
    for (GrokACPDecoder::Decoded &whole : self->m_decoder.finishTurn())
        scaffold.emitEvent(std::move(whole.kind), std::move(whole.nativeType));

    if (promptResult) {
        const std::optional<QString> stopReason = stringField(*promptResult, "stopReason");
        scaffold.emitEvent(AgentEvent::Kind::turnCompleted(TurnCompleted{stopReason, std::nullopt}),
                      QStringLiteral("session/prompt"));
        scaffold.emitRunFinished(outcome(stopReason, scaffold.interruptRequested));
    } else if (scaffold.interruptRequested) {
        scaffold.emitRunFinished(RunFinished::Outcome::interrupted);
    } else if (scaffold.terminating) {
        scaffold.emitRunFinished(RunFinished::Outcome::completed);
    } else {
        auto reporting = self->reportFailedPrompt();
        co_await reporting;
    }

    scaffold.cancelStderrReader();
    auto tearing = self->teardownTurn();
    co_await tearing;
    scaffold.finishStream();
    scaffold.runCleanUp();
}

QCoro::Task<std::shared_ptr<JSONRPCConnection>> GrokACPBackend::openRun(const RunSpec &run,
                                                                        const std::optional<QString> &resumeSessionID)
{
    const auto self = shared_from_this();
    const QStringList arguments{QStringLiteral("agent"), QStringLiteral("stdio")};
    auto launching = m_run->launch(run, arguments);
    const std::shared_ptr<ProcessHandle> handle = co_await launching;

    const std::shared_ptr<JSONRPCConnection> rpc = JSONRPCConnection::create(handle, true);
    m_rpc = rpc;
    const std::weak_ptr<GrokACPBackend> weak = weak_from_this();
    rpc->start([weak](InboundRequest request) { return dispatchInbound(weak, std::move(request)); });

    const JSONValue initializeParams = JSONValue::object({
        {QStringLiteral("protocolVersion"), JSONValue(1)},
        {QStringLiteral("clientCapabilities"),
         JSONValue::object({{QStringLiteral("fs"), JSONValue::object({{QStringLiteral("readTextFile"), JSONValue(false)},
                                                                      {QStringLiteral("writeTextFile"), JSONValue(false)}})},
                            {QStringLiteral("terminal"), JSONValue(false)}})},
        {QStringLiteral("clientInfo"), JSONValue::object({{QStringLiteral("name"), JSONValue(m_configuration.clientName)},
                                                          {QStringLiteral("version"), JSONValue(m_configuration.clientVersion)}})},
    });
    auto initializing = rpc->request(QStringLiteral("initialize"), initializeParams);
    const JSONValue initialized = co_await initializing;

    const std::optional<JSONValue> capabilities = initialized["agentCapabilities"];
    const std::optional<JSONValue> loadSession = capabilities ? (*capabilities)["loadSession"] : std::nullopt;
    const bool supportsLoad = loadSession && loadSession->boolValue() == true;

    // Only the first advertised method is tried; its failure is the agent's to report later.
    const std::optional<JSONValue> authMethods = initialized["authMethods"];
    const JSONValue::Array *methods = authMethods ? authMethods->arrayValue() : nullptr;
    if (methods && !methods->empty()) {
        if (const std::optional<QString> methodID = stringField(methods->front(), "id")) {
            try {
                const JSONValue params = JSONValue::object({{QStringLiteral("methodId"), JSONValue(*methodID)}});
                auto authenticating = rpc->request(QStringLiteral("authenticate"), params);
                const JSONValue ignored = co_await authenticating;
                (void)ignored;
            } catch (...) {
            }
        }
    }

    auto opening = openSession(rpc, run, resumeSessionID, supportsLoad);
    const QString sessionID = co_await opening;
    // Loading a session replays its whole conversation as updates before the answer; the chat
    // has shown all of it already, so only what comes after the load is this turn's.
    if (resumeSessionID && supportsLoad) {
        while (rpc->notifications().tryNext()) {
        }
    }
    m_acpSessionID = sessionID;
    m_run->backendSessionID = sessionID;

    m_run->emitEvent(AgentEvent::Kind::sessionStarted(
                    SessionStarted{sessionID, run.model.value_or(QString()), run.worktree, {}, std::nullopt}),
                QStringLiteral("session/new"));
    co_return rpc;
}

QCoro::Task<QString> GrokACPBackend::openSession(std::shared_ptr<JSONRPCConnection> rpc, const RunSpec &run,
                                                 std::optional<QString> resumeSessionID, bool supportsLoad)
{
    const JSONValue noServers = JSONValue(JSONValue::Array{});
    if (resumeSessionID && supportsLoad) {
        const JSONValue params = JSONValue::object({{QStringLiteral("sessionId"), JSONValue(*resumeSessionID)},
                                                    {QStringLiteral("cwd"), JSONValue(run.worktree)},
                                                    {QStringLiteral("mcpServers"), noServers}});
        auto loading = rpc->request(QStringLiteral("session/load"), params);
        const JSONValue loaded = co_await loading;
        (void)loaded;
        co_return *resumeSessionID;
    }
    const JSONValue params = JSONValue::object({{QStringLiteral("cwd"), JSONValue(run.worktree)},
                                                {QStringLiteral("mcpServers"), noServers}});
    auto creating = rpc->request(QStringLiteral("session/new"), params);
    const JSONValue created = co_await creating;
    if (std::optional<QString> sessionID = stringField(created, "sessionId"))
        co_return *sessionID;
    co_return resumeSessionID.value_or(QString());
}

QCoro::Task<void> GrokACPBackend::pumpNotifications(std::shared_ptr<GrokACPBackend> self,
                                                    std::shared_ptr<JSONRPCConnection> rpc, AsyncLatch<bool> done)
{
    AsyncChannel<JSONRPCConnection::Notification>::Receiver &notifications = rpc->notifications();
    while (true) {
        std::optional<JSONRPCConnection::Notification> notification;
        try {
            auto next = notifications.next();
            notification = co_await next;
        } catch (...) {
            break;
        }
        if (!notification)
            break;
        for (GrokACPDecoder::Decoded &decoded : self->m_decoder.decode(notification->method, notification->params))
            self->m_run->emitEvent(std::move(decoded.kind), std::move(decoded.nativeType));
    }
    done.set(true);
}

QCoro::Task<void> GrokACPBackend::reportFailedPrompt()
{
    const auto self = shared_from_this();
    AgentRunScaffold &scaffold = *m_run;
    std::optional<qint32> status;
    if (const std::shared_ptr<ProcessHandle> handle = scaffold.handle()) {
        // An agent that answered the prompt with an error may well stay up: the wait is bounded.
        auto exiting = withTimeout(exitStatus(handle), m_configuration.exitWaitAfterFailedPrompt);
        status = co_await exiting;
    }
    auto draining = scaffold.drainStderr(AgentRunScaffold::kStderrDrain);
    co_await draining;
    const QString tail = scaffold.stderrTail()->joined();
    QString message;
    if (status) {
        auto describing = scaffold.exitMessage(kLabel, *status, tail);
        message = co_await describing;
    } else {
        const qint64 ms = m_configuration.exitWaitAfterFailedPrompt.count();
        const QString limit = ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
        message = kLabel + QStringLiteral(" failed its prompt and did not exit within ") + limit
                  + BackendDiagnostics::stderrSuffix(tail, QStringLiteral(": "), QStringLiteral("."));
    }
    scaffold.emitError(message);
    scaffold.emitRunFinished(RunFinished::Outcome::errored);
}

QCoro::Task<void> GrokACPBackend::drainOutstandingApprovals()
{
    if (m_inflightApprovals < 1)
        co_return;
    // A second waiter shares the first one's latch, so neither is left behind.
    if (!m_approvalsDrained)
        m_approvalsDrained.emplace();
    const AsyncLatch<bool> drained = *m_approvalsDrained;
    auto waiting = drained.wait();
    co_await waiting;
}

void GrokACPBackend::approvalHandled()
{
    --m_inflightApprovals;
    if (m_inflightApprovals > 0)
        return;
    if (std::optional<AsyncLatch<bool>> drained = std::exchange(m_approvalsDrained, std::nullopt))
        drained->set(true);
}

QCoro::Task<void> GrokACPBackend::teardownTurn()
{
    const auto self = shared_from_this();
    if (const std::shared_ptr<JSONRPCConnection> rpc = std::exchange(m_rpc, nullptr))
        rpc->close();
    auto tearing = m_run->teardown(true);
    co_await tearing;
}

QCoro::Task<void> GrokACPBackend::cancelCurrentSession()
{
    const std::shared_ptr<ProcessHandle> handle = m_run->handle();
    if (m_rpc && m_acpSessionID) {
        try {
            m_rpc->notify(QStringLiteral("session/cancel"),
                          JSONValue::object({{QStringLiteral("sessionId"), JSONValue(*m_acpSessionID)}}));
        } catch (...) {
            // The kill below still ends the process.
        }
        // The agent waits for the answers of its pending permission requests: they go now.
        m_sessionCancelled = true;
        m_run->approvals()->cancelOutstanding(QStringLiteral("Run interrupted"));
        if (handle)
            handle->killGroupAfter(AgentRunScaffold::kGroupKillGrace);
    } else if (handle) {
        handle->interruptThenKill(AgentRunScaffold::kInterruptGrace);
    }
    co_return;
}

// ---- Requests of the agent ----

QCoro::Task<void> GrokACPBackend::handleInboundRequest(InboundRequest request)
{
    const auto self = shared_from_this();
    const std::shared_ptr<JSONRPCConnection> rpc = m_rpc;
    if (!rpc)
        co_return;
    if (request.method == kPermissionMethod) {
        auto handling = handlePermissionRequest(std::move(request), rpc);
        co_await handling;
        co_return;
    }
    const bool fileRequest = request.method == QLatin1String("fs/read_text_file")
                             || request.method == QLatin1String("fs/write_text_file");
    const QString message = (fileRequest ? QStringLiteral("Client does not provide ") : QStringLiteral("Unsupported request "))
                            + request.method;
    try {
        rpc->replyError(request.id, kMethodNotFound, message);
    } catch (...) {
    }
}

QCoro::Task<void> GrokACPBackend::handlePermissionRequest(InboundRequest request, std::shared_ptr<JSONRPCConnection> rpc)
{
    const auto self = shared_from_this();
    ++m_inflightApprovals;
    const std::optional<JSONValue> offered = request.params["options"];
    JSONValue::Array options;
    if (const JSONValue::Array *array = offered ? offered->arrayValue() : nullptr)
        options = *array;
    JSONValue outcome = cancelledOutcome();
    try {
        auto deciding = decidePermission(request.params, options);
        outcome = co_await deciding;
    } catch (...) {
        // Nothing to decide with: the agent is told the request was cancelled.
    }
    // Once the turn is cancelled every permission request is answered "cancelled", whatever
    // was decided meanwhile: the protocol requires it.
    if (m_sessionCancelled)
        outcome = cancelledOutcome();
    try {
        rpc->reply(request.id, JSONValue::object({{QStringLiteral("outcome"), outcome}}));
    } catch (...) {
        // The connection is gone with its run.
    }
    approvalHandled();
}

QCoro::Task<JSONValue> GrokACPBackend::decidePermission(JSONValue params, JSONValue::Array options)
{
    AgentRunScaffold &scaffold = *m_run;
    const JSONValue toolCall = params["toolCall"].value_or(JSONValue(JSONValue::Object{}));
    const std::optional<QString> toolCallID = stringField(toolCall, "toolCallId");
    const std::optional<GrokACPDecoder::AnnouncedToolCall> announced =
        toolCallID ? m_decoder.announcedToolCall(*toolCallID) : std::nullopt;

    // The request's own description wins over the announced one, member by member.
    QString kind = QStringLiteral("other");
    if (const std::optional<QString> given = stringField(toolCall, "kind"))
        kind = *given;
    else if (announced)
        kind = announced->kind;
    JSONValue rawInput = JSONValue(JSONValue::Object{});
    if (const std::optional<JSONValue> given = toolCall["rawInput"])
        rawInput = *given;
    else if (announced)
        rawInput = announced->rawInput;
    QStringList locations = GrokACPDecoder::locationPaths(toolCall["locations"]);
    if (locations.isEmpty() && announced)
        locations = announced->locations;

    const QString toolName = GrokACPDecoder::toolName(kind);
    const JSONValue input = GrokACPDecoder::normalizedInput(kind, rawInput, locations);
    const QStringList editPaths = GrokACPDecoder::editPaths(kind, rawInput, locations);

    if (const std::shared_ptr<ConflictCoordinator> conflicts = scaffold.conflictCoordinator(); conflicts && !editPaths.isEmpty()) {
        auto arbitrating =
            conflicts->arbitrate(scaffold.sessionOrUnknown().rawValue(), QString(), editPaths, toolCallID);
        const ArbitrationOutcome arbitration = co_await arbitrating;
        const bool blocked = arbitration.resolution == ConflictResolution::deferred
                             || arbitration.resolution == ConflictResolution::cancelled;
        if (blocked || arbitration.refreshNotice)
            co_return GrokACPDecisionMapping::permissionOutcome(Decision::deny(), options);
    }

    if (const std::optional<ApprovalResolved> cached = scaffold.approvals()->cachedDecision(toolName, input))
        co_return GrokACPDecisionMapping::permissionOutcome(cached->decision, options);

    Risk risk = RiskClassifier::classify(toolName, input);
    if (kind == QLatin1String("delete")) {
        risk = Risk::destructive;
    } else if (risk == Risk::readOnly) {
        // Reading is harmless inside the chat's own folder; elsewhere on this machine it may
        // reach keys and other projects, so the user is asked, in auto mode too.
        if (staysInside(m_workRoot, input, locations, m_workRootOnHost))
            co_return GrokACPDecisionMapping::permissionOutcome(Decision::allow(), options);
    } else if (m_autoApprove && risk != Risk::destructive && risk != Risk::unknown) {
        co_return GrokACPDecisionMapping::permissionOutcome(Decision::allow(), options);
    }

    const ApprovalRequest request{
        ApprovalID::generate(),
        scaffold.sessionOrUnknown(),
        toolCallID,
        toolName,
        input,
        RiskClassifier::title(toolName, input),
        risk,
        std::nullopt,
        m_configuration.now(),
    };
    scaffold.emitEvent(AgentEvent::Kind::approvalRequested(request), kPermissionMethod);
    auto waiting = scaffold.approvals()->waitForDecision(request);
    const ApprovalResolved resolved = co_await waiting;
    scaffold.emitEvent(AgentEvent::Kind::approvalResolved(resolved));
    if (resolved.decision.is<Decision::CancelRun>()) {
        scaffold.interruptRequested = true;
        auto cancelling = cancelCurrentSession();
        co_await cancelling;
    }
    co_return GrokACPDecisionMapping::permissionOutcome(resolved.decision, options);
}

// ---- Pure parts ----

JSONValue GrokACPBackend::promptContent(const AgentInput &input)
{
    JSONValue::Array blocks;
    for (const AgentInput::Part &part : input.parts) {
        QString text;
        if (const auto *plain = std::get_if<AgentInput::Text>(&part))
            text = plain->text;
        else if (const auto *context = std::get_if<AgentInput::Context>(&part))
            text = QLatin1Char('[') + context->label + QStringLiteral("]\n") + context->body;
        blocks.push_back(JSONValue::object({{QStringLiteral("type"), JSONValue("text")}, {QStringLiteral("text"), JSONValue(text)}}));
    }
    return JSONValue(std::move(blocks));
}

RunFinished::Outcome GrokACPBackend::outcome(const std::optional<QString> &stopReason, bool interrupted)
{
    if (interrupted)
        return RunFinished::Outcome::interrupted;
    if (!stopReason)
        return RunFinished::Outcome::completed;
    if (*stopReason == QLatin1String("cancelled"))
        return RunFinished::Outcome::interrupted;
    if (*stopReason == QLatin1String("max_tokens") || *stopReason == QLatin1String("max_turn_requests"))
        return RunFinished::Outcome::maxTurns;
    // end_turn, completed, refusal and reasons this client does not know.
    return RunFinished::Outcome::completed;
}

bool GrokACPBackend::staysInside(const QString &root, const JSONValue &input, const QStringList &locations,
                                 bool resolveLinks)
{
    if (root.isEmpty())
        return false;
    QStringList paths = locations;
    for (const char *key : {"file_path", "path", "filePath", "notebook_path", "directory", "dir", "cwd"}) {
        if (const std::optional<QString> path = stringField(input, key))
            paths.append(*path);
    }
    const QString cleanRoot = QDir::cleanPath(root);
    const auto within = [](const QString &path, const QString &folder) {
        return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
    };
    const QString canonicalRoot = resolveLinks ? QFileInfo(cleanRoot).canonicalFilePath() : QString();
    for (const QString &given : paths) {
        if (given.isEmpty())
            continue;
        // A shell or the agent may expand "~" to the home folder.
        if (given.startsWith(QLatin1Char('~')))
            return false;
        const QString absolute = QDir::isAbsolutePath(given) ? given : cleanRoot + QLatin1Char('/') + given;
        const QString clean = QDir::cleanPath(absolute);
        if (!within(clean, cleanRoot))
            return false;
        // A link inside the folder may lead out of it.
        if (resolveLinks) {
            const QString canonical = QFileInfo(clean).canonicalFilePath();
            if (!canonical.isEmpty() && (canonicalRoot.isEmpty() || !within(canonical, canonicalRoot)))
                return false;
        }
    }
    return true;
}

} // namespace kelvane
