// What paired phones reach of the store: the bridge the sync host serves them through, and the
// stream of the store's changes it fans out to them.

#include "AppStore/Remote/AppStoreBridge.h"

#include "AppStore/AppStore.h"
#include "AppStore/Remote/StoreRemote.h"
#include "Base/Error.h"
#include "Base/KelvaneLog.h"
#include "Coding/CBOREncoder.h"
#include "Intelligence/RandomName.h"

#include <QtCore/QMetaObject>

#include <algorithm>

namespace kelvane {

namespace {

// Carries the chat's id, so the phone can tell which of its chats the error is about; noSuchTodo()
// and noSuchProject() attach none.
WireError noSuchSession(const SessionID &id)
{
    return WireError(WireError::Code::unknownSession, QStringLiteral("no such session"), id);
}

// Shares the code unknownSession with noSuchSession() and noSuchProject(); only the text and the
// absent id tell the three apart, so a caller that looks at the code alone can't.
WireError noSuchTodo()
{
    return WireError(WireError::Code::unknownSession, QStringLiteral("no such to-do"));
}

WireError noSuchProject()
{
    return WireError(WireError::Code::unknownSession, QStringLiteral("no such project"));
}

// The banners with one heading that the store shows while this lives: how an operation that
// reports its failures only there tells its caller too. Every one counts, also one whose text
// the banner already showed.
class BannerWatch final
{
public:
    BannerWatch(AppStore &store, QString heading) : m_heading(std::move(heading))
    {
        // The store is also the context object, so the connection goes when the store does. The
        // lambda writes into this watch, which is why the destructor has to disconnect: a banner
        // shown after the watch has ended would otherwise reach a dead object. A later matching
        // banner replaces an earlier one, so failure() gives the last.
        m_connection = QObject::connect(&store, &AppStore::errorReported, &store, [this](const QString &text) {
            if (text.startsWith(m_heading))
                m_seen = text;
        });
    }
    ~BannerWatch() { QObject::disconnect(m_connection); }
    // Not copyable, as the connected lambda holds the address of this one object.
    BannerWatch(const BannerWatch &) = delete;
    BannerWatch &operator=(const BannerWatch &) = delete;

