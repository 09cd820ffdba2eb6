/*
 * Forwards the project page's operations to the AppStore; each checks m_store first and, when it
 * is null, does nothing or yields an empty list.
 */
#include "StoreProjectPageActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreProjectPageActions::StoreProjectPageActions(AppStore &store) : m_store(&store) {}

QCoro::Task<QList<Session>> StoreProjectPageActions::sessions(ProjectID projectID)
{
    if (!m_store)
        co_return {};
    auto loading = m_store->sessions(std::move(projectID));
    co_return co_await loading;
}

QCoro::Task<void> StoreProjectPageActions::newSession(Project project)
{
    if (!m_store)
        co_return;
    // The outcome of the creation is discarded; the awaiting caller learns only that it has ended.
    auto creating = m_store->newSession(std::move(project));
    (void)co_await creating;
}

QCoro::Task<void> StoreProjectPageActions::loadTodos()
{
    if (!m_store)
        co_return;
    auto loading = m_store->loadTodos();
    co_await loading;
}

void StoreProjectPageActions::openSession(const SessionID &id)
{
    if (m_store)
        m_store->setOpenSessionID(id);
}

} // namespace kelvane
