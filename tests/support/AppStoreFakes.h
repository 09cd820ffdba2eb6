#pragma once

// Stand-ins for what the central store is built on: a backend factory that hands out gated
// backends, recorders of the launch reconciliations, and a metadata store in front of the real
// one in memory whose single operations can fail or wait.

#include "Async/AsyncLatch.h"
#include "Backends/BackendFactory.h"
#include "Intelligence/Intelligence.h"
#include "Locks/LockCoordination.h"
#include "Metadata/SessionMetadataStore.h"
#include "Sandbox/ContainerAvailability.h"
#include "Sandbox/ContainerHousekeeping.h"
#include "SyncHost/RemoteBroadcasts.h"
#include "SessionFakes.h"
#include "Trunk/TrunkCoordination.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace kelvane::test {

// One GatedBackend per chat, kept by chat id.
class FakeBackendFactory final : public BackendFactory
{
public:
    [[nodiscard]] std::shared_ptr<AgentBackend> makeBackend(const Session &session) override;

    QHash<SessionID, std::shared_ptr<GatedBackend>> backends;
    QList<SessionID> made; // in the order asked
};

// "reconcile <ids sorted, comma-separated>", "teardown <id>" (whether it was asked to wait for
// running commands in waits, one per teardown), "teardownShared", "recreateShared",
// "restartShared", "reclaimMemoryNow". A chat in failingTeardowns keeps its container: teardown
// answers with its name, "kelvane-<short id in lower case>-beta". A maintenance call whose name
// is in gates waits for that latch before it returns. Containers can run unless unavailable
// names a reason.
class RecordingContainers final : public ContainerHousekeeping, public ContainerAvailability
{
public:
    QCoro::Task<void> reconcile(QList<SessionID> activeSessions) override;
    QCoro::Task<std::optional<QString>> teardown(SessionID sessionID, bool waitForActive) override;
    QCoro::Task<void> teardownShared() override;
    QCoro::Task<void> recreateShared() override;
    QCoro::Task<void> restartShared() override;
    QCoro::Task<void> reclaimMemoryNow() override;
    [[nodiscard]] std::optional<QString> unavailableReason() const override { return unavailable; }
    [[nodiscard]] MemoryReclaim memoryReclaim() const override { return reclaim; }
    [[nodiscard]] std::optional<QString> sharedFoldersUnbounded() const override { return unbounded; }

    QStringList log;
    QHash<QString, AsyncLatch<bool>> gates;
    MemoryReclaim reclaim = MemoryReclaim::unknown;
    std::optional<QString> unbounded;
    QList<bool> waits;
    QSet<SessionID> failingTeardowns;
    std::optional<QString> unavailable;
};

// "reconstruct <ids sorted>", "releaseAll <id>", "releaseCompleted <id>", "withdrawWaits <id>"
class RecordingLocks final : public LockCoordination
{
public:
    QCoro::Task<void> reconstruct(QList<Session> activeChats) override;
    QCoro::Task<void> releaseAll(SessionID sessionID) override;
    QCoro::Task<void> releaseCompleted(SessionID sessionID) override;
    QCoro::Task<void> withdrawWaits(SessionID sessionID) override;

    QStringList log;
};

// "reconcileTrunks <project names>", "ensureTrunk <trunk path> <branch> <base>",
// "enqueue <chat> <target>", "sessionDiffStat <chat> <branch> <base>", "forgetShipState <chat>";
// events are not logged. ensureTrunk fails with ensureError when set; sessionDiffStat answers
// with trunkDiffStat.
class RecordingTrunk final : public TrunkCoordination
{
public:
    QCoro::Task<void> reconcileTrunks(QList<Project> projects) override;
    QCoro::Task<void> ensureTrunk(QString root, QString trunkPath, QString trunkBranch, GitRef base) override;
    QCoro::Task<void> handleEvent(SessionID, std::shared_ptr<SessionController>, AgentEvent) override { co_return; }
    void reconsiderAutoIntegration(const ProjectID &) override {}
    QCoro::Task<bool> enqueueShip(ShipRequest request) override;
    QCoro::Task<DiffStat> sessionDiffStat(QString root, QString trunkBranch, GitRef base, SessionID sessionID) override;
    void forgetShipState(const SessionID &sessionID) override;

