/*
 * Answers the Control panel's requests from the central store. Snapshots and download progress
 * come from a snapshot service, fed by the source functions built here; locks, deadlocks and
 * opening a chat go straight to the store. The source functions and the store's change signal
 * share one index of chat ids: the signal marks it stale, and the next request for chats rebuilds
 * it.
 */
#include "Control/StoreControlPanel.h"

#include "AppStore/AppStore.h"
#include "AppStore/Control/HousekeepingContainerSource.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "AppStore/Coordination/TrunkShipSource.h"
#include "Records/ControlFolder.h"

namespace kelvane {

// The service's sources copy m_index while it is being built, so m_index has to be declared before
// m_service.
StoreControlPanel::StoreControlPanel(AppStore &store)
    : m_store(store)
    , m_service(sourcesFor(store, m_index))
{
    // Only sets a flag, so many changes between two snapshots cost one rebuild. With the service
    // as context the connection ends with it, and the lambda holds the index itself, not this
    // object.
    QObject::connect(&store, &AppStore::summariesChanged, &m_service, [index = m_index] { index->stale = true; });
}

StoreControlPanel::~StoreControlPanel() = default;

ControlSnapshotService::Sources StoreControlPanel::sourcesFor(AppStore &store, std::shared_ptr<ControlChatIndex> index)
{
    ControlSnapshotService::Sources sources;
    // A pointer into the store, so the store must outlive the service.
    sources.settings = &store.settings();
    // The container manager and the merge queue the application graph gave the store.
    if (const std::shared_ptr<ContainerHousekeeping> &containers = store.services().containers)
        sources.containers = std::make_shared<HousekeepingContainerSource>(containers);
    if (const std::shared_ptr<StoreTrunk> trunk = store.storeTrunk())
        sources.ship = std::make_shared<TrunkShipSource>(trunk);
    // The source functions run later, so each checks this guard and gives an empty result, or the
    // system time, once the store is gone.
    QPointer<AppStore> guard(&store);
    sources.projects = [guard] { return guard ? guard->projectsByID().values() : QList<Project>{}; };
    sources.isControlled = &ControlFolder::contains;
    // By the chat rows first: only Control chats are visited, however many others are loaded.
    sources.chats = [guard, index](QSet<ProjectID> projects) -> QCoro::Task<QList<ControlChat>> {
        QList<ControlChat> chats;
        if (!guard)
            co_return chats;
        // The cached ids hold for one set of projects only; another set forces a rebuild just as a
        // changed summary does.
        if (index->stale || index->projects != projects) {
            index->ids.clear();
            for (const SessionSummary &summary : guard->summaries()) {
                if (projects.contains(summary.projectID()))
                    index->ids.append(summary.id());
            }
            // Moved only after the loop above, which still filters by this set.
            index->projects = std::move(projects);
            index->stale = false;
        }
        // Only ids are cached. Title, archive flag and run state are read from the controller on
        // each call, so they are current; a chat without a controller is skipped but keeps its
        // place in the index.
        for (const SessionID &id : std::as_const(index->ids)) {
            const std::shared_ptr<SessionController> controller = guard->controller(id);
            if (!controller)
                continue;
            const Session &session = controller->session();
            chats.append(ControlChat{session.id(), session.projectID(), session.title, session.autoShip,
                                     session.archived, controller->isRunActive()});
        }
        co_return chats;
    };
    // The locks are looked up on each call, here and in the two sources below, and a store without
    // them gives an empty result.
    sources.locks = [guard] {
        const auto locks = guard ? guard->storeLocks() : nullptr;
        return locks ? locks->lockQueueSnapshot() : LockQueueSnapshot{};
    };
    sources.gitEvents = [guard] {
        const auto locks = guard ? guard->storeLocks() : nullptr;
        return locks ? locks->gitInterceptorEvents() : QList<GitInterceptorEvent>{};
    };
    sources.commands = [guard] {
        const auto locks = guard ? guard->storeLocks() : nullptr;
        return locks ? locks->commandInterceptorEvents() : QList<CommandInterceptorEvent>{};
    };
    sources.now = [guard] { return guard ? guard->now() : Timestamp::now(); };
    // Read once, when the sources are built; a later change in the store does not reach the
    // service.
    sources.shippedTTL = store.autoshipShippedTTL();
    return sources;
}

QCoro::Task<ControlSnapshot> StoreControlPanel::controlSnapshot()
{
    return m_service.controlSnapshot();
}

QCoro::Task<void> StoreControlPanel::forceReleaseLocks(SessionID sessionID)
{
    // The local pointer keeps the locks object alive while the release is suspended, and the task
    // ends only after the release has.
    if (const std::shared_ptr<StoreLocks> locks = m_store.storeLocks())
        co_await locks->forceRelease(sessionID);
}

QSet<SessionID> StoreControlPanel::deadlockedSessions() const
{
    const std::shared_ptr<StoreLocks> locks = m_store.storeLocks();
    return locks ? locks->deadlockedSessions() : QSet<SessionID>{};
}

std::optional<ContainerDownloadProgress> StoreControlPanel::containerDownload() const
{
    return m_service.containerDownload();
}

bool StoreControlPanel::openChat(const SessionID &sessionID)
{
    // Checked first, so a chat that is gone leaves the currently open one in place.
    if (!m_store.summary(sessionID))
        return false;
    m_store.setOpenSessionID(sessionID);
    return true;
}

} // namespace kelvane
