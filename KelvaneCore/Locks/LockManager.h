#pragma once

// Write locks on repository paths, per lock domain, between chats that run at the same time.
// A chat asks for paths with acquire: what it does not hold yet (the delta) is granted at once
// when no other chat holds an overlapping path in the domain, and otherwise the request waits,
// whole, in the domain's first-come queue until a grant pass hands it the entire delta. Every
// release ends with a grant pass over the domains it touched.
//
// An actor on the main thread: calls interleave only at co_await. Every change of the holdings
// is complete before the next await, so a call that runs meanwhile sees it. The update-on-grant
// callback runs with the new locks already held, each grant's in a task of its own: a grant
// pass, and so a release, never waits for any chat's update, and one chat's slow update never
// holds back another's. Until its update has ended a grant is still cancellable (a withdrawal
// or release of its chat answers it cancelled and drops its fresh locks). Lock events go out on
// tasks of their own, so events of different operations may reach the handler in either order.
// Lines go to the "locks" category as "LOCKTRACE …".

#include "Async/AsyncLatch.h"
#include "Async/CancellationToken.h"
#include "Conflicts/LockUpdateResult.h"
#include "Domain/CoreIdentifiers.h"
#include "Locks/AcquireOutcome.h"
#include "Locks/DomainLockState.h"
#include "Locks/LockDomain.h"
#include "Locks/LockEvent.h"
#include "Locks/LockReconcileSignals.h"
#include "Locks/PersistedLock.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class LockManager final : public std::enable_shared_from_this<LockManager>
{
    struct Private
    {
        explicit Private() = default;
    };

public:
    // True: the chat is gone and its waits are withdrawn at the next grant pass.
    using ReapCheck = std::function<QCoro::Task<bool>(SessionID)>;
    // Brings the chat's copy of the newly granted paths (sorted) up to date.
    using UpdateOnGrant = std::function<QCoro::Task<LockUpdateResult>(SessionID, QStringList)>;
    using LockEventHandler = std::function<QCoro::Task<void>(SessionID, LockEvent)>;

    struct LockKey
    {
        LockDomain domain;
        QString path; // normalised
        friend bool operator==(const LockKey &, const LockKey &) = default;
        friend size_t qHash(const LockKey &k, size_t seed = 0) { return qHashMulti(seed, k.domain, k.path); }
    };
    struct RawHold
    {
        SessionID session;
        LockDomain domain;
        QString path;
        friend bool operator==(const RawHold &, const RawHold &) = default;
    };
    struct RawWait
    {
        SessionID session;
        LockDomain domain;
        QStringList delta; // sorted ascending
        friend bool operator==(const RawWait &, const RawWait &) = default;
    };
    struct RawState
    {
        QList<RawHold> holds; // no particular order
        QList<RawWait> waits; // grouped by domain, each domain's in queue order
        friend bool operator==(const RawState &, const RawState &) = default;
    };
    // Who waits for whom: a waiting chat to the chats holding a path it waits for.
    using WaitForGraph = QHash<SessionID, QSet<SessionID>>;
    // A wait withdrawn to end a cycle of waits.
    struct BrokenWait
    {
        SessionID session;
        LockDomain domain;
        QStringList wanted;       // its delta, sorted
        QList<SessionID> others;  // the chats of the cycle in its way, sorted
        QStringList heldByOthers; // the wanted paths they hold, sorted
        QStringList theyWaitFor;  // the chat's own paths that chats of the cycle wait for, sorted
        friend bool operator==(const BrokenWait &, const BrokenWait &) = default;
    };

    // Grant passes and lock events outlive the call that started them, so the manager is
    // always shared.
    [[nodiscard]] static std::shared_ptr<LockManager> create();
    explicit LockManager(Private);
    LockManager(const LockManager &) = delete;
    LockManager &operator=(const LockManager &) = delete;

    // Each replaces the previous callback.
    void setReapCheck(ReapCheck check);
    void setUpdateOnGrant(UpdateOnGrant update);
    void setLockEventHandler(LockEventHandler handler);

    // Returns once the paths are held and brought up to date, or with cancelled once the request
    // is withdrawn before that: by cancel, by withdrawWaits or releaseAll of the chat, or by
    // reaping (and with deadlockBroken by breakYoungestCycleWait). A token already cancelled
    // answers cancelled at once and changes nothing.
    [[nodiscard]] QCoro::Task<AcquireOutcome> acquire(SessionID session, LockDomain domain, QStringList files,
                                                      CancellationToken cancel = {});
    // Whether acquire with these arguments would queue right now.
    [[nodiscard]] bool wouldBlock(const SessionID &session, const LockDomain &domain, const QStringList &files) const;
    // Gives up the chat's locks whose path is exactly one of the normalised paths, in any domain.
    [[nodiscard]] QCoro::Task<void> release(SessionID session, QStringList paths);
    // Every lock and every wait of the chat.
    [[nodiscard]] QCoro::Task<void> releaseAll(SessionID session);
    // Every wait of the chat, its locks untouched (a run that ended, a chat that was stopped).
    [[nodiscard]] QCoro::Task<void> withdrawWaits(SessionID session);
    // Grants the rows as they are (not normalised), skipping keys already held; no event, no
    // callback, no line.
    void restore(const QList<PersistedLock> &rows);

    // One grant pass over the domain.
    [[nodiscard]] QCoro::Task<void> poll(LockDomain domain);

    [[nodiscard]] DomainLockState state(const LockDomain &domain) const;
    [[nodiscard]] RawState rawState() const;
    [[nodiscard]] bool isWaiting(const SessionID &session) const;
    // Every lock of the chat in every domain, sorted; a path held in two domains is listed twice.
    [[nodiscard]] QStringList heldPaths(const SessionID &session) const;
    [[nodiscard]] QList<SessionID> sessionsHoldingLocks() const;
    [[nodiscard]] bool isIdle() const;
    // The chats on a cycle of waits; a chat that merely waits on a cycle is not among them.
    [[nodiscard]] QSet<SessionID> deadlockedSessions() const;
    // Withdraws the youngest wait of a chat on a cycle that a chat of the cycle stands in the
    // way of, answering it deadlockBroken; none when no chat is on a cycle.
    [[nodiscard]] std::optional<BrokenWait> breakYoungestCycleWait();
    // A new stream replaces the earlier one, which then receives nothing more.
    [[nodiscard]] LockReconcileSignals reconcileSignals();

    [[nodiscard]] static QSet<QString> normalize(const QStringList &paths);
    [[nodiscard]] static QSet<SessionID> sessionsOnCycle(const WaitForGraph &graph);

private:
    struct Waiter
    {
        quint64 id = 0;
        SessionID session;
        LockDomain domain;
        QSet<QString> delta;
        AsyncLatch<AcquireOutcome> resumption; // set exactly once
        bool immediate = false;                // granted by acquire itself rather than by a pass
    };

    [[nodiscard]] bool isFree(const QSet<QString> &paths, const LockDomain &domain, const SessionID &session,
                              const QSet<QString> &alsoBlockedBy) const;
    void grant(const QSet<QString> &paths, const SessionID &session, const LockDomain &domain);
    [[nodiscard]] QCoro::Task<AcquireOutcome> completeGrant(SessionID session, QStringList files);
    // Brings a granted request's copy up to date in a task of its own, then answers it unless it
    // was answered meanwhile.
    void startGrant(Waiter waiter);
    static QCoro::Task<void> finishGrant(std::shared_ptr<LockManager> self, quint64 waiterID);
    // Answers the chat's grants whose update still runs with cancelled; with dropLocks their
    // fresh locks go too. The domains they were granted in.
    QSet<LockDomain> cancelGrantsOf(const SessionID &session, bool dropLocks);
    void dropLocks(const Waiter &waiter);
    [[nodiscard]] bool holdsAll(const Waiter &waiter) const;
    [[nodiscard]] QCoro::Task<void> reapDeadWaiters(LockDomain domain);
    [[nodiscard]] QList<Waiter> grantReadyWaiters(const LockDomain &domain);
    // Takes the chat's waiters out of every queue, resumes them with cancelled, and returns
    // them.
    QList<Waiter> cancelWaitsOf(const SessionID &session);
    void withdrawWaiter(const LockDomain &domain, quint64 waiterID);
    [[nodiscard]] QSet<QString> heldIn(const SessionID &session, const LockDomain &domain) const;
    [[nodiscard]] QCoro::Task<void> pollEach(QSet<LockDomain> domains);
    void emitLockEvent(const SessionID &session, LockEvent event);
    void signalReconcile();

    ReapCheck m_reapCheck;
    UpdateOnGrant m_updateOnGrant;
    LockEventHandler m_onLockEvent;
    QHash<LockKey, SessionID> m_holderOf;
    QHash<SessionID, QSet<LockKey>> m_heldBySession;
    QHash<LockDomain, QList<Waiter>> m_queues;
    // Granted, holding their locks, their update still running.
    QList<Waiter> m_granting;
    // Per chat, the newest grant's update; each waits for the one before.
    struct Updating
    {
        quint64 waiterID = 0;
        AsyncLatch<bool> done;
    };
    QHash<SessionID, Updating> m_updating;
    std::shared_ptr<LockReconcileSignals::State> m_reconcileSignal;
    quint64 m_nextWaiterID = 1;
};

} // namespace kelvane
