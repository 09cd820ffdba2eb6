#include "StoreSidebarActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreSidebarActions::StoreSidebarActions(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<void> StoreSidebarActions::markSessionDone(SessionID id)
{
    if (!m_store)
        co_return;
    auto marking = m_store->markSessionDone(std::move(id));
    co_await marking;
}

QCoro::Task<void> StoreSidebarActions::setSessionFavorite(SessionID id, bool favorite)
{
    if (!m_store)
        co_return;
    auto setting = m_store->setSessionFavorite(std::move(id), favorite);
    co_await setting;
}

QCoro::Task<void> StoreSidebarActions::setSessionArchived(SessionID id, bool archived)
{
    if (!m_store)
        co_return;
    auto setting = m_store->setSessionArchived(std::move(id), archived);
    co_await setting;
}

QCoro::Task<void> StoreSidebarActions::deleteSession(SessionID id)
{
    if (!m_store)
        co_return;
    auto deleting = m_store->deleteSession(std::move(id));
    co_await deleting;
}

QCoro::Task<void> StoreSidebarActions::setProjectArchived(ProjectID id, bool archived)
{
    if (!m_store)
        co_return;
    auto setting = m_store->setProjectArchived(std::move(id), archived);
    co_await setting;
}

QCoro::Task<void> StoreSidebarActions::cancelMove(ProjectID)
{
    // No project move runs without its store operation, so there is none to cancel.
    co_return;
}

QCoro::Task<void> StoreSidebarActions::promoteTovrixTrunk(ProjectID)
{
    // The trunk has no store operation yet.
    co_return;
}

} // namespace kelvane
