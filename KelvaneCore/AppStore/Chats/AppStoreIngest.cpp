// What each agent event does to the store: the observer of every chat, event ingest, the end
// of a run (sandbox release, autoship, locks); naming and classifying are StoreNaming's.

#include "AppStore/AppStore.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "AppStore/Chats/StoreNaming.h"
#include "AppStore/Chats/StoreToolSummaries.h"
#include "AppStore/Chats/ChatCues.h"

namespace kelvane {

namespace {

using Case = AgentEvent::Kind::Case;

std::optional<Worktree> worktreeOf(const Session &session, const std::optional<Project> &owner)
{
    if (!session.worktreePath || !session.branch || !session.baseSHA)
        return std::nullopt;
    return Worktree{session.id(), *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt(),
                    owner ? owner->rootPath : QString()};
}

// Fire and forget: the services outlive the store's tasks they are given to.
QCoro::Task<void> refreshUsage(std::shared_ptr<StatusRefresh> refresh)
{
    auto refreshing = refresh->refreshSubscriptionUsage(90);
    co_await refreshing;
}

QCoro::Task<void> refreshStatusFeed(std::shared_ptr<StatusRefresh> refresh, BackendID backend)
{
    auto refreshing = refresh->refreshStatusFeedOnError(backend);
    co_await refreshing;
}

// The kinds an agent sends many of while it works; the others change the chat's state.
bool isStreamed(const AgentEvent::Kind &kind)
{
    switch (kind.kindCase()) {
    case Case::assistantText:
    case Case::thinking:
    case Case::toolCallStarted:
    case Case::toolCallInputDelta:
    case Case::toolCallCompleted:
    case Case::toolResult:
    case Case::usage:
    case Case::note:
        return true;
    default:
        return false;
    }
}

} // namespace

QCoro::Task<void> AppStore::observeLoop(QPointer<AppStore> store, std::shared_ptr<SessionController> controller,
                                        SessionID id, CancellationToken cancelled)
{
    AgentEventStream events = controller->subscribe();
    for (;;) {
        std::optional<AgentEvent> event;
        try {
            auto next = events.next();
            event = co_await next;
        } catch (...) {
            break;
        }
        if (!event || cancelled.isCancelled() || !store)
            break;
        // One event of a chat at a time: the next is taken only when this one is applied.
        auto ingesting = store->ingestUI(id, std::move(*event));
        co_await ingesting;
    }
    // An ended subscription leaves the chat unobserved; a replaced observer keeps its entry.
    if (store && !cancelled.isCancelled()) {
        const auto found = store->m_observers.constFind(id);
        if (found != store->m_observers.cend() && *found == cancelled) {
            store->m_observers.erase(found);
            emit store->observersChanged();
        }
    }
}

bool AppStore::stillHolds(const SessionID &id, const std::shared_ptr<SessionController> &controller) const
{
    const auto found = m_controllers.constFind(id);
    return found != m_controllers.cend() && *found == controller;
}

QCoro::Task<void> AppStore::ingestUI(SessionID id, AgentEvent event)
{
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    QPointer<AppStore> self(this);
    const AgentEvent::Kind &kind = event.kind();

    auto trunkHandling = m_services.trunk->handleEvent(id, controller, event);
    co_await trunkHandling;
    if (!self || !stillHolds(id, controller))
        co_return;

    // The end of an edit's tool call frees its locks for the lock passes.
    m_services.locks->afterEvent(id, event);
    if (kind.is(Case::runFinished)) {
        // No caller is left to take what a wait would be granted.
        auto withdrawing = m_services.locks->withdrawWaits(id);
        co_await withdrawing;
        if (!self || !stillHolds(id, controller))
            co_return;
    }

    if (kind.is(Case::rateLimit)) {
        const std::optional<RateLimit> limit = *kind.as<RateLimit>();
        if (m_latestRateLimit != limit) {
            m_latestRateLimit = limit;
            emit latestRateLimitChanged();
        }
    }
    const RunFinished *finished = kind.is(Case::runFinished) ? kind.as<RunFinished>() : nullptr;
    if (finished && m_services.usagePolling())
        refreshUsage(m_services.statusRefresh);
    if (finished || kind.is(Case::turnCompleted)) {
        auto refreshing = refreshDiffStat(id, controller);
        co_await refreshing;
        if (!self || !stillHolds(id, controller))
            co_return;
    }
    if (finished) {
        m_naming->classify(id, controller, finished->outcome);
        m_naming->maybeRename(id, controller);
    }

    const SessionController::Snapshot snapshot = controller->snapshot();
    if (kind.is(Case::error))
        refreshStatusFeed(m_services.statusRefresh, snapshot.session.backend());
    const bool streamed = isStreamed(kind);
    if (streamed)
        m_rows->upsertStreamed(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    else
        m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    m_services.trunk->reconsiderAutoIntegration(snapshot.session.projectID());
    auto reconciling = reconcileUnseenCompletion(id, snapshot);
    co_await reconciling;
    if (!self || !stillHolds(id, controller))
        co_return;

    RemoteBroadcasts &remote = *m_services.remote;
    if (remote.isRunning()) {
        remote.events(id, {event});
        if (kind.is(Case::approvalRequested))
            remote.approvalRequested(*kind.as<ApprovalRequest>());
        else if (kind.is(Case::approvalResolved))
            remote.approvalResolved(*kind.as<ApprovalResolved>());
        // The controller's record may be events ahead of this one: a phone is told how far the
        // events it was sent reach, never of one it has not received yet.
        WireSessionSummary announced = wireSummary(snapshot.session, snapshot.pendingApprovals.size());
        announced.lastSeq = std::min(announced.lastSeq, event.seq());
        remote.sessionUpdated(announced);
    }
    // The end of a run changes the figures of the phones' home page.
    if (finished && remote.isRunning()) {
        auto loading = loadDashboard();
        co_await loading;
        if (!self)
            co_return;
        remote.dashboard(dashboardSnapshot());
        if (!stillHolds(id, controller))
            co_return;
    }

    // Read now: the chat may have been opened or closed while this waited. A tool input delta
    // streams for every fragment of a call; the shown chat follows it at the call's end.
    if (m_openSessionID != id || kind.is(Case::toolCallInputDelta))
        co_return;
    if (streamed)
        setStreamedOpenSession(snapshot.session);
    else
        m_openChat->setSession(snapshot.session);
    m_openChat->applyHistory(controller->transcriptSoFar());
    m_openChat->setApprovals(snapshot.pendingApprovals);
    m_toolSummaries->regenerateToolGroupSummaries();
    if (finished)
        regenerateSummary();
}

void AppStore::setStreamedOpenSession(const Session &session)
{
    if (m_openChat->setSessionUnannounced(session))
        m_rows->requestFlush();
}

QCoro::Task<void> AppStore::refreshDiffStat(SessionID id, std::shared_ptr<SessionController> controller)
{
    QPointer<AppStore> self(this);
    const Session session = controller->session();
    const std::optional<Project> owner = project(session.projectID());
    // A chat in its project's trunk checkout shares that checkout with the other trunk chats:
    // only the trunk commits that name it are its work.
    if (owner && owner->tovrix && session.worktreePath && *session.worktreePath == owner->resolvedTrunkPath()) {
        const std::shared_ptr<TrunkCoordination> trunk = m_services.trunk;
        auto counting = trunk->sessionDiffStat(owner->rootPath, owner->tovrix->trunkBranch, owner->defaultBranch, id);
        const DiffStat stat = co_await counting;
        if (!self || !stillHolds(id, controller))
            co_return;
        auto storing = controller->setDiffStat(stat);
        co_await storing;
        co_return;
    }
    const std::optional<Worktree> worktree = worktreeOf(session, owner);
    if (!worktree || !m_services.worktrees)
        co_return;
    std::optional<DiffStat> diffStat;
    try {
        auto reading = m_services.worktrees->status(*worktree);
        const WorktreeStatus status = co_await reading;
        diffStat = status.diffStat;
    } catch (...) {
        co_return;
    }
    if (!self || !stillHolds(id, controller))
        co_return;
    auto storing = controller->setDiffStat(diffStat);
    co_await storing;
}

// ---- The end of a run ----

QCoro::Task<void> AppStore::settleCompletedTurn(SessionID id)
{
    QPointer<AppStore> self(this);
    auto releasing = releaseSandboxIfCompleted(id);
    co_await releasing;
    if (!self)
        co_return;
    auto shipping = shipIfCompleted(id);
    co_await shipping;
    if (!self)
        co_return;
    auto locks = m_services.locks->releaseCompleted(id);
    co_await locks;
}

QCoro::Task<void> AppStore::releaseSandboxIfCompleted(SessionID id)
{
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    const Session session = controller->session();
    if (session.lastTurnDisposition != TurnDisposition::completed || session.status != SessionStatus::awaitingInput)
        co_return;
    const std::optional<Project> owner = project(session.projectID());
    if (!owner || !owner->sandbox || !owner->sandbox->enabled)
        co_return;
    QPointer<AppStore> self(this);
    auto tearing = m_services.containers->teardown(id, true);
    const std::optional<QString> failed = co_await tearing;
    if (self && failed)
        reportSandboxCleanupFailures({*failed});
}

QCoro::Task<void> AppStore::shipIfCompleted(SessionID id)
{
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    const Session session = controller->session();
    if (!session.autoShip || session.archived)
        co_return;
    const std::optional<Project> owner = project(session.projectID());
    if (!owner || !owner->isKelvaneControlled() || !controller->hasWorktree())
        co_return;
    const std::optional<Worktree> worktree = worktreeOf(session, owner);
    if (!worktree || !m_services.worktrees)
        co_return;
    const GitRef target = session.shipDestination(*owner);
    bool hasWork = false;
    try {
        auto checking = m_services.worktrees->unmergedFiles(*worktree, target);
        const QStringList unmerged = co_await checking;
        hasWork = !unmerged.isEmpty();
    } catch (...) {
        hasWork = session.diffStat && session.diffStat->filesChanged > 0;
    }
    if (!hasWork)
        co_return;
    auto enqueueing = m_services.trunk->enqueueShip(ShipRequest{id, owner->id(), target, IntegrationStrategy::squash});
    std::ignore = co_await enqueueing;
}

// ---- Rows from the controller ----

void AppStore::publishFromController(const SessionID &id, const SessionController &controller)
{
    const SessionController::Snapshot snapshot = controller.snapshot();
    m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    if (m_openSessionID == id)
        m_openChat->setSession(snapshot.session);
}

} // namespace kelvane