    QStringList log;
    std::optional<QString> ensureError;
    DiffStat trunkDiffStat;
};

// Remote access running: every broadcast as a line, "events <chat> <kinds>",
// "approvalRequested <chat>", "approvalResolved", "sessionUpdated <chat> <title> <status> approvals=<n>",
// "dashboard chats=<n> messages=<n> tokens=<n>" (the snapshots are kept whole in dashboards).
class BroadcastSink final : public RemoteBroadcasts
{
public:
    [[nodiscard]] bool isRunning() const override { return running; }
    void events(const SessionID &sessionID, const QList<AgentEvent> &events) override;
    void approvalRequested(const ApprovalRequest &request) override;
    void approvalResolved(const ApprovalResolved &resolution) override;
    void sessionUpdated(const RemoteChatSummary &summary) override;
    void dashboard(const DashboardSnapshot &snapshot) override;

    bool running = true;
    QStringList log;
    QList<RemoteChatSummary> summaries;
    QList<DashboardSnapshot> dashboards;
    // The newest event of each chat sent so far, and the summaries that announced a later one.
    QHash<SessionID, quint64> broadcastSeq;
    QList<RemoteChatSummary> summariesAhead;
};

// Summaries wait until the test releases them, one answer per request in order; the other
// operations are the heuristic ones unless named below.
class GatedIntelligence final : public IntelligenceProviding
{
public:
    QCoro::Task<QString> summarize(Session session, QList<AgentEvent> events) override;
    // Titles and turn classifications wait too when their gate is on, in order of asking.
    QCoro::Task<std::optional<QString>> sessionName(QString firstMessage) override;
    QCoro::Task<std::optional<QString>> sessionName(QString firstMessage, QString context) override;
    QCoro::Task<TurnDisposition> classifyTurn(QString lastReply) override;

    void answerName(std::optional<QString> title);
    void answerClassification(TurnDisposition disposition);
    [[nodiscard]] qsizetype waitingNames() const { return m_names.size(); }
    [[nodiscard]] qsizetype waitingClassifications() const { return m_classifications.size(); }

    bool gateNames = false;
    bool gateClassifications = false;

    // Answers the oldest waiting request with this text.
    void answerSummary(const QString &text);
    [[nodiscard]] qsizetype waitingSummaries() const { return m_summaries.size(); }

    // Tool digests: "bash <command>" answers "S(<command>)", "merge <a | b>" answers "M(<a | b>)",
    // "family <tool names>" answers one line "F(<tool names>)". With gateToolSummaries on they
    // wait, one gate in order of asking, until answerToolSummary().
    QCoro::Task<QString> summarizeBashCommand(QString command) override;
    QCoro::Task<QString> mergeBashSummaries(QStringList summaries) override;
    QCoro::Task<QStringList> summarizeToolFamily(QList<ToolCall> calls, std::optional<QString> worktreeRoot) override;
    // Lets the oldest waiting tool digest give its answer.
    void answerToolSummary();
    [[nodiscard]] qsizetype waitingToolSummaries() const { return m_toolSummaries.size(); }
    bool gateToolSummaries = false;

    QStringList asked; // "summarize <chat id>" and the tool digests above

private:
    QCoro::Task<void> toolGate();

    QList<AsyncLatch<bool>> m_toolSummaries;
    QList<AsyncLatch<QString>> m_summaries;
    QList<AsyncLatch<std::optional<QString>>> m_names;
    QList<AsyncLatch<TurnDisposition>> m_classifications;
};

// Forwards to the inner store. An operation named in `failing` throws before it reaches the
// inner store; a held one waits until released. Writes are logged as they arrive:
// "saveProject <name>", "saveSession <id> <status> <disposition or ->",
// "saveActivityCache <id> seq=<lastSeq> messages=<n> tokens=<n>", "deleteSession <id>".
class InterposedMetadataStore final : public SessionMetadataStore
{
public:
    explicit InterposedMetadataStore(std::shared_ptr<SessionMetadataStore> inner);

