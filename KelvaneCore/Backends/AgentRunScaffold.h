#pragma once

// What the Codex and Grok backends share around their agent protocols: the run's event stream
// and its numbering, the launch on this machine or in the chat's sandbox container with its
// environment and interceptor registrations, the standard-error tail, the end-of-run texts and
// the release of what a run holds.

#include "Approvals/ApprovalCoordinator.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Approvals/MCPApprovalServer.h"
#include "Async/AsyncLatch.h"
#include "Backends/AgentStderrTail.h"
#include "Backends/Backend.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Process/ProcessHost.h"
#include "Sandbox/ContainerManager.h"
#include "Settings/SettingsKeys.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SettingsStore;

// The services a backend of this family is built with. Only approvals is the chat's own; the
// rest are the application's and may be absent (null approvals: a new coordinator; no
// credentials: nothing provisioned for runs on this machine), except settings: the store is
// always passed.
struct AgentRunServices final
{
    std::shared_ptr<ApprovalCoordinator> approvals;
    std::shared_ptr<ContainerManager> containerManager;
    std::shared_ptr<ConflictCoordinator> conflictCoordinator;
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry;
    std::shared_ptr<GitHubHostCredentials> gitHubCredentials;
    SettingsStore *settings = nullptr;
};

// The run state one backend object keeps for its one run at a time, and the steps every run
// of the family takes. Main-thread object, shared: interceptor handlers hold it weakly.
class AgentRunScaffold final : public std::enable_shared_from_this<AgentRunScaffold>
{
    struct Token
    {};

public:
    using EventSender = AsyncChannel<AgentEvent>::Sender;

    // What differs between the backends of the family.
    struct Profile
    {
        BackendID backend = BackendID::codex;
        QString executable;
        std::function<Timestamp()> now = &Timestamp::now;
        // Written before each stderr line echoed when KELVANE_DEBUG_STDERR is set; absent: no echo.
        std::optional<QString> stderrEchoPrefix;
        StdinMode hostStdin = StdinMode::pipe;
        // On this machine in a process group of its own, so that a kill reaches what it started.
        bool ownProcessGroup = false;
        bool closeStdinInContainer = false;
    };

    static constexpr QLatin1StringView kCommandTracingKey = SettingsKeys::kCommandTracingEnabled;
    static constexpr QLatin1StringView kDebugStderrVariable{"KELVANE_DEBUG_STDERR"};
    static constexpr std::chrono::seconds kTerminateGrace{3};
    static constexpr std::chrono::seconds kInterruptGrace{5};
    static constexpr std::chrono::seconds kGroupKillGrace{8};
    // How long the output may stay open after the agent exited (a background job it started can hold it).
    static constexpr std::chrono::seconds kExitStreamGrace{2};

    // Throws std::invalid_argument when the services carry no settings store.
    [[nodiscard]] static std::shared_ptr<AgentRunScaffold> create(Profile profile, AgentRunServices services);
    AgentRunScaffold(Token, Profile profile, AgentRunServices services);
    ~AgentRunScaffold();

    // ---- The run's stream and its events ----

    // First step of every run: takes the stream, the chat, fresh flags and a new stderr tail.
    // onConsumerGone runs when the consumer drops the stream before the run finished it; the
    // backend stops its run there.
    void beginRun(const RunSpec &run, EventSender continuation, std::function<void()> onConsumerGone = {});
    // Numbers and sends one event; sent nowhere (numbered all the same) without a stream. A
    // second runFinished in one run is dropped unnumbered.
    void emitEvent(AgentEvent::Kind kind, std::optional<QString> nativeType = std::nullopt);
    void emitRunFinished(RunFinished::Outcome outcome);
    void emitError(const QString &message);
    // Ends the stream normally, or with the error.
    void finishStream(std::exception_ptr error = nullptr);

    // ---- Launch ----

    // True when the run goes into its container: whenever it has a container spec. Without a
    // container manager such a run fails with ContainerError::unavailable; it never runs here.
    [[nodiscard]] bool runsInContainer(const RunSpec &run) const;
    // Launches configuration.executable with the arguments here or in the container, stores the
    // handle and starts the stderr reader. Throws what the launch throws; the handle is null then.
    QCoro::Task<std::shared_ptr<ProcessHandle>> launch(const RunSpec &run, QStringList arguments);

