/*
 * Arbitrates path locks between chats, domain by domain: a request is granted at once or queued,
 * and its caller sleeps on a latch until some route sets the answer. Held locks sit in two
 * mirrored maps, lock to holder and chat to locks, which must change together. A granted waiter is
 * parked in m_granting while the update callback runs, and its caller is answered after that.
 * Releases and withdrawals end in a poll of the domain, which reaps dead waiters and grants what
 * has become free. Since coroutines suspend in between, code after an await finds its waiter again
 * by id.
 */
#include "LockManager.h"

#include "Base/KelvaneLog.h"
#include "Conflicts/LockPath.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <algorithm>

namespace kelvane {

namespace {

QStringList sorted(QStringList paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

QStringList sorted(const QSet<QString> &paths)
{
    return sorted(QStringList(paths.begin(), paths.end()));
}

QString joined(const QStringList &paths)
{
    return paths.join(u',');
}

// The ref names the domain in a line; the project tells apart equal refs of two projects.
QString domainText(const LockDomain &domain)
{
    return domain.ref + QStringLiteral(" project=") + domain.project.rawValue();
}

// The arguments are taken by value so that they live in the coroutine's frame for as long as the
// handler runs.
QCoro::Task<void> deliver(LockManager::LockEventHandler handler, SessionID session, LockEvent event)
{
    co_await handler(std::move(session), std::move(event));
}

} // namespace

// The manager has to be owned by a shared_ptr, because its coroutines call shared_from_this() to
// stay alive while suspended.
std::shared_ptr<LockManager> LockManager::create()
{
    return std::make_shared<LockManager>(Private{});
}

LockManager::LockManager(Private) {}

void LockManager::setReapCheck(ReapCheck check)
{
    m_reapCheck = std::move(check);
}

void LockManager::setUpdateOnGrant(UpdateOnGrant update)
{
    m_updateOnGrant = std::move(update);
}

void LockManager::setLockEventHandler(LockEventHandler handler)
{
    m_onLockEvent = std::move(handler);
}

// acquire, wouldBlock and release all pass their paths through here, so a key written by one is
// found by the others.
QSet<QString> LockManager::normalize(const QStringList &paths)
{
    return LockPath::normalizeAll(paths);
}

// A chat's locks may span several domains; the result has the paths of the given one, and is empty
// for a chat that holds nothing.
QSet<QString> LockManager::heldIn(const SessionID &session, const LockDomain &domain) const
{
    QSet<QString> held;
    const auto keys = m_heldBySession.constFind(session);
    if (keys == m_heldBySession.cend())
        return held;
    for (const LockKey &key : *keys) {
        if (key.domain == domain)
            held.insert(key.path);
    }
    return held;
}

// A path is blocked by an overlapping lock of another chat in the same domain; the chat's own
// locks do not count. The paths in alsoBlockedBy block whoever owns them, which lets
// grantReadyWaiters keep two waiters of one chat apart within a round. An empty set of paths is
// free.
bool LockManager::isFree(const QSet<QString> &paths, const LockDomain &domain, const SessionID &session,
                         const QSet<QString> &alsoBlockedBy) const
{
    for (const QString &path : paths) {
        for (auto it = m_holderOf.cbegin(); it != m_holderOf.cend(); ++it) {
            if (it.value() != session && it.key().domain == domain && LockPath::overlaps(path, it.key().path))
                return false;
        }
        for (const QString &extra : alsoBlockedBy) {
            if (LockPath::overlaps(path, extra))
                return false;
        }
    }
    return true;
}

// Writes both maps without any check and would overwrite another holder, so callers must have
// found the paths free first.
void LockManager::grant(const QSet<QString> &paths, const SessionID &session, const LockDomain &domain)
{
    QSet<LockKey> &held = m_heldBySession[session];
    for (const QString &path : paths) {
        const LockKey key{domain, path};
        m_holderOf.insert(key, session);
        held.insert(key);
    }
    // The subscript above makes an entry even when paths is empty. It is taken out again because
    // sessionsHoldingLocks reports every key of this map.
    if (held.isEmpty())
        m_heldBySession.remove(session);
    signalReconcile();
}

// Called when locks are granted and when a waiter is queued, the changes that can add an edge to
// the wait-for graph. Until reconcileSignals() has been called there is no state to signal.
void LockManager::signalReconcile()
{
    if (m_reconcileSignal)
        m_reconcileSignal->signal(m_reconcileSignal);
}

void LockManager::emitLockEvent(const SessionID &session, LockEvent event)
{
    if (!m_onLockEvent)
        return;
    // A task of its own: the manager goes on at once and never waits for the handler.
    auto start = [handler = m_onLockEvent, session, event = std::move(event)]() mutable {
        (void)deliver(std::move(handler), std::move(session), std::move(event));
    };
    // Posted to the event loop, the handler starts after the current code has returned and cannot
    // reenter it. Without an application object there is nothing to post to, so it starts right
    // here.
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(start), Qt::QueuedConnection);
    else
        start();
}

// Runs the update callback on the freshly locked files and turns its result into the caller's
// answer; with no callback set the grant simply stands.
QCoro::Task<AcquireOutcome> LockManager::completeGrant(SessionID session, QStringList files)
{
    // Copied: the callback may be replaced while it runs.
    const UpdateOnGrant update = m_updateOnGrant;
    if (!update)
        co_return AcquireOutcome::granted();
    const LockUpdateResult result = co_await update(std::move(session), sorted(std::move(files)));
    co_return AcquireOutcome::fromUpdate(result);
}

// Takes the files all or nothing: either every path still missing is locked together, or the whole
// set waits and none is. The locks are entered before the update callback runs, so no other chat
// can take the paths meanwhile. The free test looks at held locks and not at the queue, so a
// request that is free now goes ahead of older waiters that are still blocked.
QCoro::Task<AcquireOutcome> LockManager::acquire(SessionID session, LockDomain domain, QStringList files,
                                                 CancellationToken cancel)
{
    // Keeps the manager alive while this coroutine is suspended on the latch.
    const std::shared_ptr<LockManager> self = shared_from_this();
    if (cancel.isCancelled())
        co_return AcquireOutcome::cancelled();

    const QSet<QString> wanted = normalize(files);
    // Only what is missing is asked for: a chat that holds a and requests a and b waits for b
    // alone. The comparison is by exact path.
    const QSet<QString> delta = QSet<QString>(wanted).subtract(heldIn(session, domain));
    if (delta.isEmpty()) {
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE acquire noop session=%1 already-holds %2")
                                         .arg(session.rawValue(), joined(sorted(wanted)));
        co_return AcquireOutcome::granted();
    }
    const QStringList deltaList = sorted(delta);

    // The latch and the id are copied out before the waiter is moved into a list. Setting the
    // waiter's latch wakes the copy awaited below, and the id is how the cancel handler finds the
    // waiter later.
    Waiter waiter{m_nextWaiterID++, session, domain, delta, {}};
    const AsyncLatch<AcquireOutcome> resumption = waiter.resumption;
    const quint64 waiterID = waiter.id;
    if (isFree(delta, domain, session, {})) {
        grant(delta, session, domain);
        waiter.immediate = true;
        startGrant(std::move(waiter));
    } else {
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE acquire queued session=%1 domain=%2 delta=%3")
                                         .arg(session.rawValue(), domainText(domain), joined(deltaList));
        m_queues[domain].push_back(std::move(waiter));
        signalReconcile();
        emitLockEvent(session, LockEvent::waiting(deltaList));
    }

    // A weak reference, so that a handler registered with a long-lived token does not keep the
    // manager alive.
    const std::weak_ptr<LockManager> weak = self;
    const size_t handlerID = cancel.onCancel([weak, domain, waiterID]() {
        if (const std::shared_ptr<LockManager> manager = weak.lock())
            manager->withdrawWaiter(domain, waiterID);
    });
    AcquireOutcome outcome = co_await resumption.wait();
    // The answer is in, so a later cancel of the same token has nothing left to withdraw.
    cancel.removeHandler(handlerID);
    co_return outcome;
}

// Takes back one request, whichever stage it has reached. A queued waiter holds no new locks and
// is just removed; one in m_granting already has its locks in the maps, so these are dropped as
// well. If it is in neither place the call changes nothing.
void LockManager::withdrawWaiter(const LockDomain &domain, quint64 waiterID)
{
    const auto matches = [&](const Waiter &w) { return w.id == waiterID; };
    std::optional<Waiter> waiter;
    const auto queue = m_queues.find(domain);
    if (queue != m_queues.end()) {
        if (const auto it = std::find_if(queue->begin(), queue->end(), matches); it != queue->end()) {
            waiter = std::move(*it);
            queue->erase(it);
            // Emptied queues are removed here and elsewhere because isIdle() takes any entry in
            // m_queues as a sign of waiters.
            if (queue->isEmpty())
                m_queues.erase(queue);
            qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE withdraw session=%1 domain=%2 delta=%3")
                                             .arg(waiter->session.rawValue(), domainText(domain),
                                                  joined(sorted(waiter->delta)));
        }
    }
    if (!waiter) {
        const auto it = std::find_if(m_granting.begin(), m_granting.end(), matches);
        if (it == m_granting.end())
            return; // already answered
        waiter = std::move(*it);
        m_granting.erase(it);
        dropLocks(*waiter);
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE withdraw-grant session=%1 domain=%2 delta=%3")
                                         .arg(waiter->session.rawValue(), domainText(domain),
                                              joined(sorted(waiter->delta)));
    }
    waiter->resumption.set(AcquireOutcome::cancelled());
    // The pass runs from the event loop: a cancel() may come from inside anyone's code.
    auto pass = [self = shared_from_this(), domain]() { (void)self->poll(domain); };
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(pass), Qt::QueuedConnection);
    else
        pass();
}

