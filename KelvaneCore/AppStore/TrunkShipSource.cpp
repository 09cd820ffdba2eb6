/*
 * Answers ship questions about a session by forwarding them to a StoreTrunk that is held only
 * weakly. Each call locks the pointer first, so a trunk that is gone gives nullopt or an empty
 * string instead of an error.
 */
#include "AppStore/TrunkShipSource.h"

#include "AppStore/StoreTrunk.h"

namespace kelvane {

TrunkShipSource::TrunkShipSource(std::weak_ptr<StoreTrunk> trunk)
    : m_trunk(std::move(trunk))
{
}

std::optional<ShipStatus> TrunkShipSource::shipStatus(const SessionID &id) const
{
    const std::shared_ptr<StoreTrunk> trunk = m_trunk.lock();
    if (!trunk)
        return std::nullopt;
    const auto found = trunk->shipStatuses().constFind(id);
    if (found == trunk->shipStatuses().cend())
        return std::nullopt;
    return *found;
}

std::optional<Timestamp> TrunkShipSource::shippedAt(const SessionID &id) const
{
    const std::shared_ptr<StoreTrunk> trunk = m_trunk.lock();
    if (!trunk)
        return std::nullopt;
    const auto found = trunk->shippedAt().constFind(id);
    if (found == trunk->shippedAt().cend())
        return std::nullopt;
    return *found;
}

QCoro::Task<QString> TrunkShipSource::shipTargetLabel(SessionID id)
{
    // The locked pointer lives in the coroutine frame, so the trunk stays alive until the awaited
    // label arrives.
    const std::shared_ptr<StoreTrunk> trunk = m_trunk.lock();
    if (!trunk)
        co_return QString();
    co_return co_await trunk->shipTargetLabel(std::move(id));
}

} // namespace kelvane
