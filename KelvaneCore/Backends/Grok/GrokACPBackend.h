#pragma once

#include "Backends/AgentRunScaffold.h"
#include "Backends/Backend.h"
#include "Backends/Grok/GrokACPDecoder.h"
#include "Process/JSONRPCConnection.h"

#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// Runs the Grok tool for one chat over the Agent Client Protocol ("grok agent stdio"): one
// process and one prompt turn per run, on this machine or in the chat's sandbox container. The
// run opens an ACP session (or reloads the chat's earlier one), sends the prompt, turns the
// agent's session updates into events while the prompt is pending and answers the agent's
// permission requests by the option ids it offered. A follow-up message is a resumed run.
//
// Main-thread object, shared: runs and the agent's requests keep it alive while they last.
// Create it with create(); the application's backend factory passes executable "grok".
class GrokACPBackend final : public AgentBackendOf<BackendID::grok>,
                             public std::enable_shared_from_this<GrokACPBackend>
{
    struct Token
    {
    };

public:
    struct Configuration
    {
        QString executable = QStringLiteral("grok");
        QString clientName = QStringLiteral("Kelvane");
        QString clientVersion = QStringLiteral("0.1");
        std::function<Timestamp()> now = &Timestamp::now;
        // How long a run whose prompt failed waits for the agent to exit on its own before it
        // reports the failure without an exit status.
        std::chrono::milliseconds exitWaitAfterFailedPrompt{5'000};
    };

    [[nodiscard]] static std::shared_ptr<GrokACPBackend> create(Configuration configuration, AgentRunServices services);
    GrokACPBackend(Token, Configuration configuration, AgentRunServices services);
    ~GrokACPBackend() override;

    [[nodiscard]] BackendCapabilities capabilities() const override { return m_capabilities; }
    [[nodiscard]] static BackendCapabilities grokCapabilities();

    [[nodiscard]] AgentEventStream start(const RunSpec &spec) override;
    [[nodiscard]] AgentEventStream resume(const ResumeSpec &spec) override;
    // Always throws BackendError::unsupported: a follow-up is a resumed run.
    QCoro::Task<void> send(AgentInput input) override;
    QCoro::Task<void> respond(ApprovalID id, Decision decision) override;
    QCoro::Task<bool> respondAs(ApprovalID id, Decision decision, QString decidedBy) override;
    QCoro::Task<void> interrupt() override;
    QCoro::Task<void> shutdown() override;

    [[nodiscard]] const std::shared_ptr<ApprovalCoordinator> &approvals() const { return m_run->approvals(); }
    [[nodiscard]] const Configuration &configuration() const { return m_configuration; }
    // The ACP session id once a session is open; it outlives the run.
    [[nodiscard]] const std::optional<QString> &backendSessionID() const { return m_run->backendSessionID; }

    // Answers one request of the agent: permission requests, and -32601 for what this client
    // does not serve. Nothing is answered once the run's connection is gone. Never fails.
    QCoro::Task<void> handleInboundRequest(JSONRPCConnection::InboundRequest request);

    // The ACP content blocks of a prompt: one "text" block per part.
    [[nodiscard]] static JSONValue promptContent(const AgentInput &input);
    [[nodiscard]] static RunFinished::Outcome outcome(const std::optional<QString> &stopReason, bool interrupted);
    // True when every path the call names lies inside root (relative paths count from root).
    // A call that names no path works in root.
    [[nodiscard]] static bool staysInside(const QString &root, const JSONValue &input, const QStringList &locations,
                                          bool resolveLinks);

private:
    using EventSender = AsyncChannel<AgentEvent>::Sender;

    AgentEventStream makeStream(RunSpec run, std::optional<QString> resumeSessionID);
    static QCoro::Task<void> runLoop(std::shared_ptr<GrokACPBackend> self, RunSpec run,
                                     std::optional<QString> resumeSessionID, EventSender continuation);
    // Launch, handshake and session; returns the connection. Throws what fails.
    QCoro::Task<std::shared_ptr<JSONRPCConnection>> openRun(const RunSpec &run,
                                                            const std::optional<QString> &resumeSessionID);
    QCoro::Task<QString> openSession(std::shared_ptr<JSONRPCConnection> rpc, const RunSpec &run,
                                     std::optional<QString> resumeSessionID, bool supportsLoad);
    static QCoro::Task<void> pumpNotifications(std::shared_ptr<GrokACPBackend> self,
                                               std::shared_ptr<JSONRPCConnection> rpc, AsyncLatch<bool> done);
    // Ends a prompt turn whose prompt got no answer and neither interrupt nor shutdown explains.
    QCoro::Task<void> reportFailedPrompt();
    QCoro::Task<void> drainOutstandingApprovals();
    QCoro::Task<void> teardownTurn();
    QCoro::Task<void> cancelCurrentSession();
    QCoro::Task<void> handlePermissionRequest(JSONRPCConnection::InboundRequest request,
                                              std::shared_ptr<JSONRPCConnection> rpc);
    QCoro::Task<JSONValue> decidePermission(JSONValue params, JSONValue::Array options);
    void approvalHandled();

    const BackendCapabilities m_capabilities = grokCapabilities();
    const Configuration m_configuration;
    const std::shared_ptr<AgentRunScaffold> m_run;
    std::shared_ptr<JSONRPCConnection> m_rpc;
    GrokACPDecoder m_decoder;
    bool m_autoApprove = false;
    // The folder the agent works in (the worktree, or the container's working folder); reads
    // inside it are allowed without asking.
    QString m_workRoot;
    bool m_workRootOnHost = true;
    std::optional<QString> m_acpSessionID;
    bool m_sessionCancelled = false; // session/cancel was sent in this run
    int m_inflightApprovals = 0;
    std::optional<AsyncLatch<bool>> m_approvalsDrained;
};

} // namespace kelvane