// Makes the same test as acquire without queueing or locking anything. Files the chat already
// holds never block, and the answer holds only until the locks next change.
bool LockManager::wouldBlock(const SessionID &session, const LockDomain &domain, const QStringList &files) const
{
    const QSet<QString> delta = normalize(files).subtract(heldIn(session, domain));
    return !delta.isEmpty() && !isFree(delta, domain, session, {});
}

// The set is taken by value because it is iterated across awaits and must outlive the caller's
// copy.
QCoro::Task<void> LockManager::pollEach(QSet<LockDomain> domains)
{
    for (const LockDomain &domain : domains)
        co_await poll(domain);
}

// Gives up those of the paths that the chat holds, in whichever domains it holds them, and ignores
// the rest; its waits stay queued. When a path belongs to a grant whose update is still running,
// finishGrant finds it missing afterwards and answers that request as cancelled.
QCoro::Task<void> LockManager::release(SessionID session, QStringList paths)
{
    const std::shared_ptr<LockManager> self = shared_from_this();
    const QSet<QString> wanted = normalize(paths);
    const auto held = m_heldBySession.find(session);
    if (held == m_heldBySession.end())
        co_return;
    // Collected first, because removing keys from the set while iterating over it would invalidate
    // the iterator.
    QList<LockKey> released;
    for (const LockKey &key : *held) {
        if (wanted.contains(key.path))
            released.push_back(key);
    }
    if (released.isEmpty())
        co_return;

    QSet<LockDomain> domains;
    QStringList releasedPaths;
    for (const LockKey &key : released) {
        m_holderOf.remove(key);
        held->remove(key);
        domains.insert(key.domain);
        releasedPaths.push_back(key.path);
    }
    // Read before the erase below, after which held is no longer valid.
    const qsizetype remaining = held->size();
    if (held->isEmpty())
        m_heldBySession.erase(held);
    releasedPaths = sorted(releasedPaths);
    qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE release session=%1 paths=%2 remaining=%3")
                                     .arg(session.rawValue(), joined(releasedPaths))
                                     .arg(remaining);
    emitLockEvent(session, LockEvent::released(releasedPaths));
    // Comes last, since waiters are tested against m_holderOf and would still be blocked if the
    // keys were there.
    co_await pollEach(std::move(domains));
}

