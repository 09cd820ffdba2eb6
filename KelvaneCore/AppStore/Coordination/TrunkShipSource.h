#pragma once

// The Control panel's autoship section over the store's merge queue: the statuses and shipping
// times the trunk side keeps from the queue's updates, and the target each chat ships into.
// Holds the trunk side weakly; once it is gone no chat has a status.

#include "AppStore/Control/ControlSnapshotService.h"

#include <memory>

namespace kelvane {

class StoreTrunk;

class TrunkShipSource final : public ControlShipSource
{
public:
    explicit TrunkShipSource(std::weak_ptr<StoreTrunk> trunk);

    [[nodiscard]] std::optional<ShipStatus> shipStatus(const SessionID &id) const override;
    [[nodiscard]] std::optional<Timestamp> shippedAt(const SessionID &id) const override;
    [[nodiscard]] QCoro::Task<QString> shipTargetLabel(SessionID id) override;

private:
    std::weak_ptr<StoreTrunk> m_trunk;
};

} // namespace kelvane
