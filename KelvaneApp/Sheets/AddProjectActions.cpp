/*
 * Forwards the add-project sheet's operations to the application store and hands back the store's
 * outcome. Once the store is gone, both add operations finish with a default outcome and canceling
 * does nothing.
 */
#include "AddProjectActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreAddProjectActions::StoreAddProjectActions(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<AddProjectOutcome> StoreAddProjectActions::addProject(QString name, QString rootPath, GitRef defaultBranch)
{
    if (!m_store)
        co_return AddProjectOutcome{};
    // The store pointer is used only before the wait, and the task is held in the coroutine's own
    // frame, so nothing of this object is touched after resuming.
    auto adding = m_store->tryAddProject(std::move(name), std::move(rootPath), std::move(defaultBranch));
    co_return co_await adding;
}

QCoro::Task<AddProjectOutcome> StoreAddProjectActions::addClonedProject(QString name, QString gitURL,
                                                                        bool kelvaneControl,
                                                                        std::optional<QString> destination)
{
    if (!m_store)
        co_return AddProjectOutcome{};
    auto cloning = m_store->tryAddClonedProject(std::move(name), std::move(gitURL), kelvaneControl,
                                                std::move(destination));
    co_return co_await cloning;
}

void StoreAddProjectActions::cancelClone()
{
    if (m_store)
        m_store->cancelClone();
}

} // namespace kelvane
