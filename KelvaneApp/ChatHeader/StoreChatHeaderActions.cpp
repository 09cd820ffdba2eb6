/*
 * Forwards the header's operations to the store through a QPointer, which turns null once the
 * store is destroyed, so a late call ends quietly. Each coroutine awaits the store's task and so
 * finishes only after it. Listing branches is the one call that must return something, and it
 * answers even without a store.
 */
#include "StoreChatHeaderActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreChatHeaderActions::StoreChatHeaderActions(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<void> StoreChatHeaderActions::setOpenSessionModel(std::optional<QString> model)
{
    if (!m_store)
        co_return;
    auto task = m_store->setOpenSessionModel(std::move(model));
    co_await task;
}

QCoro::Task<void> StoreChatHeaderActions::setOpenSessionEffort(std::optional<QString> effort)
{
    if (!m_store)
        co_return;
    auto task = m_store->setOpenSessionEffort(std::move(effort));
    co_await task;
}

QCoro::Task<void> StoreChatHeaderActions::setOpenSessionAuto(bool on)
{
    if (!m_store)
        co_return;
    auto task = m_store->setOpenSessionAuto(on);
    co_await task;
}

QCoro::Task<void> StoreChatHeaderActions::setOpenSessionAutoShip(bool on)
{
    if (!m_store)
        co_return;
    auto task = m_store->setOpenSessionAutoShip(on);
    co_await task;
}

QCoro::Task<void> StoreChatHeaderActions::setOpenSessionShipBranch(std::optional<QString> branch)
{
    if (!m_store)
        co_return;
    auto task = m_store->setOpenSessionShipBranch(std::move(branch));
    co_await task;
}

QCoro::Task<QStringList> StoreChatHeaderActions::branches(Project project)
{
    if (!m_store) {
        // With the store gone the answer is a list of one, the project's default branch, rather
        // than an empty list.
        QStringList fallback{project.defaultBranch.value()};
        co_return fallback;
    }
    auto listing = m_store->branches(std::move(project));
    QStringList names = co_await listing;
    co_return names;
}

} // namespace kelvane