    // The description after the heading, when such a banner was shown.
    [[nodiscard]] std::optional<QString> failure() const
    {
        if (!m_seen)
            return std::nullopt;
        // With the heading "Delete failed: " the banner "Delete failed: disk full" gives "disk
        // full". The heading must include its trailing blank, or the description would start with
        // it.
        return m_seen->mid(m_heading.size());
    }

private:
    QString m_heading;
    std::optional<QString> m_seen;
    QMetaObject::Connection m_connection;
};

// The general refusal of this bridge: used when the store is gone and when an operation failed
// with a description. The id is attached where the failure concerns one existing chat.
WireError backpressure(const QString &description, std::optional<SessionID> id = std::nullopt)
{
    return WireError(WireError::Code::backpressure, description, std::move(id));
}

} // namespace

// ---- The feed ----

SyncBroadcastFeed::SyncBroadcastFeed(std::shared_ptr<RemoteBroadcasts> also)
    : m_also(also ? std::move(also) : std::make_shared<NoRemoteBroadcasts>())
{
}

// Replaces the sender, so from here on pushes go to the new stream alone. Nothing is replayed:
// what was pushed before the call is not in it.
HostBroadcastStream SyncBroadcastFeed::open()
{
    auto [sender, receiver] = AsyncChannel<HostBroadcast>::create();
    m_sender = std::move(sender);
    m_open = true;
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

void SyncBroadcastFeed::close()
{
    // Cleared before the stream is finished, so hostListening() is already false while the sender
    // ends.
    m_open = false;
    m_sender.finish();
}

// Being open is not enough: a stream whose sender reports itself terminated counts as not
// listening, even when close() was never called.
bool SyncBroadcastFeed::hostListening() const
{
    return m_open && !m_sender.isTerminated();
}

bool SyncBroadcastFeed::isRunning() const
{
    return hostListening() || m_also->isRunning();
}

// Drops the broadcast when no host listens; nothing is queued for a later one.
void SyncBroadcastFeed::push(HostBroadcast broadcast) const
{
    if (hostListening())
        m_sender.send(std::move(broadcast));
}

// Like the four methods after it, serves the two receivers independently: the host's stream by way
// of push(), then the other sink. That sink is asked for its own state, because isRunning() of
// this feed is also true when only a host listens.
void SyncBroadcastFeed::events(const SessionID &sessionID, const QList<AgentEvent> &events)
{
    push(HostBroadcast::events(sessionID, events));
    if (m_also->isRunning())
        m_also->events(sessionID, events);
}

void SyncBroadcastFeed::approvalRequested(const ApprovalRequest &request)
{
    push(HostBroadcast::approvalRequested(request));
    if (m_also->isRunning())
        m_also->approvalRequested(request);
}

void SyncBroadcastFeed::approvalResolved(const ApprovalResolved &resolution)
{
    push(HostBroadcast::approvalResolved(resolution));
    if (m_also->isRunning())
        m_also->approvalResolved(resolution);
}

void SyncBroadcastFeed::sessionUpdated(const RemoteChatSummary &summary)
{
    push(HostBroadcast::sessionUpdated(summary));
    if (m_also->isRunning())
        m_also->sessionUpdated(summary);
}

void SyncBroadcastFeed::dashboard(const DashboardSnapshot &snapshot)
{
    push(HostBroadcast::dashboard(snapshot));
    if (m_also->isRunning())
        m_also->dashboard(snapshot);
}

// ---- The bridge ----

AppStoreBridge::AppStoreBridge(AppStore &store) : m_store(&store) {}

// The pointer clears itself when the store is destroyed. The reference returned is good only until
// the caller's next co_await, as the store may go during the wait; callers that need it afterwards
// keep a QPointer and test it. The plain queries, such as hostInfo() and modelCatalog(), don't
// come through here and answer with a fallback instead of throwing.
AppStore &AppStoreBridge::store() const
{
    if (!m_store)
        throw backpressure(QStringLiteral("Kelvane is quitting"));
    return *m_store;
}

QCoro::Task<HostInfo> AppStoreBridge::hostInfo()
{
    const QString name = m_store ? m_store->syncHostName() : QStringLiteral("Mac");
    co_return HostInfo{name, name};
}

QCoro::Task<WireCapabilities> AppStoreBridge::capabilities()
{
    co_return WireCapabilities{true, {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern}};
}

QCoro::Task<WireModelCatalog> AppStoreBridge::modelCatalog()
{
    co_return m_store ? m_store->syncModelCatalog() : WireModelCatalog::empty();
}

// Newest change first. The sort is stable, so chats with the same updatedAt keep the order in
// which the controllers were listed. A store that is gone gives an empty list.
QCoro::Task<QList<WireSessionSummary>> AppStoreBridge::sessionSummaries()
{
    QList<WireSessionSummary> list;
    if (!m_store)
        co_return list;
    const auto controllers = m_store->controllers();
    for (auto it = controllers.cbegin(); it != controllers.cend(); ++it) {
        const SessionController::Snapshot snapshot = it.value()->snapshot();
        list.append(m_store->wireSummary(snapshot.session, snapshot.pendingApprovals.size()));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const WireSessionSummary &a, const WireSessionSummary &b) { return a.updatedAt > b.updatedAt; });
    co_return list;
}

// Sizes are those of each event encoded alone, added to fixedBytes. Take a budget of 100,
// fixedBytes of 20 and new events of 30, 90, 40 and 30 bytes in a resume: the first brings the
// total to 50, the second is passed over since 20 + 90 exceeds 100, the third brings it to 90, and
// the fourth would make 120, so the walk stops with the first and third.
QList<AgentEvent> AppStoreBridge::snapshotEvents(const QList<AgentEvent> &history, std::optional<quint64> sinceSeq,
                                                 qsizetype budget, qsizetype fixedBytes)
{
    const CBOREncoder encoder;
    qsizetype used = fixedBytes;
    enum class Fit { fits, full, never };
    // An event that alone does not fit can never reach the phone: it is passed over, so that the
    // events behind it still do.
    const auto fit = [&](const AgentEvent &event) {
        const qsizetype size = encoder.encode(event).size();
        // Measured against the fixed part alone, not the running total: this tells an event that
        // can never be sent from one that only has to wait. It also means the first event looked
        // at is never "full", so a resume always gets past an oversized event and on to the next.
        if (fixedBytes + size > budget) {
            qCWarning(lcKelvane) << "remote: left an event of" << size << "bytes out of a snapshot, larger than a frame";
            return Fit::never;
        }
        if (used + size > budget)
            return Fit::full;
        used += size;
        return Fit::fits;
    };
    QList<AgentEvent> events;
    if (sinceSeq) {
        // Oldest first: what does not fit comes with the next resume from the last one sent.
        for (const AgentEvent &event : history) {
            // sinceSeq is the last event the phone has, so it is itself left out.
            if (event.seq() <= *sinceSeq)
                continue;
            const Fit f = fit(event);
            // Stops rather than trying smaller events further on. Taking a later one would leave a
            // gap, and a phone resuming from the last event it got would never ask for what lies
            // in between.
            if (f == Fit::full)
                break;
            if (f == Fit::fits)
                events.append(event);
        }
        return events;
    }
    // Newest first, then back into order.
    for (qsizetype i = history.size() - 1; i >= 0 && events.size() < kSnapshotEventLimit; --i) {
        // The limit in the loop counts the events kept, so one passed over as too large does not
        // use up a place.
        const Fit f = fit(history.at(i));
        if (f == Fit::full)
            break;
        // The walk goes backwards, so prepending gives the ascending order that a resume has too;
        // snapshot() relies on the last entry being the newest.
        if (f == Fit::fits)
            events.prepend(history.at(i));
    }
    return events;
}

// Gives nothing, rather than an error, both for an unknown chat and for a store that is gone.
QCoro::Task<std::optional<SessionSnapshot>> AppStoreBridge::snapshot(SessionID sessionID,
                                                                     std::optional<quint64> sinceSeq)
{
    if (!m_store)
        co_return std::nullopt;
    const std::shared_ptr<SessionController> controller = m_store->controller(sessionID);
    if (!controller)
        co_return std::nullopt;
    // A chat rebuilt at launch keeps its events on disk until something reads them.
    auto loading = controller->history();
    const QList<AgentEvent> history = co_await loading;
    // The store may have gone while the history was loading. The controller is kept alive by its
    // shared pointer, but the summary below still needs the store.
    if (!m_store)
        co_return std::nullopt;
    // Taken after the wait, so that approvals answered or raised while the history loaded are
    // reflected. Nothing below suspends.
    const SessionController::Snapshot state = controller->snapshot();

    SessionSnapshot snapshot;
    snapshot.summary = m_store->wireSummary(state.session, state.pendingApprovals.size());
    snapshot.pendingApprovals = state.pendingApprovals;
    // Starts at the newest event known. An empty history falls back on the last number in the
    // chat's record.
    snapshot.cursor = history.isEmpty() ? state.session.lastSeq : history.last().seq();
    // Encoded while recentEvents is still empty, so this is the size of everything but the events.
    // Fields added to the snapshot have to be set before this line to be counted.
    const qsizetype fixed = CBOREncoder().encode(snapshot).size();
    snapshot.recentEvents = snapshotEvents(history, sinceSeq, m_snapshotBudget, fixed);
    // A resume cut short ends where its events end, so the phone asks again from there.
    if (sinceSeq && !snapshot.recentEvents.isEmpty() && snapshot.recentEvents.last().seq() != snapshot.cursor) {
        // With a history up to 10, a resume from 4 and room only up to 7, the cursor goes from 10
        // to 7 and the next resume begins at 8. If the only event left behind is an oversized one
        // at the end, the next resume finds nothing to send, skips this block and leaves the
        // cursor at the end of the history, so the phone doesn't ask for it forever.
        const bool cut = std::any_of(history.cbegin(), history.cend(), [&](const AgentEvent &event) {
            return event.seq() > snapshot.recentEvents.last().seq();
        });
        if (cut)
            snapshot.cursor = snapshot.recentEvents.last().seq();
    }
    co_return snapshot;
}

// The phone names only the approval, so the chat it belongs to is found by searching the pending
// approvals of the controllers.
QCoro::Task<void> AppStoreBridge::respondToApproval(ApprovalID approvalID, Decision decision, QString deviceID)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    std::shared_ptr<SessionController> owner;
    const auto controllers = s.controllers();
    for (auto it = controllers.cbegin(); it != controllers.cend() && !owner; ++it) {
        const QList<ApprovalRequest> pending = it.value()->snapshot().pendingApprovals;
        if (std::any_of(pending.cbegin(), pending.cend(), [&](const ApprovalRequest &r) { return r.id == approvalID; }))
            owner = it.value();
    }
    // One error for two cases: no chat has the approval pending any more, or one had it but
    // another answer came first while this one was being delivered.
    const WireError resolved(WireError::Code::alreadyResolved, QStringLiteral("approval already resolved"));
    if (!owner)
        throw resolved;
    // Recorded as this device's answer. An answer from this machine or another phone that got
    // there first wins; this one is refused.
    auto responding = owner->respondToApprovalAs(approvalID, std::move(decision), std::move(deviceID));
    if (!co_await responding)
        throw resolved;
}

