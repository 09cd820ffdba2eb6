#include "AddProjectActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreAddProjectActions::StoreAddProjectActions(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<void> StoreAddProjectActions::addProject(QString name, QString rootPath, GitRef defaultBranch)
{
    if (!m_store)
        co_return;
    auto adding = m_store->addProject(std::move(name), std::move(rootPath), std::move(defaultBranch));
    co_await adding;
}

QCoro::Task<void> StoreAddProjectActions::addClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                                           std::optional<QString> destinationParent)
{
    if (!m_store)
        co_return;
    auto cloning = m_store->addClonedProject(std::move(name), std::move(gitURL), kelvaneControl,
                                             std::move(destinationParent));
    co_await cloning;
}

void StoreAddProjectActions::cancelClone()
{
    if (m_store)
        m_store->cancelClone();
}

} // namespace kelvane