// Splits each queue into the chat's waiters and the others, which keep their order. The cancelled
// ones are returned so that the caller can poll their domains; locks are not touched.
QList<LockManager::Waiter> LockManager::cancelWaitsOf(const SessionID &session)
{
    QList<Waiter> cancelled;
    for (auto queue = m_queues.begin(); queue != m_queues.end();) {
        QList<Waiter> kept;
        for (Waiter &waiter : *queue) {
            if (waiter.session == session)
                cancelled.push_back(std::move(waiter));
            else
                kept.push_back(std::move(waiter));
        }
        if (kept.isEmpty()) {
            queue = m_queues.erase(queue);
        } else {
            *queue = std::move(kept);
            ++queue;
        }
    }
    // Answered only after the walk, so that whatever a woken caller does cannot disturb the
    // iteration over m_queues.
    for (const Waiter &waiter : cancelled)
        waiter.resumption.set(AcquireOutcome::cancelled());
    return cancelled;
}

// Ends everything the chat has with the manager in three steps: held locks, queued waits and
// grants still being updated. Domains where it was only waiting are polled too.
QCoro::Task<void> LockManager::releaseAll(SessionID session)
{
    const std::shared_ptr<LockManager> self = shared_from_this();
    QSet<LockDomain> domains;
    const auto held = m_heldBySession.find(session);
    if (held != m_heldBySession.end()) {
        QStringList paths;
        for (const LockKey &key : *held)
            paths.push_back(key.path);
        paths = sorted(paths);
        qCInfo(lcLocks).noquote()
            << QStringLiteral("LOCKTRACE releaseAll session=%1 paths=%2").arg(session.rawValue(), joined(paths));
        for (const LockKey &key : *held) {
            m_holderOf.remove(key);
            domains.insert(key.domain);
        }
        m_heldBySession.erase(held);
        emitLockEvent(session, LockEvent::released(paths));
    } else {
        qCInfo(lcLocks).noquote()
            << QStringLiteral("LOCKTRACE releaseAll session=%1 held-nothing").arg(session.rawValue());
    }
    for (const Waiter &waiter : cancelWaitsOf(session))
        domains.insert(waiter.domain);
    // No locks need dropping here: those of unfinished grants went with the chat's whole entry
    // above.
    domains.unite(cancelGrantsOf(session, false));
    co_await pollEach(std::move(domains));
}

