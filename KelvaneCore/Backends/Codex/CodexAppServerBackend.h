#pragma once

#include "Backends/AgentRunScaffold.h"
#include "Backends/Backend.h"
#include "Backends/Codex/CodexAppServerDecoder.h"
#include "Process/JSONRPCConnection.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// Runs a chat on `codex app-server`, a JSON-RPC server on the child's standard streams: one
// process per run, which opens (or resumes) the chat's thread and runs one turn. The server's
// approval requests go through the backend's approval coordinator; its notifications become
// events. A follow-up is a new run on the same thread.
//
// Main-thread object, shared; create it with create(). The application's backend factory makes
// one per chat with the default configuration and the application's services.
class CodexAppServerBackend final : public AgentBackendOf<BackendID::codex>,
                                    public std::enable_shared_from_this<CodexAppServerBackend>
{
    struct Token
    {};

public:
    struct Configuration
    {
        QString executable = QStringLiteral("codex");
        QString clientName = QStringLiteral("Kelvane");
        QString clientVersion = QStringLiteral("0.1");
        QString approvalPolicy = QStringLiteral("on-request"); // the thread's approval policy
        std::function<Timestamp()> now = &Timestamp::now;
        // How long the server may take to answer initialize, thread start or resume and turn
        // start; a hung server would otherwise keep the chat running for ever.
        std::chrono::milliseconds requestTimeout{60'000};
    };

    [[nodiscard]] static std::shared_ptr<CodexAppServerBackend> create(Configuration configuration,
                                                                       AgentRunServices services);
    CodexAppServerBackend(Token, Configuration configuration, AgentRunServices services);
    ~CodexAppServerBackend() override;

    [[nodiscard]] static BackendCapabilities codexCapabilities();
    [[nodiscard]] BackendCapabilities capabilities() const override { return codexCapabilities(); }

    [[nodiscard]] AgentEventStream start(const RunSpec &spec) override;
    [[nodiscard]] AgentEventStream resume(const ResumeSpec &spec) override;
    QCoro::Task<void> send(AgentInput input) override;
    QCoro::Task<void> respond(ApprovalID id, Decision decision) override;
    QCoro::Task<bool> respondAs(ApprovalID id, Decision decision, QString decidedBy) override;
    // Answers open approval requests with cancel first, then asks the server to interrupt the
    // turn, then kills the process if it has not ended 8 s later.
    QCoro::Task<void> interrupt() override;
    QCoro::Task<void> shutdown() override;

    // The thread id; the session controller passes it back for follow-ups.
    [[nodiscard]] const std::optional<QString> &backendSessionID() const { return m_run->backendSessionID; }
    void setBackendSessionID(std::optional<QString> id) { m_run->backendSessionID = std::move(id); }
    [[nodiscard]] const std::shared_ptr<ApprovalCoordinator> &approvals() const { return m_run->approvals(); }
    [[nodiscard]] const Configuration &configuration() const { return m_configuration; }

    // ---- Wire values ----

    // "read-only", "danger-full-access", else "workspace-write".
    [[nodiscard]] static QString sandboxText(const std::optional<SandboxMode> &mode);
    // Lower-cased, and only minimal, low, medium, high or xhigh.
    [[nodiscard]] static std::optional<QString> effortText(const std::optional<QString> &effort);
    [[nodiscard]] static JSONValue userInput(const AgentInput &input);
    [[nodiscard]] static RunFinished::Outcome outcome(const std::optional<QString> &turnStatus, bool interrupted);
    // The per-thread configuration of thread/start and thread/resume: the worktree trusted.
    [[nodiscard]] static JSONValue threadConfig(const QString &worktree);

private:
    using EventSender = AsyncChannel<AgentEvent>::Sender;
    using InboundRequest = JSONRPCConnection::InboundRequest;

    AgentEventStream makeStream(RunSpec run, std::optional<QString> resumeThreadID);
    static QCoro::Task<void> runLoop(std::shared_ptr<CodexAppServerBackend> self, RunSpec run,
                                     std::optional<QString> resumeThreadID, EventSender continuation);
    // The request's result; absent (and timedOutRequest set) when the limit passed.
    QCoro::Task<std::optional<JSONValue>> boundedRequest(std::shared_ptr<JSONRPCConnection> rpc, QString method,
                                                         JSONValue params);
    QCoro::Task<void> teardownTurn();
    QCoro::Task<void> interruptCurrentTurn();
    static QCoro::Task<void> dispatchInbound(std::weak_ptr<CodexAppServerBackend> weak, InboundRequest request);
    QCoro::Task<void> handleInboundRequest(InboundRequest request);
    QCoro::Task<void> handleReviewApproval(InboundRequest request, std::shared_ptr<JSONRPCConnection> rpc, bool legacy);
    QCoro::Task<void> handlePermissionsApproval(InboundRequest request, std::shared_ptr<JSONRPCConnection> rpc);
    QCoro::Task<ApprovalResolved> askUser(ApprovalRequest request, QString nativeType);
    QCoro::Task<void> afterDecision(const Decision &decision);
    static void replyIgnoringFailure(JSONRPCConnection &rpc, const JSONValue &id, const JSONValue &result);
    // A decision other than an allow: what the item, once declined, shows.
    void noteDenial(const QString &itemID, const Decision &decision);

    const Configuration m_configuration;
    const std::shared_ptr<AgentRunScaffold> m_run;
    QHash<QString, QStringList> m_fileChangePathsByItem;
    // The current run's: the approval handlers tell it the user's denials.
    CodexAppServerDecoder m_decoder;
    std::shared_ptr<JSONRPCConnection> m_rpc;
    std::optional<QString> m_currentThreadID;
    std::optional<QString> m_currentTurnID;
    std::optional<QString> m_timedOutRequest;
    bool m_turnInterruptSent = false;
    // While interrupt() answers the open requests: their handlers leave the turn to it.
    bool m_cancellingForInterrupt = false;
    int m_decisionsOpen = 0;
    std::optional<AsyncLatch<bool>> m_decisionsSettled;
};

} // namespace kelvane
