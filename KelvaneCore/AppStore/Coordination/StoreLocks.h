#pragma once

// The store's side of the file locks: it arbitrates the agents' edits through the lock
// manager, releases what chats no longer need (completion, reconcile passes, by hand), turns
// lock events into transcript notes and keeps the sets of waiting and deadlocked chats that the
// window shows. It reaches the chats through the host functions the store installs, so it never
// holds the store itself.
//
// An actor on the main thread; it lives in a shared pointer because the conflict coordinator
// holds it weakly and its reconcile loop outlives the call that started it.

#include "AppStore/Coordination/PendingConflict.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Base/Timestamp.h"
#include "Conflicts/LockQueueSnapshot.h"
#include "Locks/LockCoordination.h"
#include "Locks/LockManager.h"
#include "Records/Project.h"
#include "Sandbox/ControlRecords.h"
#include "Session/SessionController.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class StoreLocks final : public QObject,
                         public LockCoordination,
                         public ConflictArbiter,
                         public std::enable_shared_from_this<StoreLocks>
{
    Q_OBJECT

public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // What the store lends: its chats, its projects and the Control folder test.
    struct Host
    {
        std::function<std::shared_ptr<SessionController>(const SessionID &)> controller;
        std::function<QHash<ProjectID, Project>()> projects;
        std::function<bool(const QString &)> isControlled;
        // A chat working in its project's trunk checkout is brought up to date there.
        std::function<QCoro::Task<LockUpdateResult>(QString trunkPath, SessionID, QStringList files)> regroundOnGrant;
        // A chat that edits again is no longer shipped: the store clears its merged or skipped
        // ship status.
        std::function<void(const SessionID &)> clearShipped;
        // A worktree-less chat's uncommitted files in its project's root; throws when git fails.
        std::function<QCoro::Task<QStringList>(QString root)> uncommittedFiles;
        // Where a task that overlaps other chats' work is put to the user; none lets it pass.
        QPointer<PendingConflict> conflicts;
        // Sets a task aside as a to-do of the project (the user's "Add to To-Do").
        std::function<QCoro::Task<void>(ProjectID, QString task)> deferTask;
    };

    [[nodiscard]] static std::shared_ptr<StoreLocks> create(Sleep sleep = {});
    explicit StoreLocks(Sleep sleep);
    ~StoreLocks() override;

    // Installs the host and the lock manager's update-on-grant callback and lock-event handler.
    void attach(Host host);
    [[nodiscard]] const std::shared_ptr<LockManager> &manager() const { return m_manager; }
    // At launch: the chat holds these paths again in its domain (the edits of a trunk chat that
    // did not land); a path another chat holds stays with it.
    void holdAtLaunch(const SessionID &session, const QStringList &paths);

    void setReconcileInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    [[nodiscard]] std::chrono::milliseconds reconcileInterval() const { return m_interval; }
    // How long chats may wait on each other in a cycle before a pass breaks it.
    void setDeadlockBound(std::chrono::milliseconds bound) { m_deadlockBound = bound; }

    [[nodiscard]] const QSet<SessionID> &sessionsWaitingForAccess() const { return m_waiting; }
    [[nodiscard]] const QSet<SessionID> &deadlockedSessions() const { return m_deadlocked; }
    [[nodiscard]] bool isReconcileLoopRunning() const { return m_loopStarted; }
    // Whether the path granted to the chat waits for the tool call that asked for it.
    [[nodiscard]] bool isInFlight(const SessionID &session, const QString &path) const;
    // The cycles of waits broken lately, newest first.
    [[nodiscard]] const QList<BrokenDeadlock> &brokenDeadlocks() const { return m_broken; }
    // Whether the chat works in its project's shared trunk checkout.
    [[nodiscard]] bool worksOnTrunk(const Session &session) const;

    // ---- Lock coordination ----
    QCoro::Task<void> reconstruct(QList<Session> activeChats) override;
    QCoro::Task<void> releaseAll(SessionID sessionID) override;
    QCoro::Task<void> releaseCompleted(SessionID sessionID) override;
    QCoro::Task<void> withdrawWaits(SessionID sessionID) override;

    // A tool call's mark ends with its failed result, with its file change, or, where its result
    // comes first, once the events that result brought have passed; the run's end ends them all.
    void afterEvent(const SessionID &session, const AgentEvent &event) override;
    QCoro::Task<void> runEnded(SessionID session);

    // By hand, from the Control panel or the chat view.
    QCoro::Task<void> forceRelease(SessionID sessionID);
    // One pass: releases what gone, finished or archived chats hold and what has landed, then
    // refreshes the sets of waiting and deadlocked chats, and breaks a cycle of waits that has
    // lasted the deadlock bound.
    QCoro::Task<void> reconcile();
    // Starts the loop that runs a pass every interval while locks are held or chats wait.
    void startReconcileIfNeeded();

    // ---- Conflict arbiter ----
    // An edit (no task) goes by locks alone. A task announced before it starts is first
    // compared with the work of the other chats holding locks in its domain; on a match the
    // user is asked: Cancel stops it, Add to To-Do sets it aside, Proceed Anyway lets it go
    // without locks, Wait for Access queues it for its files and the matched chats' paths
    // until they are released (their work has landed).
    // Without a tool call id the request is ended by any tool result of the chat.
    QCoro::Task<ArbitrationOutcome> arbitrate(QString sessionID, QString task, QStringList files,
                                              std::optional<QString> toolCallID = std::nullopt) override;
    // The other chats of the domain whose locked paths or title overlap the task, with why.
    [[nodiscard]] QList<ConflictMatch> conflictsWith(const SessionID &session, const LockDomain &domain,
                                                     const QString &task, const QStringList &paths) const;
    QCoro::Task<void> observeGitOp(QString sessionID, QStringList argv, qint64 exitCode) override;
    QCoro::Task<void> observeGhOp(QString sessionID, QStringList argv, qint64 exitCode) override;
    QCoro::Task<void> observeCommand(QString sessionID, CommandReportCall call) override;
    QCoro::Task<HostCommandClearance> beginHostCommand(QString sessionID, QString command, bool override) override;
    QCoro::Task<void> endHostCommand(QString sessionID, quint64 token) override;

    // The paths as the chat's locks name them: repository-relative (the worktree prefix, as
    // stored or with links resolved, stripped only before a "/"), normalised, blanks dropped.
    // Paths outside the worktree are left out.
    [[nodiscard]] static QStringList lockPaths(const QStringList &files, const std::optional<QString> &worktreePath);
    // What the agent is told instead of having its edit applied after a re-grounding.
    [[nodiscard]] static QString regroundNotice(const QStringList &files, const QString &diff);
    // What the agent is told when its wait was withdrawn to break a cycle: the wanted paths the
    // other chats hold, and its own paths they wait for.
    [[nodiscard]] static QString deadlockNotice(const QStringList &heldByOthers, const QStringList &theyWaitFor);

    // Who holds which path and who waits for what, built afresh from the manager's state:
    // files by path (stable), each with every waiter whose delta overlaps it; each waiter with
    // the other chats of its domain whose locks stand in its way, once each.
    [[nodiscard]] LockQueueSnapshot lockQueueSnapshot() const;

    // ---- Host commands ----
    struct RunningHostCommand
    {
        quint64 token = 0;
        SessionID sessionID;
        ProjectID projectID;
        QString title;
        QString command; // trimmed
        Timestamp startedAt;
        friend bool operator==(const RunningHostCommand &, const RunningHostCommand &) = default;
    };
    // In the order they were registered.
    [[nodiscard]] const QList<RunningHostCommand> &runningHostCommands() const { return m_hostCommands; }
    // Why two command lines count as the same work on the host, or none.
    [[nodiscard]] static std::optional<QString> commandSimilarity(const QString &first, const QString &second);
    void setClock(std::function<Timestamp()> now) { m_now = std::move(now); }

    // ---- Interceptor reports, newest first ----
    static constexpr qsizetype kMaxBrokenDeadlocks = 5;
    // The chats whose unmerged files a reconcile pass asks git about at the same time.
    static constexpr qsizetype kConcurrentLookups = 4;
    static constexpr double kBrokenDeadlockShownSeconds = 600;
    static constexpr qsizetype kMaxInterceptorEvents = 80;
    static constexpr qsizetype kMaxCommandEvents = 250;
    [[nodiscard]] const QList<GitInterceptorEvent> &gitInterceptorEvents() const { return m_gitEvents; }
    [[nodiscard]] const QList<CommandInterceptorEvent> &commandInterceptorEvents() const { return m_commandEvents; }
    // The first non-blank line of stdout, else of stderr, cut to max user-perceived characters
    // with a final "…".
    [[nodiscard]] static QString outputPreview(const QString &stdout, const QString &stderr, qsizetype max);
    // Runs after a merge the chat made itself has passed a reconcile pass: the store checks
    // whether the chat has shipped its work.
    void setShippedCheck(std::function<QCoro::Task<void>(SessionID)> check) { m_shippedCheck = std::move(check); }

signals:
    void gitInterceptorEventsChanged();
    void commandInterceptorEventsChanged();
    void runningHostCommandsChanged();
    void sessionsWaitingForAccessChanged();
    void deadlockedSessionsChanged();
    void brokenDeadlocksChanged();

private:
    [[nodiscard]] QCoro::Task<LockUpdateResult> updateOnGrant(SessionID session, QStringList files);
    [[nodiscard]] QCoro::Task<void> recordLockEvent(SessionID session, LockEvent event);
    [[nodiscard]] std::optional<LockDomain> domainOf(const Session &session) const;
    // Those of the held paths that are still unmerged work of the chat.
    [[nodiscard]] QCoro::Task<QStringList> unmergedOf(std::shared_ptr<SessionController> controller, QStringList held);
    // One chat's look-up in a reconcile pass; the unmerged paths stay empty when it failed.
    struct UnmergedLookup
    {
        SessionID id;
        QStringList held;
        std::shared_ptr<SessionController> controller;
        std::optional<QString> parentRef;
        std::optional<QStringList> unmerged;
        QString error;
    };
    // Takes the next lookup not yet started until none is left.
    [[nodiscard]] QCoro::Task<void> lookUpUnmerged(std::shared_ptr<QList<UnmergedLookup>> lookups,
                                                   std::shared_ptr<qsizetype> next);
    void markInFlight(const SessionID &session, const QString &call, const QStringList &paths);
    void unmarkInFlight(const SessionID &session, const QString &call, const QStringList &paths);
    void keepForRetry(const SessionID &session, const QString &call, const QStringList &paths);
    QCoro::Task<void> breakLastingDeadlock();
    void setWaiting(QSet<SessionID> waiting);
    void setDeadlocked(QSet<SessionID> deadlocked);
    void refreshSets();
    static QCoro::Task<void> reconcileLoop(std::weak_ptr<StoreLocks> weak);

    std::shared_ptr<LockManager> m_manager = LockManager::create();
    Sleep m_sleep;
    Host m_host;
    std::chrono::milliseconds m_interval{3000};
    std::chrono::milliseconds m_deadlockBound{10000};
    QSet<SessionID> m_waiting;
    QSet<SessionID> m_deadlocked;
    std::optional<Timestamp> m_deadlockedSince;
    QList<BrokenDeadlock> m_broken;
    // The paths granted to each tool call of a chat that has not ended yet, with how many of the
    // call's requests asked for each.
    struct CallMark
    {
        QHash<QString, int> paths;
        bool closing = false; // its result has come; its file changes may follow
    };
    QHash<SessionID, QHash<QString, CallMark>> m_inFlight;
    bool m_loopStarted = false;
    QList<RunningHostCommand> m_hostCommands;
    quint64 m_nextHostToken = 1;
    std::function<Timestamp()> m_now = &Timestamp::now;
    QList<GitInterceptorEvent> m_gitEvents;
    QList<CommandInterceptorEvent> m_commandEvents;
    std::function<QCoro::Task<void>(SessionID)> m_shippedCheck;

    // The chat's record when it passes the Control gate.
    [[nodiscard]] std::optional<Session> controlChat(const SessionID &id) const;
    void appendInterceptorEvent(GitInterceptorEvent event);
};

} // namespace kelvane