QCoro::Task<void> LockManager::withdrawWaits(SessionID session)
{
    const std::shared_ptr<LockManager> self = shared_from_this();
    QSet<LockDomain> domains;
    for (const Waiter &waiter : cancelWaitsOf(session)) {
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE withdraw session=%1 domain=%2 delta=%3")
                                         .arg(session.rawValue(), domainText(waiter.domain),
                                              joined(sorted(waiter.delta)));
        domains.insert(waiter.domain);
    }
    // Locks of unfinished grants are dropped, since their callers were never told that they have
    // them. A chat that holds a and is just being granted b is left with a.
    domains.unite(cancelGrantsOf(session, true));
    co_await pollEach(std::move(domains));
}

// Cancels the chat's grants whose update has not finished and returns their domains for polling.
// The finishGrant coroutine is not stopped: when its update ends it no longer finds its entry in
// m_granting and leaves without answering a second time.
QSet<LockDomain> LockManager::cancelGrantsOf(const SessionID &session, bool dropFresh)
{
    QList<Waiter> cancelled;
    for (auto it = m_granting.begin(); it != m_granting.end();) {
        if (it->session == session) {
            cancelled.push_back(std::move(*it));
            it = m_granting.erase(it);
        } else {
            ++it;
        }
    }
    QSet<LockDomain> domains;
    for (const Waiter &waiter : std::as_const(cancelled)) {
        if (dropFresh)
            dropLocks(waiter);
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE withdraw-grant session=%1 domain=%2 delta=%3")
                                         .arg(session.rawValue(), domainText(waiter.domain),
                                              joined(sorted(waiter.delta)));
        domains.insert(waiter.domain);
        waiter.resumption.set(AcquireOutcome::cancelled());
    }
    return domains;
}

// Removes the paths this request added and leaves the chat's older locks alone, since delta never
// contained them.
void LockManager::dropLocks(const Waiter &waiter)
{
    const auto held = m_heldBySession.find(waiter.session);
    if (held == m_heldBySession.end())
        return;
    for (const QString &path : waiter.delta) {
        const LockKey key{waiter.domain, path};
        // The holder entry goes only if the chat still had the key; a path that has passed to
        // another chat in the meantime stays with that chat.
        if (held->remove(key))
            m_holderOf.remove(key);
    }
    if (held->isEmpty())
        m_heldBySession.erase(held);
}

// True while every path of the request is still registered to its chat. A path nobody holds yields
// a default SessionID, which does not match the chat's own.
bool LockManager::holdsAll(const Waiter &waiter) const
{
    for (const QString &path : waiter.delta) {
        if (m_holderOf.value(LockKey{waiter.domain, path}) != waiter.session)
            return false;
    }
    return true;
}

// The locks must already be entered by grant(). The waiter is parked in m_granting so that the
// cancelling routes can find it, and the coroutine gets its id instead of a reference because that
// list changes while it is suspended. The call does not wait for the update to finish.
void LockManager::startGrant(Waiter waiter)
{
    const quint64 id = waiter.id;
    m_granting.push_back(std::move(waiter));
    (void)finishGrant(shared_from_this(), id);
}