QCoro::Task<void> AppStoreBridge::sendInput(SessionID sessionID, AgentInput input)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    const std::shared_ptr<SessionController> controller = s.controller(sessionID);
    if (!controller)
        throw noSuchSession(sessionID);
    auto sending = controller->sendInput(std::move(input));
    co_await sending;
    // The input has been handed over by now; with the store gone there is only nobody left to
    // tell.
    if (!guard)
        co_return;
    // Read after the send, so the phones and the open chat get the record as the input left it.
    const SessionController::Snapshot snapshot = controller->snapshot();
    guard->m_services.remote->sessionUpdated(guard->wireSummary(snapshot.session, snapshot.pendingApprovals.size()));
    if (guard->openSessionID() == sessionID)
        guard->m_openChat->setSession(snapshot.session);
}

// The chat's waits for locks are withdrawn first, and its controller is interrupted only once that
// has ended. After the first wait just the controller is used, which the shared pointer keeps
// alive, so the store needs no second check.
QCoro::Task<void> AppStoreBridge::interrupt(SessionID sessionID)
{
    const std::shared_ptr<SessionController> controller = store().controller(sessionID);
    if (!controller)
        throw noSuchSession(sessionID);
    auto withdrawing = store().withdrawLockWaits(sessionID);
    co_await withdrawing;
    auto interrupting = controller->interrupt();
    co_await interrupting;
}