    QCoro::Task<void> saveProject(Project project) override;
    QCoro::Task<QList<Project>> loadProjects() override;
    QCoro::Task<void> deleteProject(ProjectID id) override;
    QCoro::Task<void> saveSession(Session session) override;
    QCoro::Task<std::optional<Session>> loadSession(SessionID id) override;
    QCoro::Task<QList<Session>> loadSessions(ProjectID projectID) override;
    QCoro::Task<QList<Session>> loadAllSessions() override;
    QCoro::Task<void> deleteSession(SessionID id) override;
    QCoro::Task<QHash<SessionID, ActivityCacheEntry>> loadActivityCache() override;
    QCoro::Task<void> saveActivityCache(SessionID id, ActivityCacheEntry entry) override;
    QCoro::Task<void> saveApproval(ApprovalRequest request) override;
    QCoro::Task<void> resolveApproval(ApprovalResolved resolution) override;
    QCoro::Task<QList<ApprovalRequest>> pendingApprovals(SessionID sessionID) override;
    QCoro::Task<void> saveTodo(Todo todo) override;
    QCoro::Task<QList<Todo>> loadTodos() override;
    QCoro::Task<void> deleteTodo(TodoID id) override;

    // The next calls of the operation wait until release().
    void hold(const QString &operation);
    void release(const QString &operation);
    [[nodiscard]] int waiting(const QString &operation) const { return m_waiting.value(operation); }

    std::shared_ptr<SessionMetadataStore> inner;
    QSet<QString> failing;
    QStringList log;
    QStringList todoLog; // "saveTodo <id>", "deleteTodo <id>", as they arrive

private:
    QCoro::Task<void> gate(QString operation);
    // The operation's gate, then the same call on the inner store.
    template<typename R, typename... Params, typename... Args>
    QCoro::Task<R> forward(QString operation, QCoro::Task<R> (SessionMetadataStore::*call)(Params...), Args... args);

    QHash<QString, AsyncLatch<bool>> m_holds;
    QHash<QString, int> m_waiting;
};

// Forwards to the inner manager; status() waits while held, until released.
class InterposedWorktrees final : public WorktreeManaging
{
public:
    explicit InterposedWorktrees(std::shared_ptr<WorktreeManaging> inner) : inner(std::move(inner)) {}

    QCoro::Task<Worktree> create(SessionID sessionID, Project project, GitRef base, QString slug) override;
    QCoro::Task<WorktreeStatus> status(Worktree worktree) override;
    QCoro::Task<Diff> diff(Worktree worktree, DiffOptions options) override;
    QCoro::Task<QStringList> unmergedFiles(Worktree worktree, GitRef target) override;
    QCoro::Task<ParentUpdate> updateFromParent(Worktree worktree, GitRef parentRef, QStringList requestedFiles) override;
    QCoro::Task<FinalizeOutcome> finalize(Worktree worktree, CommitOption commit, WorktreeCallback onCommit,
                                          bool sandboxed) override;
    QCoro::Task<IntegrationResult> integrate(Worktree worktree, Project project, GitRef target,
                                             IntegrationStrategy strategy, std::optional<QString> message,
                                             WorktreeCallback onStash, WorktreeCallback onSync,
                                             SignedCommitCallback onSigned) override;
    QCoro::Task<QUrl> createPR(Worktree worktree, Project project, GitRef base, QString title, QString body) override;
    QCoro::Task<void> discard(Worktree worktree, Project project, bool force) override;
    QCoro::Task<QList<Orphan>> reconcile(Project project, QList<Worktree> expected) override;
    QCoro::Task<void> reclaim(Worktree worktree, Project project) override;
    QCoro::Task<void> restore(Worktree worktree, Project project) override;
    QCoro::Task<QStringList> recoverInterruptedIntegrations() override
    {
        return inner->recoverInterruptedIntegrations();
    }

    void holdStatus() { m_statusHold = AsyncLatch<bool>(); }
    void releaseStatus();
    [[nodiscard]] int statusWaiting() const { return m_statusWaiting; }
    // The status calls that have ended, with an answer or an error.
    [[nodiscard]] int statusAnswered() const { return m_statusAnswered; }

    std::shared_ptr<WorktreeManaging> inner;

private:
    std::optional<AsyncLatch<bool>> m_statusHold;
    int m_statusWaiting = 0;
    int m_statusAnswered = 0;
};

} // namespace kelvane::test
