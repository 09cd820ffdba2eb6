// The Control panel's view of who holds and who waits for which path.

#include "AppStore/Coordination/StoreLocks.h"

#include "Conflicts/LockPath.h"

#include <algorithm>

namespace kelvane {

namespace {

// Builds the Control panel's picture of the locks from one copy of the lock manager's raw state,
// so that its parts agree with each other. Holds are sorted by path and grouped into files, waits
// are matched to them by path overlap, and each waiter is then given the chats that block it.
// Titles and tasks come from the chats' controllers and are looked up once per chat. Repeated
// chats are removed last, keeping the first place of each.
QList<LockParticipant> dedupedParticipants(const QList<LockParticipant> &participants)
{
    QList<LockParticipant> out;
    QSet<SessionID> seen;
    for (const LockParticipant &p : participants) {
        if (seen.contains(p.sessionID))
            continue;
        seen.insert(p.sessionID);
        out.append(p);
    }
    return out;
}

bool overlapsAnyOf(const QStringList &paths, const QString &path)
{
    return std::any_of(paths.cbegin(), paths.cend(), [&](const QString &p) { return LockPath::overlaps(p, path); });
}

} // namespace

LockQueueSnapshot StoreLocks::lockQueueSnapshot() const
{
    const LockManager::RawState state = m_manager->rawState();

    QHash<SessionID, LockParticipant> participants;
    // The reference returned points into the hash, and a later insert may move its entries.
    // Callers therefore copy it at once or use it before the next look-up.
    auto participant = [&](const SessionID &id) -> const LockParticipant & {
        auto found = participants.find(id);
        if (found != participants.end())
            return *found;
        // A chat without a controller still appears, with its id as title and no task.
        LockParticipant p{id, id.rawValue(), QString()};
        if (const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr) {
            const Session session = controller->snapshot().session;
            p.title = session.title;
            QStringList parts;
            if (const QString title = session.title.trimmed(); !title.isEmpty())
                parts.append(title);
            if (const QString summary = session.summary.value_or(QString()).trimmed(); !summary.isEmpty())
                parts.append(summary);
            p.task = parts.join(QStringLiteral(" \u2014 "));
        }
        return *participants.insert(id, p);
    };

    QList<LockManager::RawHold> holds = state.holds;
    // The stable sort keeps the manager's order among chats that hold the same path.
    std::stable_sort(holds.begin(), holds.end(),
                     [](const LockManager::RawHold &a, const LockManager::RawHold &b) { return a.path < b.path; });

    QStringList order;
    QHash<QString, QList<LockParticipant>> holders;
    for (const LockManager::RawHold &hold : std::as_const(holds)) {
        // The holds are sorted, so order lists each path once and in ascending order.
        if (!holders.contains(hold.path))
            order.append(hold.path);
        holders[hold.path].append(participant(hold.session));
    }

    LockQueueSnapshot snapshot;
    QHash<QString, QList<LockParticipant>> waitersOf;
    for (const LockManager::RawWait &wait : state.waits) {
        for (const QString &path : std::as_const(order)) {
            // Overlap is tested instead of equality, so a waiter can appear under several files.
            if (overlapsAnyOf(wait.delta, path))
                waitersOf[path].append(participant(wait.session));
        }
    }
    for (const QString &path : std::as_const(order))
        snapshot.files.append(FileLock{path, dedupedParticipants(holders.value(path)), dedupedParticipants(waitersOf.value(path))});

    for (const LockManager::RawWait &wait : state.waits) {
        QList<LockParticipant> blockedBy;
        for (const LockManager::RawHold &hold : std::as_const(holds)) {
            // The domain must match, because equal relative paths in two domains are different
            // files. A chat's own holds do not block it.
            if (hold.domain == wait.domain && hold.session != wait.session && overlapsAnyOf(wait.delta, hold.path))
                blockedBy.append(participant(hold.session));
        }
        // Taken after the loop above, whose look-ups could have moved the entry.
        const LockParticipant &who = participant(wait.session);
        snapshot.waiters.append(WaitingSession{wait.session, who.title, who.task, wait.delta, dedupedParticipants(blockedBy)});
    }
    // A broken cycle is shown for a while after, so the user sees which chat gave way.
    const double now = m_now().secondsSinceReference();
    // An entry exactly 600 seconds old is still shown. Older ones are skipped here but stay in the
    // list.
    for (const BrokenDeadlock &broken : m_broken) {
        if (now - broken.at.secondsSinceReference() <= kBrokenDeadlockShownSeconds)
            snapshot.broken.append(broken);
    }
    return snapshot;
}

} // namespace kelvane