QCoro::Task<DashboardSnapshot> AppStoreBridge::dashboardSnapshot()
{
    co_return m_store ? m_store->dashboardSnapshot() : DashboardSnapshot{};
}

// Checks the store itself, so callers may await it after an operation during which the store could
// have gone. The snapshot is built only when a host or another sink is running.
QCoro::Task<void> AppStoreBridge::pushDashboard()
{
    if (m_store && m_store->m_services.remote->isRunning())
        m_store->m_services.remote->dashboard(m_store->dashboardSnapshot());
    co_return;
}

QCoro::Task<void> AppStoreBridge::startChat(StartChatRequest request)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    const std::optional<Project> project = s.project(request.projectID);
    if (!project)
        throw noSuchProject();
    std::optional<GitRef> base;
    if (request.baseBranch)
        base = GitRef(*request.baseBranch);
    // Filled by position: the order has to match the fields of AppStore::NewChat. The chat gets a
    // generated name, and the phone's message loses its surrounding white space.
    AppStore::NewChat chat{*project,         RandomName::generate(), request.message.trimmed(), base,
                           request.model,    request.effort,         request.useWorktree,       request.autoMode};
    std::optional<QString> failure;
    // The failure is kept as text and dealt with after the block, because a coroutine can't
    // co_await inside a catch handler and the dashboard still has to be pushed.
    try {
        auto creating = guard->createSession(std::move(chat));
        const SessionID id = co_await creating;
        // The chat started from the phone becomes the open one on this machine.
        if (guard)
            guard->setOpenSessionID(id);
    } catch (...) {
        failure = describe(std::current_exception());
    }
    if (!guard)
        co_return;
    if (failure)
        guard->setLastError(QStringLiteral("New chat failed: ") + *failure);
    auto pushing = pushDashboard();
    co_await pushing;
    // Shown here and told to the phone: its request did not start a chat.
    if (failure)
        throw backpressure(*failure);
}