// Sees one grant through: waits for the chat's previous update, runs its own, then answers the
// caller, unless another route has done so. Holding self as an argument keeps the manager alive
// across the awaits.
QCoro::Task<void> LockManager::finishGrant(std::shared_ptr<LockManager> self, quint64 waiterID)
{
    const auto matches = [waiterID](const Waiter &w) { return w.id == waiterID; };
    const auto granting = [&] { return std::any_of(self->m_granting.cbegin(), self->m_granting.cend(), matches); };
    SessionID session;
    QStringList delta;
    {
        const auto it = std::find_if(self->m_granting.cbegin(), self->m_granting.cend(), matches);
        if (it == self->m_granting.cend())
            co_return;
        session = it->session;
        delta = sorted(it->delta);
    }
    // One chat's updates run one after another: they work in the same checkout.
    const AsyncLatch<bool> done;
    // Each grant queues behind the latest one registered for the chat. With grants 1, 2 and 3, the
    // second waits on the latch of 1 and the third on the latch of 2.
    const std::optional<Updating> before =
        self->m_updating.contains(session) ? std::optional(self->m_updating.value(session)) : std::nullopt;
    // Registered before the await, so that a grant starting meanwhile lines up behind this one and
    // not beside it.
    self->m_updating.insert(session, Updating{waiterID, done});
    if (before)
        co_await before->done.wait();
    std::optional<AcquireOutcome> outcome;
    // If the request was withdrawn while waiting its turn, the update is skipped and outcome stays
    // empty.
    if (granting()) {
        try {
            outcome = co_await self->completeGrant(session, delta);
        } catch (...) {
            // An update that failed brought nothing in: the agent must not edit a stale copy.
            outcome = AcquireOutcome::updateConflict(delta);
        }
    }
    // Reached also when the update threw or was skipped; the chat's next grant would otherwise
    // wait forever.
    done.set(true);
    // Only the last grant in the line clears the entry. If an earlier one did, a new grant would
    // see no predecessor and run its update alongside one still going.
    if (self->m_updating.value(session).waiterID == waiterID)
        self->m_updating.remove(session);
    const auto it = std::find_if(self->m_granting.begin(), self->m_granting.end(), matches);
    if (!outcome || it == self->m_granting.end())
        co_return; // answered meanwhile
    const Waiter waiter = std::move(*it);
    self->m_granting.erase(it);
    // A release by another route took part of it meanwhile: the grant no longer stands whole.
    if (!self->holdsAll(waiter)) {
        // A grant stands whole or not at all. If a and b were granted and b was released during
        // the update, a is given back too, and the poll below offers it to the waiters.
        self->dropLocks(waiter);
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE grant-lost session=%1 domain=%2 files=%3")
                                         .arg(session.rawValue(), domainText(waiter.domain), joined(delta));
        waiter.resumption.set(AcquireOutcome::cancelled());
        co_await self->poll(waiter.domain);
        co_return;
    }
    if (waiter.immediate)
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE acquire granted session=%1 domain=%2 files=%3")
                                         .arg(session.rawValue(), domainText(waiter.domain), joined(delta));
    // A failed or conflicting update also gets here: the locks stay held and the event is sent,
    // while the outcome tells the caller about the conflict.
    self->emitLockEvent(session, LockEvent::acquired(delta));
    waiter.resumption.set(*outcome);
}

// Enters stored locks straight into the maps, without the update callback and without lock events.
// Rows are skipped, not queued, when they clash with another chat's lock.
void LockManager::restore(const QList<PersistedLock> &rows)
{
    // The store lists the rows oldest chat first: where two chats' paths overlap, the first
    // keeps its lock and the other waits for it at its next acquire, as acquire would have it.
    // Held paths by their components (as overlap compares them), and the folders above them.
    struct Holders
    {
        // For a held src/ui/a.cpp, at gets the holder under src/ui/a.cpp, and below gets it under
        // src and src/ui. A clash is then found by a few lookups instead of comparing each row
        // with every lock.
        QHash<QString, QSet<SessionID>> at;
        QHash<QString, QSet<SessionID>> below;
    };
    QHash<LockDomain, Holders> held;
    const auto note = [&held](const LockKey &key, const SessionID &holder) {
        const QStringList parts = key.path.split(u'/', Qt::SkipEmptyParts);
        Holders &holders = held[key.domain];
        holders.at[parts.join(u'/')].insert(holder);
        for (qsizetype n = 1; n < parts.size(); ++n)
            holders.below[parts.first(n).join(u'/')].insert(holder);
    };
    const auto othersIn = [](const QSet<SessionID> &holders, const SessionID &session) {
        return std::any_of(holders.cbegin(), holders.cend(), [&](const SessionID &h) { return h != session; });
    };
    // Locks already held count as earlier than any row, so they win against the rows.
    for (auto it = m_holderOf.cbegin(); it != m_holderOf.cend(); ++it)
        note(it.key(), it.value());

    for (const PersistedLock &row : rows) {
        const LockKey key{LockDomain{row.project, row.domain}, row.path};
        // Covers repeated rows as well as paths that are already locked, whoever holds them.
        if (m_holderOf.contains(key))
            continue;
        const QStringList parts = row.path.split(u'/', Qt::SkipEmptyParts);
        const Holders &holders = held[key.domain];
        // Looks downwards first, for another chat's lock inside this path, then at the path itself
        // and each folder above it. A row src/ui clashes with a foreign src/ui/a.cpp through
        // below, and with a foreign src through at when n is 1.
        bool taken = othersIn(holders.below.value(parts.join(u'/')), row.holder);
        for (qsizetype n = 1; !taken && n <= parts.size(); ++n)
            taken = othersIn(holders.at.value(parts.first(n).join(u'/')), row.holder);
        if (taken)
            continue;
        // The path goes in as stored, without normalize, so rows must already have the form that
        // release looks up.
        grant({row.path}, row.holder, key.domain);
        // Indexed at once, so that later rows are tested against this one too.
        note(key, row.holder);
    }
}

