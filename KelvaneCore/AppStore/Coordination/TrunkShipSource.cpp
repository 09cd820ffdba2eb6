/*
 * Answers each query by locking the store's trunk side for the length of the call and copying the
 * chat's entry out of its maps. A chat without an entry and a trunk that is gone look the same to
 * the caller: nullopt, or an empty label.
 */
#include "AppStore/Coordination/TrunkShipSource.h"

#include "AppStore/Coordination/StoreTrunk.h"

namespace kelvane {

namespace {

template<class T>
std::optional<T> entryOf(const QHash<SessionID, T> &entries, const SessionID &id)
{
    const auto found = entries.constFind(id);
    return found == entries.cend() ? std::nullopt : std::optional<T>(*found);
}

} // namespace

TrunkShipSource::TrunkShipSource(std::weak_ptr<StoreTrunk> trunk)
    : m_trunk(std::move(trunk))
{
}

std::optional<ShipStatus> TrunkShipSource::shipStatus(const SessionID &id) const
{
    const std::shared_ptr<StoreTrunk> trunk = m_trunk.lock();
    return trunk ? entryOf(trunk->shipStatuses(), id) : std::nullopt;
}

std::optional<Timestamp> TrunkShipSource::shippedAt(const SessionID &id) const
{
    const std::shared_ptr<StoreTrunk> trunk = m_trunk.lock();
    return trunk ? entryOf(trunk->shippedAt(), id) : std::nullopt;
}

QCoro::Task<QString> TrunkShipSource::shipTargetLabel(SessionID id)
{
    const std::shared_ptr<StoreTrunk> trunk = m_trunk.lock();
    if (!trunk)
        co_return QString();
    // The local trunk pointer lives in this coroutine's frame, so the trunk stays alive until the
    // label is ready.
    auto labelling = trunk->shipTargetLabel(std::move(id));
    co_return co_await labelling;
}

} // namespace kelvane