// The text and the project id are passed on as they came; unlike dispatchTodo(), nothing is looked
// up here first.
QCoro::Task<void> AppStoreBridge::captureTodo(CaptureTodoRequest request)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    auto adding = s.addTodo(request.text, request.projectID);
    co_await adding;
    auto pushing = pushDashboard();
    co_await pushing;
}

QCoro::Task<void> AppStoreBridge::dispatchTodo(TodoID todoID, ProjectID projectID)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    const std::optional<Project> project = s.project(projectID);
    if (!project)
        throw noSuchProject();
    if (!s.todo(todoID))
        throw noSuchTodo();
    // Has to exist before the dispatch starts, since it sees only banners shown during its life.
    // The heading is the one startChat() puts before its own failures.
    BannerWatch watch(s, QStringLiteral("New chat failed: "));
    auto dispatching = s.dispatchTodo(todoID, *project, true);
    const std::optional<SessionID> dispatched = co_await dispatching;
    if (!guard)
        co_return;
    auto pushing = pushDashboard();
    co_await pushing;
    // A banner is judged before the missing id: when the dispatch failed with a reason, the phone
    // gets that reason and not "no such to-do".
    if (const std::optional<QString> failure = watch.failure())
        throw backpressure(*failure);
    if (!dispatched)
        throw noSuchTodo(); // gone meanwhile
}

// After the change only pushDashboard() touches the store, and it checks for it, so no guard is
// kept here; remoteDeleteTodo() works the same way.
QCoro::Task<void> AppStoreBridge::remoteSetTodoStatus(TodoID todoID, TodoStatus status)
{
    auto setting = store().setTodoStatus(todoID, status);
    co_await setting;
    auto pushing = pushDashboard();
    co_await pushing;
}

QCoro::Task<void> AppStoreBridge::remoteDeleteTodo(TodoID todoID)
{
    auto deleting = store().deleteTodo(todoID);
    co_await deleting;
    auto pushing = pushDashboard();
    co_await pushing;
}

QCoro::Task<void> AppStoreBridge::renameSession(SessionID sessionID, QString title)
{
    // An unknown chat is no error here.
    auto mutating = store().mutateSession(sessionID, [title](SessionController &c) { return c.rename(title); });
    co_await mutating;
}

// Like renameSession() and setArchived(), goes straight to the store's mutateSession(), without
// the lookup and the pushed summary that mutateForRemote() adds for the chat's settings.
QCoro::Task<void> AppStoreBridge::setFavorite(SessionID sessionID, bool favorite)
{
    auto mutating = store().mutateSession(sessionID, [favorite](SessionController &c) { return c.setFavorite(favorite); });
    co_await mutating;
}

QCoro::Task<void> AppStoreBridge::setArchived(SessionID sessionID, bool archived)
{
    auto mutating = store().mutateSession(sessionID, [archived](SessionController &c) { return c.setArchived(archived); });
    co_await mutating;
}

// Does the work of both deleteSessionRemote() and discard(), which therefore have the same effect.
// The dashboard is pushed also when the deletion failed; only then is the banner's text thrown to
// the phone.
QCoro::Task<void> AppStoreBridge::deleteForRemote(SessionID sessionID)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    BannerWatch watch(s, QStringLiteral("Delete failed: "));
    auto deleting = s.deleteSession(sessionID);
    co_await deleting;
    if (!guard)
        co_return;
    auto pushing = pushDashboard();
    co_await pushing;
    if (const std::optional<QString> failure = watch.failure())
        throw backpressure(*failure, sessionID);
}

QCoro::Task<void> AppStoreBridge::deleteSessionRemote(SessionID sessionID)
{
    auto deleting = deleteForRemote(std::move(sessionID));
    co_await deleting;
}

QCoro::Task<void> AppStoreBridge::discard(SessionID sessionID)
{
    auto deleting = deleteForRemote(std::move(sessionID));
    co_await deleting;
}

