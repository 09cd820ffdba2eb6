/*
 * Fetches a project's branch names asynchronously and signals only when the stored list really
 * changes.
 */
#include "ShipBranchList.h"

namespace kelvane {

QCoro::Task<void> ShipBranchList::load(std::optional<Project> project)
{
    // Counted before the early return, so clearing the list also makes a listing still under way
    // stale.
    const quint64 generation = ++m_generation;
    if (!project || !m_actions) {
        setBranches({});
        co_return;
    }
    auto running = run(QPointer<ShipBranchList>(this), m_actions, std::move(*project), generation);
    co_await running;
}

QCoro::Task<void> ShipBranchList::run(QPointer<ShipBranchList> self, std::shared_ptr<ChatHeaderActions> actions,
                                      Project project, quint64 generation)
{
    auto listing = actions->branches(std::move(project));
    QStringList names = co_await listing;
    // The object may be destroyed during the await, so self is tested before its member is read.
    if (!self || self->m_generation != generation)
        co_return;
    self->setBranches(std::move(names));
}

void ShipBranchList::setBranches(QStringList branches)
{
    if (branches == m_branches)
        return;
    m_branches = std::move(branches);
    emit branchesChanged();
}

} // namespace kelvane
