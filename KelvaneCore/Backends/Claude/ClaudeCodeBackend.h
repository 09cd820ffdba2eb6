#pragma once

#include "Approvals/ApprovalCoordinator.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Approvals/MCPApprovalServer.h"
#include "Backends/Backend.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Credentials/GitHubCredentialSettings.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Process/ProcessHost.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

class SettingsStore;

// Runs the Claude Code tool for one chat: one process per run in print mode with stream-json
// in and out, on this machine or in the chat's sandbox container. Every run gets a fresh
// bearer token with its handlers on an approval server, so the tool's gated calls come back to
// handleApprovalCall(); the prompt goes in as one JSON line, every output line becomes events.
//
// Lives on the main thread and is shared: runs and approval calls keep it alive while they
// last; the server's handlers hold it weakly. Create it with create().
class ClaudeCodeBackend final : public AgentBackendOf<BackendID::claudeCode>,
                                public std::enable_shared_from_this<ClaudeCodeBackend>
{
    struct Token
    {
    };

public:
    struct Configuration
    {
        QString executable = QStringLiteral("claude");
        bool includePartialMessages = false;
        QStringList allowedTools{QStringLiteral("Read"), QStringLiteral("Glob"), QStringLiteral("Grep")};
        bool closeStdinAfterPrompt = true;
        bool strictMCPConfig = true;
        std::optional<QString> settings;
        std::optional<QString> captureDirectory; // every raw output line is copied there
        std::function<Timestamp()> now = &Timestamp::now;
        // How long a sandboxed run may stay silent before it counts as stalled.
        std::chrono::milliseconds stalledStartDelay{60'000};
    };

    // What the backend works with. The first three are the chat's own; the rest are shared by
    // the application and may be absent. settings null means the shared store.
    struct Services
    {
        std::shared_ptr<MCPApprovalServer> approvalServer;
        std::shared_ptr<ApprovalCoordinator> approvals;
        std::shared_ptr<ContainerManager> containerManager;
        std::shared_ptr<ConflictCoordinator> conflictCoordinator;
        std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry;
        std::shared_ptr<GitHubHostCredentials> gitHubCredentials;
        SettingsStore *settings = nullptr;
    };

    // The shared Control containers; a run in one of them registers on the registry's server.
    static const QStringList kSharedControlContainerNames;
    static constexpr QLatin1StringView kCommandTracingKey{"kelvane.container.commandTracing"};

    [[nodiscard]] static std::shared_ptr<ClaudeCodeBackend> create(Configuration configuration, Services services);
    ClaudeCodeBackend(Token, Configuration configuration, Services services);
    ~ClaudeCodeBackend() override;

    [[nodiscard]] BackendCapabilities capabilities() const override { return m_capabilities; }

    [[nodiscard]] AgentEventStream start(const RunSpec &spec) override;
    [[nodiscard]] AgentEventStream resume(const ResumeSpec &spec) override;
    QCoro::Task<void> send(AgentInput input) override;
    QCoro::Task<void> respond(ApprovalID id, Decision decision) override;
    QCoro::Task<void> interrupt() override;
    QCoro::Task<void> shutdown() override;

    [[nodiscard]] const std::shared_ptr<ApprovalCoordinator> &approvals() const { return m_approvals; }
    // The tool's own session id, from the last sessionStarted event.
    [[nodiscard]] const std::optional<QString> &backendSessionID() const { return m_backendSessionID; }

    // Answers one gated tool call: conflict arbitration of edited files, agent questions to the
    // user, a remembered rule, auto mode, else the user. Never fails.
    [[nodiscard]] QCoro::Task<MCPApprovalServer::Reply> handleApprovalCall(MCPApprovalServer::ApprovalCall call);

    // ---- Host commands of sandboxed agents ----

    static constexpr QLatin1StringView kGitHubInSandboxKey = GitHubCredentialSettings::kAvailableInSandboxKey;
    static constexpr qsizetype kHostOutputCap = 65'536; // bytes per output stream

    // Asks the user (once, after an allow-always, for the backend's lifetime), checks the
    // command against other chats' running host commands, and runs it with the user's login
    // shell in workdir. An edited input is ignored: the command as sent runs.
    [[nodiscard]] QCoro::Task<MCPApprovalServer::HostExecReply> handleHostExecCall(MCPApprovalServer::HostExecCall call,
                                                                                   QString workdir);
    // Puts a conflict with other chats' host commands to the user; true means run anyway.
    [[nodiscard]] QCoro::Task<bool> surfaceHostCommandConflict(QString command, QList<HostCommandConflict> conflicts);
    // Runs the command to its end. A launch failure is a ran reply with status -1.
    [[nodiscard]] QCoro::Task<MCPApprovalServer::HostExecReply> runOnHost(QString command, QString workdir);
    // The lines of a stream up to cap bytes (the line that crosses it is kept whole), marked
    // "\n…(output truncated)" when lines were dropped. A failing stream ends the collection.
    [[nodiscard]] static QCoro::Task<QString> collect(ProcessHandle::LineStream &lines, qsizetype cap);
    // 'A'; 'A' and 'B'; 'A', 'B', and 3 more; "another session" for none.
    [[nodiscard]] static QString conflictSessionNames(const QList<HostCommandConflict> &conflicts);
    [[nodiscard]] static QString hostConflictDenial(const QList<HostCommandConflict> &conflicts);
    // One line: line feeds as spaces, trimmed, at most 80 characters (79 and "…").
    [[nodiscard]] static QString hostCommandLine(const QString &command);

    // ---- The launch: one builder for fresh and resumed runs, here and in a container ----

    // MCP_TIMEOUT and MCP_TOOL_TIMEOUT; CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS.
    [[nodiscard]] static Environment mcpTimeoutEnv();
    [[nodiscard]] static Environment printBackgroundWaitEnv();

    struct LaunchInputs
    {
        const Configuration &configuration;
        const RunSpec &run;
        bool hasConflictCoordinator = false;
        QString mcpConfig; // what follows --mcp-config
        QStringList resumeArgs;
    };
    [[nodiscard]] static QStringList allowedTools(const LaunchInputs &inputs);
    [[nodiscard]] static QStringList launchArguments(const LaunchInputs &inputs);
    // Base, extra environment, then the host credentials (without GH_CONFIG_DIR); later wins.
    [[nodiscard]] static Environment hostEnvironment(const RunSpec &run, Environment credentials);
    // Base, the container's environment, extra environment, then the hook environment.
    [[nodiscard]] static Environment containerEnvironment(const RunSpec &run, const ContainerSpec &container,
                                                          const Environment &hookEnvironment);

private:
    struct RunResources;
    class StderrTail;
    class CaptureFile;

    using EventSender = AsyncChannel<AgentEvent>::Sender;

    AgentEventStream makeStream(RunSpec run, QStringList resumeArgs);
    static QCoro::Task<void> runLoop(std::shared_ptr<ClaudeCodeBackend> self, RunSpec run, QStringList resumeArgs,
                                     EventSender continuation);
    QCoro::Task<void> prepareAndStream(const RunSpec &run, const QStringList &resumeArgs, RunResources &resources);
    void registerHandlers(MCPApprovalServer &server, const QString &token, const RunSpec &run);
    struct LaunchPlan
    {
        bool inContainer = false;
        QStringList arguments;
        Environment environment;
    };
    LaunchPlan planLaunch(const RunSpec &run, const QStringList &resumeArgs, const QString &endpointHost,
                          quint16 endpointPort, const GitHubCredentialConfig &gitHub, RunResources &resources);
    QCoro::Task<std::shared_ptr<ProcessHandle>> launch(const RunSpec &run, const LaunchPlan &plan);
    void teardownRun();
    void emitEvent(AgentEvent::Kind kind, std::optional<QString> nativeType = std::nullopt);
    void noteBackgroundWaitCutoff();
    QCoro::Task<void> reportStalledSpawnIfSilent(std::shared_ptr<StderrTail> stderrTail);
    void sendInterruptSignal();
    [[nodiscard]] QCoro::Task<ApprovalResolved> askUser(ApprovalRequest request);
    [[nodiscard]] QString sessionText() const;
    [[nodiscard]] SettingsStore &settings() const;

    const BackendCapabilities m_capabilities = BackendCapabilities::claudeCode();
    const Configuration m_configuration;
    ProcessHost m_processHost;
    const std::shared_ptr<MCPApprovalServer> m_approvalServer;
    const std::shared_ptr<ApprovalServerRegistry> m_approvalServerRegistry;
    std::shared_ptr<MCPApprovalServer> m_runServer;
    const std::shared_ptr<ApprovalCoordinator> m_approvals;
    const std::shared_ptr<ContainerManager> m_containerManager;
    const std::shared_ptr<ConflictCoordinator> m_conflictCoordinator;
    const std::shared_ptr<GitHubHostCredentials> m_gitHubCredentials;
    SettingsStore *const m_settings;
    std::shared_ptr<ProcessHandle> m_handle;
    std::optional<QString> m_activeContainerName;
    EventSender m_continuation;
    std::optional<SessionID> m_sessionID;
    std::optional<QString> m_serverToken;
    quint64 m_provisionalSeq = 0;
    bool m_interruptRequested = false;
    bool m_terminating = false;
    bool m_sawRunFinished = false;
    bool m_sawResult = false; // the tool's result line (a turn end or a run end) arrived
    bool m_sawFirstOutput = false;
    bool m_spawnStalled = false;
    bool m_reportedBackgroundWaitCutoff = false;
    bool m_autoApprove = false;
    bool m_hostExecSessionGranted = false;
    std::optional<QString> m_backendSessionID;
    // Host commands under way; shutdown ends them.
    std::vector<std::shared_ptr<ProcessHandle>> m_hostCommands;
};

} // namespace kelvane
