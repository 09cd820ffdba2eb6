#pragma once

// What the central store asks of the shared trunk worktrees and the merge queue.

#include "Records/Project.h"

#include <QtCore/QList>

#include <QCoro/QCoroTask>

namespace kelvane {

class TrunkCoordination
{
public:
    virtual ~TrunkCoordination() = default;

    // At launch: recovers the trunk worktree of every project that uses one.
    [[nodiscard]] virtual QCoro::Task<void> reconcileTrunks(QList<Project> projects) = 0;

protected:
    TrunkCoordination() = default;
    TrunkCoordination(const TrunkCoordination &) = delete;
    TrunkCoordination &operator=(const TrunkCoordination &) = delete;
};

// Without the trunk there is nothing to recover.
class NoTrunkCoordination final : public TrunkCoordination
{
public:
    QCoro::Task<void> reconcileTrunks(QList<Project>) override { co_return; }
};

} // namespace kelvane