// Dead waiters are reaped first, or they could be granted locks that nobody would use. The grants
// are then started without waiting for their updates, so a slow one does not hold up the others or
// the caller.
QCoro::Task<void> LockManager::poll(LockDomain domain)
{
    const std::shared_ptr<LockManager> self = shared_from_this();
    co_await reapDeadWaiters(domain);
    QList<Waiter> granted = grantReadyWaiters(domain);
    for (Waiter &waiter : granted)
        startGrant(std::move(waiter));
}

QCoro::Task<void> LockManager::reapDeadWaiters(LockDomain domain)
{
    // Copied, because the check may be replaced while this coroutine is suspended in it.
    const ReapCheck check = m_reapCheck;
    if (!check)
        co_return;
    const auto queue = m_queues.find(domain);
    if (queue == m_queues.end())
        co_return;
    if (queue->isEmpty()) {
        m_queues.erase(queue);
        co_return;
    }
    // A snapshot to walk while the queue itself may change. Waiters that join during the checks
    // are left to a later pass.
    QList<quint64> ids;
    QList<SessionID> sessions;
    for (const Waiter &waiter : *queue) {
        ids.push_back(waiter.id);
        sessions.push_back(waiter.session);
    }
    for (qsizetype i = 0; i < ids.size(); ++i) {
        // Re-found after every await: the queue may have changed or gone meanwhile.
        const auto before = m_queues.constFind(domain);
        if (before == m_queues.cend()
            || std::none_of(before->cbegin(), before->cend(), [&](const Waiter &w) { return w.id == ids[i]; }))
            continue;
        if (!co_await check(sessions[i]))
            continue;
        const auto now = m_queues.find(domain);
        if (now == m_queues.end())
            continue;
        const auto it = std::find_if(now->begin(), now->end(), [&](const Waiter &w) { return w.id == ids[i]; });
        if (it == now->end())
            continue;
        // Copied out before the erase, since its latch is still needed for the answer.
        const Waiter reaped = *it;
        now->erase(it);
        if (now->isEmpty())
            m_queues.erase(now);
        reaped.resumption.set(AcquireOutcome::cancelled());
    }
}

// Grants every waiter whose whole delta is free and returns them for startGrant; the rest go back
// into the queue. There is no await in between, so no other coroutine sees the domain while its
// queue is taken out.
QList<LockManager::Waiter> LockManager::grantReadyWaiters(const LockDomain &domain)
{
    const auto found = m_queues.find(domain);
    if (found == m_queues.end())
        return {};
    QList<Waiter> queue = std::move(*found);
    m_queues.erase(found);

    // To a fixpoint: a waiter held back only by a path just granted to its own chat's earlier
    // waiter is free once that grant stands, and no later release may ever come to free it.
    QList<Waiter> granted;
    for (;;) {
        // Starts empty in each round. If one chat waits twice for x, round one grants the first
        // and claimed blocks the second; in round two only the chat's own lock covers x, which
        // does not block, so the second is granted as well.
        QSet<QString> claimed;
        QList<Waiter> remaining;
        qsizetype grantedNow = 0;
        // Goes in queue order, but a blocked waiter does not stop those behind it: with x taken, a
        // waiter for x stays while a later one for y is granted.
        for (Waiter &waiter : queue) {
            if (isFree(waiter.delta, domain, waiter.session, claimed)) {
                grant(waiter.delta, waiter.session, domain);
                claimed.unite(waiter.delta);
                granted.push_back(std::move(waiter));
                ++grantedNow;
            } else {
                remaining.push_back(std::move(waiter));
            }
        }
        queue = std::move(remaining);
        if (grantedNow == 0 || queue.isEmpty())
            break;
    }

    // Two waiters that stay blocked by current locks change places at every pass.
    if (queue.size() >= 2 && !isFree(queue.first().delta, domain, queue.first().session, {}))
        queue.swapItemsAt(0, 1);
    if (!queue.isEmpty())
        m_queues.insert(domain, std::move(queue));
    return granted;
}

