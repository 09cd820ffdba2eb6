/*
 * Runs merge requests one after another per project and target, each such queue in its own
 * coroutine. enqueue admits a session once, append lists the request and starts a drain if none
 * runs for that key, and drain awaits the integrator and broadcasts each state. A session stays in
 * m_live from acceptance until its merge has ended, also while it moves to another target's queue.
 */
#include "Trunk/MergeQueue.h"

#include <QtCore/QCoreApplication>

namespace kelvane {

std::shared_ptr<MergeQueue> MergeQueue::create(Integrator integrator)
{
    return std::make_shared<MergeQueue>(std::move(integrator));
}

MergeQueue::MergeQueue(Integrator integrator)
    : m_integrator(std::move(integrator))
{
}

AsyncChannel<ShipUpdate>::Receiver MergeQueue::updates()
{
    auto [sender, receiver] = AsyncChannel<ShipUpdate>::create();
    m_subscribers.append(std::move(sender));
    return std::move(receiver);
}

bool MergeQueue::enqueue(ShipRequest request)
{
    if (m_live.contains(request.sessionID))
        return false;
    m_live.insert(request.sessionID);
    const TargetKey key{request.projectID, request.target.value()};
    append(key, std::move(request));
    return true;
}

void MergeQueue::append(const TargetKey &key, ShipRequest request)
{
    QList<ShipRequest> &list = m_pending[key];
    list.append(request);
    // The position counts the requests ahead, a merging one included: the first gets 0.
    broadcast(request, ShipStatus::queued(list.size() - 1));
    if (!m_draining.contains(key)) {
        m_draining.insert(key);
        // A task of its own: enqueue never runs a merge itself.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = shared_from_this(), key] { drain(self, key); }, Qt::QueuedConnection);
    }
}

QList<ShipRequest> MergeQueue::pending(const ProjectID &project, const GitRef &target) const
{
    return m_pending.value(TargetKey{project, target.value()});
}

QCoro::Task<void> MergeQueue::drain(std::shared_ptr<MergeQueue> self, TargetKey key)
{
    for (;;) {
        const auto found = self->m_pending.find(key);
        if (found == self->m_pending.end() || found->isEmpty()) {
            if (found != self->m_pending.end())
                self->m_pending.erase(found);
            self->m_draining.remove(key);
            co_return;
        }
        // A copy, because the entry stays at the front during the merge and the list may change
        // meanwhile.
        const ShipRequest request = found->first();
        // A chat whose target changed while it waited merges only from that target's queue:
        // two drains never integrate into one checkout at once.
        if (self->m_retarget) {
            if (const std::optional<GitRef> now = self->m_retarget(request); now && now->value() != key.target) {
                found->removeFirst();
                if (found->isEmpty())
                    self->m_pending.erase(found);
                ShipRequest moved = request;
                moved.target = *now;
                self->append(TargetKey{key.projectID, now->value()}, std::move(moved));
                continue;
            }
        }
        self->broadcast(request, ShipStatus::merging());
        ShipStatus status = ShipStatus::failed(QString(kNoIntegrator));
        // The local copy keeps the callable alive across the wait, even if setIntegrator replaces
        // the member.
        if (const Integrator integrator = self->m_integrator) {
            auto merging = integrator(request);
            status = co_await merging;
        }
        // Looked up again: an append during the wait can rehash m_pending and invalidate the
        // earlier iterator.
        const auto after = self->m_pending.find(key);
        if (after != self->m_pending.end()) {
            after->removeFirst();
            if (after->isEmpty())
                self->m_pending.erase(after);
        }
        // Cleared before the broadcast, so a subscriber told of the result can enqueue the session
        // again.
        self->m_live.remove(request.sessionID);
        self->broadcast(request, status);
    }
}

void MergeQueue::broadcast(const ShipRequest &request, const ShipStatus &status)
{
    const ShipUpdate update{request.sessionID, status, request.target};
    // A send that returns false drops that subscriber.
    m_subscribers.removeIf([&](const AsyncChannel<ShipUpdate>::Sender &sender) { return !sender.send(update); });
}

} // namespace kelvane
