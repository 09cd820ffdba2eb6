#pragma once

// The store's side of the shared trunk and the merge queue: it lands every file a trunk chat
// changes, tells the chat, keeps freshly landed paths locked for the project's keep-warm window,
// folds each finished run into the trunk's change summary, keeps per project whether the trunk
// holds unpromoted work and the last failed integration, integrates a trunk by itself a while
// after no chat of its project works, promotes on the user's request, and merges finished
// armed chats into their ship target one at a time per target.
//
// An actor on the main thread. It reaches the chats and the store's banner through the host
// functions the store installs, so it never holds the store itself; its tasks hold it weakly.

#include "AppStore/SessionSummary.h"
#include "Async/AsyncLatch.h"
#include "Async/CancellationToken.h"
#include "Base/Timestamp.h"
#include "Intelligence/Intelligence.h"
#include "Records/Project.h"
#include "Session/SessionController.h"
#include "Trunk/MergeQueue.h"
#include "Trunk/TovrixReleaseGovernor.h"
#include "Trunk/TovrixTrunk.h"
#include "Trunk/TrunkCoordination.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class StoreTrunk final : public QObject, public TrunkCoordination, public std::enable_shared_from_this<StoreTrunk>
{
    Q_OBJECT

public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
    using SessionChange = std::function<QCoro::Task<void>(SessionController &)>;

    static constexpr qint64 kDefaultKeepWarmSeconds = ProjectTovrix::defaultKeepWarmIdleSeconds;
    static constexpr QLatin1StringView kEditMessage{"tovrix edit"};

    // What the store lends.
    struct Host
    {
        std::function<std::shared_ptr<SessionController>(const SessionID &)> controller;
        std::function<QHash<ProjectID, Project>()> projects; // archived ones included
        std::function<QList<SessionSummary>()> summaries;
        std::function<bool(const ProjectID &)> isMoving;
        std::function<bool(const QString &)> isControlled;
        std::function<std::optional<QString>()> lastError;
        // Sets the banner (none clears it) and then the chat it is about.
        std::function<void(std::optional<QString>, std::optional<SessionID>)> setBanner;
        std::function<std::optional<SessionID>()> openSessionID;
        std::function<std::shared_ptr<IntelligenceProviding>()> intelligence;
        // Runs the change on the chat's controller, then refreshes its row and open record.
        std::function<QCoro::Task<void>(SessionID, SessionChange)> mutateSession;
        // Clears a failed-autoship mark once its chat is open.
        std::function<QCoro::Task<void>(SessionID)> clearAutoShipFailedSeen;
        // The lock side.
        std::function<QCoro::Task<void>(SessionID)> releaseAll;
        std::function<QCoro::Task<void>(SessionID, QStringList)> release;
        std::function<QStringList(const SessionID &)> heldPaths;
        std::function<bool(const SessionID &, const QString &)> isInFlight;
        // At launch: the chat holds these paths again.
        std::function<void(const SessionID &, const QStringList &)> hold;
        // The signing of promotion commits, read at each promotion; unsigned when empty.
        std::function<QCoro::Task<GitHubCredentialProvisioner::CommitSigning>()> commitSigning;
    };

    [[nodiscard]] static std::shared_ptr<StoreTrunk> create(TovrixReleaseGovernor::Clock now, Sleep sleep = {},
                                                            GitRunner git = GitRunner(QStringLiteral("git")));
    StoreTrunk(TovrixReleaseGovernor::Clock now, Sleep sleep, GitRunner git);
    ~StoreTrunk() override;

    // Installs the host and wires the merge queue's integrator and observer.
    void attach(Host host);

    void setKeepWarmInterval(std::chrono::milliseconds interval) { m_keepWarmInterval = interval; }
    void setAutoIntegrateDelay(std::chrono::milliseconds delay) { m_autoIntegrateDelay = delay; }
    void setClock(TovrixReleaseGovernor::Clock now);

    [[nodiscard]] TovrixTrunk &trunk() { return m_trunk; }
    [[nodiscard]] TovrixReleaseGovernor &governor() { return m_governor; }
    [[nodiscard]] const std::shared_ptr<MergeQueue> &mergeQueue() const { return m_queue; }

    // ---- Trunk coordination ----
    QCoro::Task<void> reconcileTrunks(QList<Project> projects) override;
    QCoro::Task<void> ensureTrunk(QString root, QString trunkPath, QString trunkBranch, GitRef base) override;
    QCoro::Task<void> handleEvent(SessionID sessionID, std::shared_ptr<SessionController> controller,
                                  AgentEvent event) override;
    void reconsiderAutoIntegration(const ProjectID &projectID) override;
    QCoro::Task<bool> enqueueShip(ShipRequest request) override;
    QCoro::Task<DiffStat> sessionDiffStat(QString root, QString trunkBranch, GitRef base, SessionID sessionID) override;
    QCoro::Task<LockUpdateResult> regroundOnGrant(QString trunkPath, SessionID sessionID, QStringList files) override;
    void forgetShipState(const SessionID &sessionID) override;

    // ---- Trunk state ----
    // Whether the project uses the trunk; the Control test is kept per root.
    [[nodiscard]] bool isTrunkProject(const Project &project);
    // A trunk project, or a Control project whose trunk option was switched off: what is still
    // on its trunk can be promoted.
    [[nodiscard]] bool isPromotable(const Project &project);
    [[nodiscard]] bool hasPendingIntegration(const ProjectID &project) const { return m_pending.value(project); }
    [[nodiscard]] std::optional<QString> integrationFailure(const ProjectID &project) const;
    [[nodiscard]] const QHash<ProjectID, bool> &pendingByProject() const { return m_pending; }
    [[nodiscard]] const QHash<ProjectID, QString> &integrationFailures() const { return m_failures; }
    [[nodiscard]] bool integrationAvailable(const ProjectID &project);
    [[nodiscard]] bool isAnySessionRunning(const ProjectID &project) const;
    [[nodiscard]] bool isAutoIntegrationScheduled(const ProjectID &project) const { return m_autoTasks.contains(project); }
    [[nodiscard]] bool isKeepWarmRunning() const { return m_keepWarmRunning; }
    // The paths that did not land (rejected or failed) since the chat last landed them.
    [[nodiscard]] QSet<QString> unlandedPaths(const SessionID &session) const { return m_unlanded.value(session); }
    // The user released the chat's locks, or the chat is gone: its edits that did not land are
    // no longer kept for it.
    void forgetUnlanded(const SessionID &session);
    // Whether a landing of the chat's path is under way.
    [[nodiscard]] bool isLanding(const SessionID &session, const QString &path) const;

    QCoro::Task<void> refreshPending(ProjectID project);
    QCoro::Task<void> fireAutoIntegration(ProjectID project);
    QCoro::Task<bool> promoteTrunk(ProjectID project);
    QCoro::Task<bool> promoteSession(SessionID session);
    // The project's latest summary fold; done when none runs.
    [[nodiscard]] QCoro::Task<void> awaitFold(ProjectID project);

    // Pure rules.
    [[nodiscard]] static std::optional<QString> trunkRelativePath(const QString &path, const QString &trunkPath);
    [[nodiscard]] static QString turnDigest(const QString &title, const QList<AgentEvent> &events,
                                            const QStringList &files);
    [[nodiscard]] static QString promoteMessage(const QString &summary, const QString &base);
    [[nodiscard]] static QString sessionPromoteMessage(const QString &title, const SessionID &session,
                                                       const QString &base);
    [[nodiscard]] static QString trunkConflictText(const QStringList &paths, const QString &base);
    [[nodiscard]] static QString sessionConflictText(const QStringList &paths, const QString &base);
    [[nodiscard]] static QString recoveryText(const TovrRecovery &recovery);
    // The record of the edits that did not land, beside the trunk checkout: "trunk-unlanded".
    [[nodiscard]] static QString unlandedFile(const QString &trunkPath);
    [[nodiscard]] static QHash<SessionID, QStringList> loadUnlanded(const QString &trunkPath);

    // ---- Autoship ----
    [[nodiscard]] const QHash<SessionID, ShipStatus> &shipStatuses() const { return m_shipStatuses; }
    [[nodiscard]] const QHash<SessionID, Timestamp> &shippedAt() const { return m_shippedAt; }
    [[nodiscard]] const QSet<SessionID> &agentMergeShippedSessions() const { return m_agentMergeShipped; }
    [[nodiscard]] bool isObservingMergeQueue() const { return m_observing; }
    void setShipStatus(const SessionID &session, const std::optional<ShipStatus> &status);
    // A chat that edits again is no longer shipped.
    void clearShipped(const SessionID &session);
    QCoro::Task<ShipStatus> performShip(ShipRequest request);
    QCoro::Task<void> handleShipUpdate(ShipUpdate update);
    QCoro::Task<void> markShippedIfLanded(SessionID session);
    [[nodiscard]] QCoro::Task<QString> shipTargetLabel(SessionID session);
    [[nodiscard]] QCoro::Task<QString> queuedTargetLabel(ShipUpdate update);
    [[nodiscard]] QCoro::Task<QString> shipErrorLabel(SessionID session);
    // The chat's title in quotation marks, or "this chat".
    [[nodiscard]] QCoro::Task<QString> titleLabel(SessionID session);
    // The first three paths, then "…" when there are more.
    [[nodiscard]] static QString shipPathList(const QStringList &paths);

signals:
    void pendingChanged();
    void integrationFailuresChanged();
    void autoIntegrationChanged();
    void shipStatusesChanged();
    void agentMergeShippedSessionsChanged();

private:
    [[nodiscard]] std::optional<Project> projectOf(const ProjectID &id) const;
    [[nodiscard]] std::optional<GitRef> currentShipTarget(const ShipRequest &request) const;
    QCoro::Task<void> landChange(SessionID session, std::shared_ptr<SessionController> controller, Session record,
                                 Project project, FileChange change);
    QCoro::Task<void> runEnded(SessionID session, std::shared_ptr<SessionController> controller, Session record);
    // Moves the repositories the host cannot vouch for out of the trunk into the chat's folder,
    // and says so in its transcript.
    QCoro::Task<void> setAsideGuestRepositories(std::shared_ptr<SessionController> controller, Session record,
                                                QString trunkPath);
    void foldSummary(const ProjectID &project, const QString &trunkPath, const QString &digest);
    void endLanding(const SessionID &session, const QStringList &paths);
    void saveUnlanded(const QString &trunkPath);
    QCoro::Task<void> note(const std::shared_ptr<SessionController> &controller, QString text, QString icon,
                           bool autoshipShipped = false);
    void setPending(const ProjectID &project, bool pending);
    // A promotion of the project has ended: the integration by itself is considered again.
    void endPromotion(const ProjectID &project);
    void setFailure(const ProjectID &project, const std::optional<QString> &text);
    void setBanner(const QString &text, const std::optional<SessionID> &session = std::nullopt);
    [[nodiscard]] QCoro::Task<bool> hasShippableWork(std::shared_ptr<SessionController> controller, Session record);
    void startKeepWarmIfNeeded();
    static QCoro::Task<void> keepWarmLoop(std::weak_ptr<StoreTrunk> weak);
    static QCoro::Task<void> autoIntegrateTask(std::weak_ptr<StoreTrunk> weak, ProjectID project,
                                               CancellationToken cancelled);
    static QCoro::Task<void> foldTask(std::shared_ptr<IntelligenceProviding> provider, QString trunkPath,
                                      QString digest, std::optional<AsyncLatch<bool>> previous, AsyncLatch<bool> done);
    static QCoro::Task<void> observeQueue(std::weak_ptr<StoreTrunk> weak, AsyncChannel<ShipUpdate>::Receiver updates);

    TovrixTrunk m_trunk;
    TovrixReleaseGovernor::Clock m_now;
    TovrixReleaseGovernor m_governor;
    std::shared_ptr<MergeQueue> m_queue = MergeQueue::create();
    Sleep m_sleep;
    Host m_host;
    std::chrono::milliseconds m_keepWarmInterval{1000};
    std::chrono::milliseconds m_autoIntegrateDelay{3000};

    [[nodiscard]] bool isControlledRoot(const QString &root);

    QHash<QString, bool> m_controlledRoots;
    QHash<ProjectID, bool> m_pending;
    QHash<ProjectID, QString> m_failures;
    QHash<ProjectID, CancellationToken> m_autoTasks;
    // Promotions under way: none starts by itself meanwhile, two would integrate into one checkout.
    QHash<ProjectID, int> m_promoting;
    QHash<SessionID, QSet<QString>> m_turnLanded;
    QHash<SessionID, QSet<QString>> m_unlanded;
    QHash<SessionID, QString> m_unlandedTrunk;       // the trunk checkout of each chat in m_unlanded
    QHash<SessionID, QHash<QString, int>> m_landing; // landings under way, by path
    QHash<ProjectID, AsyncLatch<bool>> m_folds; // set when that fold has recorded its summary
    bool m_keepWarmRunning = false;

    bool m_observing = false;
    QHash<SessionID, ShipStatus> m_shipStatuses;
    QHash<SessionID, Timestamp> m_shippedAt;
    QSet<SessionID> m_agentMergeShipped;
};

} // namespace kelvane