// A snapshot of one domain. Holders are sorted by id, as the hash has no stable order, while
// waiters keep their queue order. Grants still being updated show up as holders.
DomainLockState LockManager::state(const LockDomain &domain) const
{
    QHash<SessionID, QStringList> byHolder;
    for (auto it = m_holderOf.cbegin(); it != m_holderOf.cend(); ++it) {
        if (it.key().domain == domain)
            byHolder[it.value()].push_back(it.key().path);
    }
    DomainLockState state;
    for (auto it = byHolder.cbegin(); it != byHolder.cend(); ++it)
        state.holders.push_back({it.key(), sorted(it.value())});
    std::sort(state.holders.begin(), state.holders.end(),
              [](const DomainLockState::Holder &a, const DomainLockState::Holder &b) {
                  return a.session.rawValue() < b.session.rawValue();
              });
    for (const Waiter &waiter : m_queues.value(domain))
        state.waiters.push_back({waiter.session, sorted(waiter.delta)});
    return state;
}

LockManager::RawState LockManager::rawState() const
{
    RawState state;
    for (auto it = m_holderOf.cbegin(); it != m_holderOf.cend(); ++it)
        state.holds.push_back({it.value(), it.key().domain, it.key().path});
    for (auto queue = m_queues.cbegin(); queue != m_queues.cend(); ++queue) {
        for (const Waiter &waiter : *queue)
            state.waits.push_back({waiter.session, queue.key(), sorted(waiter.delta)});
    }
    return state;
}

// Counts queued requests only; a chat whose grant is still being updated is not waiting in this
// sense.
bool LockManager::isWaiting(const SessionID &session) const
{
    for (const QList<Waiter> &queue : m_queues) {
        for (const Waiter &waiter : queue) {
            if (waiter.session == session)
                return true;
        }
    }
    return false;
}

// Spans all domains, so a path held in two of them is listed twice.
QStringList LockManager::heldPaths(const SessionID &session) const
{
    QStringList paths;
    for (const LockKey &key : m_heldBySession.value(session))
        paths.push_back(key.path);
    return sorted(paths);
}

QList<SessionID> LockManager::sessionsHoldingLocks() const
{
    return m_heldBySession.keys();
}

bool LockManager::isIdle() const
{
    return m_holderOf.isEmpty() && m_queues.isEmpty();
}

// Draws an edge from each waiting chat to every other chat whose lock overlaps a wanted path in
// that domain. If A holds x and wants y while B holds y and wants x, the edges A to B and B to A
// put both on a cycle. Chats are the nodes, so a cycle may run through several domains.
QSet<SessionID> LockManager::deadlockedSessions() const
{
    WaitForGraph graph;
    for (auto queue = m_queues.cbegin(); queue != m_queues.cend(); ++queue) {
        for (const Waiter &waiter : *queue) {
            for (auto held = m_holderOf.cbegin(); held != m_holderOf.cend(); ++held) {
                if (held.value() == waiter.session || !(held.key().domain == queue.key()))
                    continue;
                const bool blocks = std::any_of(waiter.delta.cbegin(), waiter.delta.cend(), [&](const QString &path) {
                    return LockPath::overlaps(path, held.key().path);
                });
                if (blocks)
                    graph[waiter.session].insert(held.value());
            }
        }
    }
    return sessionsOnCycle(graph);
}