    // What an agent on this machine gets: the run's extra environment, the provisioned
    // credentials over it (without GH_CONFIG_DIR).
    [[nodiscard]] static Environment hostEnvironment(const RunSpec &run, Environment credentials);
    // In a container: its environment, the run's extra environment over it, the hooks over both.
    [[nodiscard]] static Environment containerEnvironment(const RunSpec &run, const ContainerSpec &container,
                                                          const Environment &hooks);

    // ---- The end ----

    // After the exit, how long the standard-error reader may take to hand over its last lines.
    static constexpr std::chrono::milliseconds kStderrDrain{1'000};
    // Waits up to the limit for the stderr reader to hand over the last lines, then stops it.
    QCoro::Task<void> drainStderr(std::chrono::nanoseconds limit);
    // After a start that failed before the agent answered (its connection closed): the tool's
    // exit message with its plain cause when the exit, waited for up to `wait`, says the tool
    // is missing; nothing otherwise.
    QCoro::Task<std::optional<QString>> missingToolAfterFailedStart(QString label, bool containerized,
                                                                    std::chrono::milliseconds wait);
    void cancelStderrReader();
    // Runs the launch's clean-up action (credential files) once.
    void runCleanUp();
    // With stopProcess: closes stdin and terminates the process (TERM, 3 s, KILL, 3 s,
    // force-close). Then unregisters the interceptor token and gives the container back.
    // Idempotent.
    QCoro::Task<void> teardown(bool stopProcess);

    // "<label> was killed (SIGKILL, status 137) — possibly out of memory" + tail or ".", or
    // "<label> exited with status N" + tail, after the plain cause of a missing tool.
    [[nodiscard]] static QString exitStatusMessage(const QString &label, qint32 status, const QString &tail,
                                                   bool containerized = false);
    // The same, but a kill of a process whose container the application stopped names why.
    [[nodiscard]] QCoro::Task<QString> exitMessage(QString label, qint32 status, QString tail);

    // ---- State ----

    [[nodiscard]] const Profile &profile() const { return m_profile; }
    [[nodiscard]] const std::shared_ptr<ApprovalCoordinator> &approvals() const { return m_approvals; }
    [[nodiscard]] const std::shared_ptr<ContainerManager> &containerManager() const { return m_containerManager; }
    [[nodiscard]] const std::shared_ptr<ConflictCoordinator> &conflictCoordinator() const
    {
        return m_conflictCoordinator;
    }
    [[nodiscard]] const std::shared_ptr<ProcessHandle> &handle() const { return m_handle; }
    void clearHandle() { m_handle.reset(); }
    [[nodiscard]] const std::shared_ptr<AgentStderrTail> &stderrTail() const { return m_stderrTail; }
    [[nodiscard]] const std::optional<SessionID> &sessionID() const { return m_sessionID; }
    // The chat's id, or "unknown" outside a run.
    [[nodiscard]] SessionID sessionOrUnknown() const;
    [[nodiscard]] const std::optional<QString> &activeContainerName() const { return m_activeContainerName; }
    [[nodiscard]] const std::optional<QString> &interceptorToken() const { return m_interceptorToken; }
    [[nodiscard]] quint64 provisionalSeq() const { return m_provisionalSeq; }

    bool interruptRequested = false;
    bool terminating = false;
    bool sawRunFinished = false;
    std::optional<QString> backendSessionID;

private:
    struct StderrReader;
    void installInterceptor(const RunSpec &run, const ContainerSpec &container, Environment &environment);

    const Profile m_profile;
    ProcessHost m_processHost;
    const std::shared_ptr<ApprovalCoordinator> m_approvals;
    const std::shared_ptr<ContainerManager> m_containerManager;
    std::optional<QString> m_activeContainerName;
    const std::shared_ptr<ConflictCoordinator> m_conflictCoordinator;
    const std::shared_ptr<ApprovalServerRegistry> m_approvalServerRegistry;
    const std::shared_ptr<GitHubHostCredentials> m_gitHubCredentials;
    SettingsStore &m_settings;
    std::shared_ptr<MCPApprovalServer> m_interceptorServer;
    std::optional<QString> m_interceptorToken;
    std::shared_ptr<ProcessHandle> m_handle;
    EventSender m_continuation;
    std::optional<SessionID> m_sessionID;
    quint64 m_provisionalSeq = 0;
    std::shared_ptr<AgentStderrTail> m_stderrTail = std::make_shared<AgentStderrTail>();
    std::shared_ptr<StderrReader> m_stderrReader;
    std::function<void()> m_cleanUp;
};

} // namespace kelvane
