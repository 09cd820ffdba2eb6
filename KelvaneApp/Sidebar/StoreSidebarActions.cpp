/*
 * Forwards the sidebar's operations to the store through a guarded pointer, so a call made after
 * the store is gone completes without effect. The session operations and project archiving go
 * through onStore, which awaits the store's task; cancelling a move and promoting a trunk test the
 * pointer themselves.
 */
#include "StoreSidebarActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

namespace {

// Runs one operation of the store; once the store is gone it does nothing.
template<typename... Params, typename... Args>
QCoro::Task<void> onStore(QPointer<AppStore> store, QCoro::Task<void> (AppStore::*operation)(Params...), Args... args)
{
    // The pointer is a by-value parameter, so the coroutine keeps its own guarded copy and does
    // not rely on the object that started it.
    if (!store)
        co_return;
    auto running = (store.data()->*operation)(std::move(args)...);
    co_await running;
}

} // namespace

StoreSidebarActions::StoreSidebarActions(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<void> StoreSidebarActions::markSessionDone(SessionID id)
{
    return onStore(m_store, &AppStore::markSessionDone, std::move(id));
}

QCoro::Task<void> StoreSidebarActions::setSessionFavorite(SessionID id, bool favorite)
{
    return onStore(m_store, &AppStore::setSessionFavorite, std::move(id), favorite);
}

QCoro::Task<void> StoreSidebarActions::setSessionArchived(SessionID id, bool archived)
{
    return onStore(m_store, &AppStore::setSessionArchived, std::move(id), archived);
}

QCoro::Task<void> StoreSidebarActions::deleteSession(SessionID id)
{
    return onStore(m_store, &AppStore::deleteSession, std::move(id));
}

QCoro::Task<void> StoreSidebarActions::setProjectArchived(ProjectID id, bool archived)
{
    return onStore(m_store, &AppStore::setProjectArchived, std::move(id), archived);
}

QCoro::Task<void> StoreSidebarActions::cancelMove(ProjectID id)
{
    // The store's cancelMove is called directly and not awaited; co_return is what makes this
    // function a coroutine.
    if (m_store)
        m_store->cancelMove(id);
    co_return;
}

QCoro::Task<void> StoreSidebarActions::promoteTovrixTrunk(ProjectID id)
{
    // The store reports the outcome in its banner.
    if (m_store)
        std::ignore = co_await m_store->promoteTovrixTrunk(std::move(id));
}

} // namespace kelvane
