#pragma once

// What the central store asks of the shared trunk worktrees and the merge queue.

#include "Domain/AgentEvent.h"
#include "Domain/CoreIdentifiers.h"
#include "Process/BackendError.h"
#include "Records/Project.h"
#include "Session/SessionController.h"
#include "Worktrees/Worktree.h"

#include <QtCore/QList>

#include <QCoro/QCoroTask>

#include <memory>

namespace kelvane {

// A finished chat's branch to be merged into its target by the merge queue.
struct ShipRequest final
{
    SessionID sessionID;
    ProjectID projectID;
    GitRef target;
    IntegrationStrategy strategy = IntegrationStrategy::squash;

    friend bool operator==(const ShipRequest &, const ShipRequest &) = default;
};

class TrunkCoordination
{
public:
    virtual ~TrunkCoordination() = default;

    // At launch: recovers the trunk worktree of every project that uses one.
    [[nodiscard]] virtual QCoro::Task<void> reconcileTrunks(QList<Project> projects) = 0;
    // Makes sure the project's trunk checkout exists before a chat works in it. Throws when it
    // cannot be had.
    [[nodiscard]] virtual QCoro::Task<void> ensureTrunk(QString root, QString trunkPath, QString trunkBranch,
                                                        GitRef base) = 0;
    // One event of a chat, before the store applies it: lands the file changes of a chat that
    // works in its project's trunk checkout.
    [[nodiscard]] virtual QCoro::Task<void> handleEvent(SessionID sessionID,
                                                        std::shared_ptr<SessionController> controller,
                                                        AgentEvent event) = 0;
    // Schedules or cancels the delayed integration of the project's trunk.
    virtual void reconsiderAutoIntegration(const ProjectID &projectID) = 0;
    // False when the chat is already queued or merging.
    [[nodiscard]] virtual QCoro::Task<bool> enqueueShip(ShipRequest request) = 0;
    // The diff statistics of one chat's work on its project's trunk: the files of the trunk
    // commits not yet in the base that name the chat. Empty without a trunk branch.
    [[nodiscard]] virtual QCoro::Task<DiffStat> sessionDiffStat(QString /*root*/, QString /*trunkBranch*/,
                                                                 GitRef /*base*/, SessionID /*sessionID*/)
    {
        co_return DiffStat{};
    }
    // Brings a chat that works in the trunk checkout up to date for newly granted paths.
    [[nodiscard]] virtual QCoro::Task<LockUpdateResult> regroundOnGrant(QString /*trunkPath*/, SessionID /*sessionID*/,
                                                                       QStringList /*files*/)
    {
        co_return LockUpdateResult::clean();
    }
    // Drops what the merge queue keeps about a chat: its ship status, ship time and whether the
    // agent merged its branch itself.
    virtual void forgetShipState(const SessionID & /*sessionID*/) {}

protected:
    TrunkCoordination() = default;
    TrunkCoordination(const TrunkCoordination &) = delete;
    TrunkCoordination &operator=(const TrunkCoordination &) = delete;
};

// Without the trunk and the merge queue: nothing to recover, land or ship, and no trunk
// checkout for a chat to work in.
class NoTrunkCoordination final : public TrunkCoordination
{
public:
    QCoro::Task<void> reconcileTrunks(QList<Project>) override { co_return; }
    QCoro::Task<void> ensureTrunk(QString, QString, QString, GitRef) override
    {
        throw BackendError::unsupported(QStringLiteral("the Tovrix trunk is not available"));
        co_return;
    }
    QCoro::Task<void> handleEvent(SessionID, std::shared_ptr<SessionController>, AgentEvent) override { co_return; }
    void reconsiderAutoIntegration(const ProjectID &) override {}
    QCoro::Task<bool> enqueueShip(ShipRequest) override { co_return false; }
};

} // namespace kelvane