// Cancels a single wait per call, the newest one that takes part in a cycle, and describes it for
// the caller. Returns nothing when no chat is deadlocked.
std::optional<LockManager::BrokenWait> LockManager::breakYoungestCycleWait()
{
    const QSet<SessionID> onCycle = deadlockedSessions();
    if (onCycle.isEmpty())
        return std::nullopt;
    // The chats of the cycle holding a path the waiter wants, in its domain.
    const auto blockers = [&](const Waiter &waiter) {
        QSet<SessionID> found;
        for (auto held = m_holderOf.cbegin(); held != m_holderOf.cend(); ++held) {
            if (held.value() == waiter.session || !onCycle.contains(held.value())
                || !(held.key().domain == waiter.domain))
                continue;
            for (const QString &path : waiter.delta) {
                if (LockPath::overlaps(path, held.key().path)) {
                    found.insert(held.value());
                    break;
                }
            }
        }
        return found;
    };
    const Waiter *youngest = nullptr;
    for (const QList<Waiter> &queue : std::as_const(m_queues)) {
        for (const Waiter &waiter : queue) {
            // Ids count upwards, so the highest is the newest. The blockers test passes over waits
            // of a deadlocked chat that are held up only by chats outside a cycle, as ending those
            // would not break it.
            if (onCycle.contains(waiter.session) && (!youngest || waiter.id > youngest->id)
                && !blockers(waiter).isEmpty())
                youngest = &waiter;
        }
    }
    if (!youngest)
        return std::nullopt;

    BrokenWait broken;
    broken.session = youngest->session;
    broken.domain = youngest->domain;
    broken.wanted = sorted(youngest->delta);
    const QSet<SessionID> others = blockers(*youngest);
    broken.others = QList<SessionID>(others.cbegin(), others.cend());
    std::sort(broken.others.begin(), broken.others.end(),
              [](const SessionID &a, const SessionID &b) { return a.rawValue() < b.rawValue(); });
    // Lists the paths as the waiter asked for them, not as the others hold them: if it wants
    // src/a.cpp and another chat holds src, src/a.cpp is reported.
    QSet<QString> heldByOthers;
    for (auto held = m_holderOf.cbegin(); held != m_holderOf.cend(); ++held) {
        if (!others.contains(held.value()) || !(held.key().domain == broken.domain))
            continue;
        for (const QString &path : youngest->delta) {
            if (LockPath::overlaps(path, held.key().path))
                heldByOthers.insert(path);
        }
    }
    broken.heldByOthers = sorted(heldByOthers);
    // The opposite direction: locks of this chat that other deadlocked chats are queued for in the
    // same domain.
    QSet<QString> theyWaitFor;
    for (const QString &own : heldIn(broken.session, broken.domain)) {
        for (const Waiter &waiter : m_queues.value(broken.domain)) {
            if (waiter.session == broken.session || !onCycle.contains(waiter.session))
                continue;
            if (std::any_of(waiter.delta.cbegin(), waiter.delta.cend(),
                            [&](const QString &path) { return LockPath::overlaps(path, own); }))
                theyWaitFor.insert(own);
        }
    }
    broken.theyWaitFor = sorted(theyWaitFor);

    // Non-const access may detach the shared container and leave youngest pointing at old data, so
    // the waiter is looked up again by id. Everything read through that pointer is gathered before
    // this.
    const quint64 id = youngest->id;
    QList<Waiter> &queue = m_queues[broken.domain];
    const auto it = std::find_if(queue.begin(), queue.end(), [id](const Waiter &w) { return w.id == id; });
    const Waiter waiter = std::move(*it);
    queue.erase(it);
    if (queue.isEmpty())
        m_queues.remove(broken.domain);
    QStringList otherNames;
    for (const SessionID &other : std::as_const(broken.others))
        otherNames.push_back(other.rawValue());
    qCInfo(lcLocks).noquote() << QStringLiteral(
                                     "LOCKTRACE deadlock-break session=%1 domain=%2 delta=%3 others=%4 held=%5")
                                     .arg(broken.session.rawValue(), domainText(broken.domain), joined(broken.wanted),
                                          joined(otherNames), joined(broken.theyWaitFor));
    // The chat keeps its locks, so no path has become free and no poll follows. The others get on
    // once it releases what they wait for, which the outcome names.
    waiter.resumption.set(AcquireOutcome::deadlockBroken(broken.heldByOthers, broken.theyWaitFor));
    return broken;
}

// From each waiting chat, follows the edges depth first and marks the chat if the walk comes back
// to it. With A to B, B to C and C to B, the walks from B and C return to their start, while the
// one from A does not, so A is merely blocked by the cycle.
QSet<SessionID> LockManager::sessionsOnCycle(const WaitForGraph &graph)
{
    QSet<SessionID> onCycle;
    for (auto start = graph.cbegin(); start != graph.cend(); ++start) {
        QList<SessionID> stack(start->cbegin(), start->cend());
        QSet<SessionID> visited;
        while (!stack.isEmpty()) {
            const SessionID node = stack.takeLast();
            if (node == start.key()) {
                onCycle.insert(node);
                break;
            }
            // Without this, a walk that enters a cycle not containing its start would never end.
            if (visited.contains(node))
                continue;
            visited.insert(node);
            for (const SessionID &next : graph.value(node))
                stack.push_back(next);
        }
    }
    return onCycle;
}

// Each call makes a new state that replaces the last one, so an object returned earlier gets no
// further signals from this manager.
LockReconcileSignals LockManager::reconcileSignals()
{
    m_reconcileSignal = std::make_shared<LockReconcileSignals::State>();
    return LockReconcileSignals(m_reconcileSignal);
}

} // namespace kelvane
