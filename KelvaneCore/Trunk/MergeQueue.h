#pragma once

#include "Async/AsyncChannel.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/ShipStatus.h"
#include "Trunk/TrunkCoordination.h"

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

struct ShipUpdate final
{
    SessionID sessionID;
    ShipStatus status;
    // The target the request was queued for, which its merge goes into; none when not known.
    std::optional<GitRef> target;
    friend bool operator==(const ShipUpdate &, const ShipUpdate &) = default;
};

// Finished chats merged into their targets one at a time per project and target branch, in
// the order they were accepted; different targets drain side by side. Every change of every
// request goes out to all subscribers. Main thread only; the one suspension is the integrator.
class MergeQueue final : public std::enable_shared_from_this<MergeQueue>
{
public:
    using Integrator = std::function<QCoro::Task<ShipStatus>(ShipRequest)>;
    // The target a request should merge into now, asked when its turn comes; none keeps it.
    using Retarget = std::function<std::optional<GitRef>(const ShipRequest &)>;

    static constexpr QLatin1StringView kNoIntegrator{"merge queue has no integrator attached"};

    [[nodiscard]] static std::shared_ptr<MergeQueue> create(Integrator integrator = {});

    // Read afresh for each request when its turn comes.
    void setIntegrator(Integrator integrator) { m_integrator = std::move(integrator); }
    void setRetarget(Retarget retarget) { m_retarget = std::move(retarget); }

    // Updates broadcast from now on, unbuffered in size; dropping the receiver unsubscribes.
    [[nodiscard]] AsyncChannel<ShipUpdate>::Receiver updates();
    // False, with nothing broadcast, while the chat is queued or merging for any target.
    bool enqueue(ShipRequest request);
    [[nodiscard]] bool isLive(const SessionID &session) const { return m_live.contains(session); }
    // The requests of one target, the merging one first.
    [[nodiscard]] QList<ShipRequest> pending(const ProjectID &project, const GitRef &target) const;

    explicit MergeQueue(Integrator integrator);

private:
    struct TargetKey
    {
        ProjectID projectID;
        QString target;
        friend bool operator==(const TargetKey &, const TargetKey &) = default;
        friend size_t qHash(const TargetKey &key, size_t seed = 0) { return qHashMulti(seed, key.projectID, key.target); }
    };

    void append(const TargetKey &key, ShipRequest request);
    static QCoro::Task<void> drain(std::shared_ptr<MergeQueue> self, TargetKey key);
    void broadcast(const ShipRequest &request, const ShipStatus &status);

    Integrator m_integrator;
    Retarget m_retarget;
    QHash<TargetKey, QList<ShipRequest>> m_pending; // no empty lists
    QSet<TargetKey> m_draining;
    QSet<SessionID> m_live;
    QList<AsyncChannel<ShipUpdate>::Sender> m_subscribers;
};

} // namespace kelvane