QCoro::Task<void> AppStoreBridge::integrate(SessionID sessionID, IntegrationMode mode)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    const std::shared_ptr<SessionController> controller = s.controller(sessionID);
    if (!controller)
        throw noSuchSession(sessionID);
    // The starting value also covers a mode that matches none of the cases.
    IntegrationStrategy strategy = IntegrationStrategy::merge;
    switch (mode) {
    case IntegrationMode::merge: strategy = IntegrationStrategy::merge; break;
    case IntegrationMode::squash: strategy = IntegrationStrategy::squash; break;
    case IntegrationMode::rebase: strategy = IntegrationStrategy::rebase; break;
    }
    std::optional<IntegrationResult> result;
    std::optional<QString> failure;
    try {
        auto integrating = controller->integrate(strategy);
        result = co_await integrating;
    } catch (...) {
        failure = describe(std::current_exception());
    }
    // Thrown before the store is checked, as it needs nothing from it. Past this point the result
    // is set, which the access below depends on. Unlike startChat(), a failure here sets no banner
    // and pushes no dashboard.
    if (failure)
        throw backpressure(QStringLiteral("integrate failed: ") + *failure, sessionID);
    if (!guard)
        co_return;
    // A conflicted chat still works on its files: it keeps their locks.
    if (result->isClean()) {
        // An own reference to the lock coordination, so that it outlives the wait even if the
        // store goes meanwhile.
        const std::shared_ptr<LockCoordination> locks = guard->m_services.locks;
        auto releasing = locks->releaseAll(sessionID);
        co_await releasing;
    }
    auto pushing = pushDashboard();
    co_await pushing;
}

// The path of the five setters below. The chat is looked up first so that an unknown one is an
// error here, and the controller found is kept to read the changed record afterwards and push it
// to the phones.
QCoro::Task<void> AppStoreBridge::mutateForRemote(SessionID sessionID, Change change)
{
    AppStore &s = store();
    QPointer<AppStore> guard(&s);
    const std::shared_ptr<SessionController> controller = s.controller(sessionID);
    if (!controller)
        throw noSuchSession(sessionID);
    // Through the store's own path, so the chat's row and the open record follow at once.
    auto mutating = s.mutateSession(sessionID, std::move(change));
    co_await mutating;
    if (!guard)
        co_return;
    const SessionController::Snapshot snapshot = controller->snapshot();
    guard->m_services.remote->sessionUpdated(guard->wireSummary(snapshot.session, snapshot.pendingApprovals.size()));
}

// The lambda holds its own copy of the value, as do those of the other setters, so it doesn't
// depend on this call's parameter. No value is passed on as such and not replaced by a default
// here.
QCoro::Task<void> AppStoreBridge::setSessionModel(SessionID sessionID, std::optional<QString> model)
{
    auto mutating = mutateForRemote(sessionID, [model](SessionController &c) { return c.setModel(model); });
    co_await mutating;
}

QCoro::Task<void> AppStoreBridge::setSessionEffort(SessionID sessionID, std::optional<QString> effort)
{
    auto mutating = mutateForRemote(sessionID, [effort](SessionController &c) { return c.setEffort(effort); });
    co_await mutating;
}

QCoro::Task<void> AppStoreBridge::setSessionAuto(SessionID sessionID, bool autoMode)
{
    auto mutating = mutateForRemote(sessionID, [autoMode](SessionController &c) { return c.setAuto(autoMode); });
    co_await mutating;
}

QCoro::Task<void> AppStoreBridge::setSessionAutoShip(SessionID sessionID, bool autoShip)
{
    auto mutating = mutateForRemote(sessionID, [autoShip](SessionController &c) { return c.setAutoShip(autoShip); });
    co_await mutating;
}

QCoro::Task<void> AppStoreBridge::setSessionShipBranch(SessionID sessionID, std::optional<QString> branch)
{
    auto mutating = mutateForRemote(sessionID, [branch](SessionController &c) { return c.setShipBranch(branch); });
    co_await mutating;
}

// Each call opens a new stream, which takes over from the one before. With the store gone it
// returns one that has already finished, so the reader ends at once instead of getting an error or
// waiting for broadcasts that can't come.
QCoro::Task<HostBroadcastStream> AppStoreBridge::broadcasts()
{
    if (!m_store) {
        auto [sender, receiver] = AsyncChannel<HostBroadcast>::create();
        sender.finish();
        co_return std::move(receiver);
    }
    co_return m_store->m_remote->feed().open();
}

} // namespace kelvane
