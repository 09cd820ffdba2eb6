/*
 * Moves each approval decision into the store's own coroutine and completes only after that one
 * has, so awaiting here awaits the store.
 */
#include "StoreApprovalActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreApprovalActions::StoreApprovalActions(AppStore &store) : m_store(&store) {}

QCoro::Task<void> StoreApprovalActions::respondToOpenApproval(ApprovalID id, Decision decision)
{
    if (!m_store)
        co_return;
    auto responding = m_store->respondToOpenApproval(std::move(id), std::move(decision));
    co_await responding;
}

} // namespace kelvane
