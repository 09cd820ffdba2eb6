#pragma once

#include "Approvals/ApprovalCoordinator.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Approvals/MCPApprovalServer.h"
#include "Backends/Backend.h"
#include "Backends/Claude/ClaudeLaunch.h"
#include "Backends/HostExec.h"
#include "Conflicts/ConflictCoordinator.h"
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
    using Configuration = ClaudeCodeConfiguration;

    // What the backend works with. The first three are the chat's own; the rest are shared by
    // the application and may be absent, except settings: the store is always passed.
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

    [[nodiscard]] static std::shared_ptr<ClaudeCodeBackend> create(Configuration configuration, Services services);
    // Removes the run folders and the containers' run files (each holds an approval server's
    // bearer token) that an application killed mid-run left in the private socket folder; call
    // at launch, before any run starts. Returns how many went.
    static qsizetype removeStaleRunFolders();
    ClaudeCodeBackend(Token, Configuration configuration, Services services);
    ~ClaudeCodeBackend() override;

    [[nodiscard]] BackendCapabilities capabilities() const override { return m_capabilities; }

    [[nodiscard]] AgentEventStream start(const RunSpec &spec) override;
    [[nodiscard]] AgentEventStream resume(const ResumeSpec &spec) override;
    QCoro::Task<void> send(AgentInput input) override;
    QCoro::Task<void> respond(ApprovalID id, Decision decision) override;
    QCoro::Task<bool> respondAs(ApprovalID id, Decision decision, QString decidedBy) override;
    QCoro::Task<void> interrupt() override;
    QCoro::Task<void> shutdown() override;

    [[nodiscard]] const std::shared_ptr<ApprovalCoordinator> &approvals() const { return m_approvals; }
    [[nodiscard]] const std::shared_ptr<MCPApprovalServer> &approvalServer() const { return m_approvalServer; }
    [[nodiscard]] const Configuration &configuration() const { return m_configuration; }
    // The tool's own session id, from the last sessionStarted event.
    [[nodiscard]] const std::optional<QString> &backendSessionID() const { return m_backendSessionID; }

    // Answers one gated tool call: conflict arbitration of edited files, agent questions to the
    // user, a remembered rule, auto mode, else the user. Never fails.
    [[nodiscard]] QCoro::Task<MCPApprovalServer::Reply> handleApprovalCall(MCPApprovalServer::ApprovalCall call);

    // ---- Host commands of sandboxed agents ----

    static constexpr qsizetype kHostOutputCap = HostExec::kOutputCap;

    // HostExec::handleCall, surfaceConflict and run, with the backend kept alive meanwhile.
    [[nodiscard]] QCoro::Task<MCPApprovalServer::HostExecReply> handleHostExecCall(MCPApprovalServer::HostExecCall call,
                                                                                   QString workdir);
    [[nodiscard]] QCoro::Task<bool> surfaceHostCommandConflict(QString command, QList<HostCommandConflict> conflicts);
    [[nodiscard]] QCoro::Task<MCPApprovalServer::HostExecReply> runOnHost(QString command, QString workdir);
    [[nodiscard]] static QCoro::Task<QString> collect(ProcessHandle::LineStream &lines, qsizetype cap)
    {
        return HostExec::collect(lines, cap);
    }
    [[nodiscard]] static QString conflictSessionNames(const QList<HostCommandConflict> &conflicts)
    {
        return HostExec::conflictSessionNames(conflicts);
    }
    [[nodiscard]] static QString hostConflictDenial(const QList<HostCommandConflict> &conflicts)
    {
        return HostExec::conflictDenial(conflicts);
    }
    [[nodiscard]] static QString hostCommandLine(const QString &command) { return HostExec::commandLine(command); }

    // ---- The launch (ClaudeLaunch) ----

    using LaunchInputs = ClaudeLaunch::Inputs;
    [[nodiscard]] static Environment mcpTimeoutEnv() { return ClaudeLaunch::mcpTimeoutEnv(); }
    [[nodiscard]] static Environment printBackgroundWaitEnv() { return ClaudeLaunch::printBackgroundWaitEnv(); }
    [[nodiscard]] static QStringList allowedTools(const LaunchInputs &inputs) { return ClaudeLaunch::allowedTools(inputs); }
    [[nodiscard]] static QStringList launchArguments(const LaunchInputs &inputs)
    {
        return ClaudeLaunch::arguments(inputs);
    }
    [[nodiscard]] static Environment hostEnvironment(const RunSpec &run, Environment credentials)
    {
        return ClaudeLaunch::hostEnvironment(run, std::move(credentials));
    }
    [[nodiscard]] static Environment containerEnvironment(const RunSpec &run, const ContainerSpec &container,
                                                          const Environment &hookEnvironment)
    {
        return ClaudeLaunch::containerEnvironment(run, container, hookEnvironment);
    }

private:
    struct RunResources;
    class StderrTail;
    class CaptureFile;

    using EventSender = AsyncChannel<AgentEvent>::Sender;

    AgentEventStream makeStream(RunSpec run, QStringList resumeArgs);
    static QCoro::Task<void> runLoop(std::shared_ptr<ClaudeCodeBackend> self, RunSpec run, QStringList resumeArgs,
                                     EventSender continuation);
    QCoro::Task<void> prepareAndStream(const RunSpec &run, const QStringList &resumeArgs, RunResources &resources);
    // The plain cause of a run that failed while starting, when the launch's error or the
    // tool's exit names one; the exit is waited for a little.
    QCoro::Task<std::optional<QString>> diagnoseFailedStart(const RunSpec &run, RunResources &resources,
                                                            std::exception_ptr failure);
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
    // Set by shutdown, for the backend's lifetime.
    bool m_terminating = false;
    // What one run has seen and asked for; a fresh value at the start of every run.
    struct RunState
    {
        bool autoApprove = false;
        bool interruptRequested = false;
        bool sawRunFinished = false;
        bool sawResult = false; // the tool's result line (a turn end or a run end) arrived
        bool sawFirstOutput = false;
        bool spawnStalled = false;
        bool reportedBackgroundWaitCutoff = false;
    };
    RunState m_run;
    std::optional<QString> m_backendSessionID;
    HostExec m_hostExec;
};

} // namespace kelvane
