/*
 * Forwards each maintenance call to the application's store through a QPointer, which turns null
 * when the store is destroyed; from then on the actions finish without doing anything and the
 * queries answer unknown or nullopt.
 */
#include "ControlMaintenance.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreControlMaintenance::StoreControlMaintenance(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<void> StoreControlMaintenance::reclaimMemory()
{
    // The pointer is tested once, before the call, and is not used again after the await.
    if (m_store)
        co_await m_store->reclaimControlMemory();
}

QCoro::Task<void> StoreControlMaintenance::restart()
{
    if (m_store)
        co_await m_store->restartControlSandbox();
}

QCoro::Task<void> StoreControlMaintenance::recreate()
{
    if (m_store)
        co_await m_store->recreateControlSandbox();
}

MemoryReclaim StoreControlMaintenance::memoryReclaim() const
{
    return m_store ? m_store->controlMemoryReclaim() : MemoryReclaim::unknown;
}

std::optional<QString> StoreControlMaintenance::foldersUnbounded() const
{
    return m_store ? m_store->sandboxFoldersUnbounded() : std::nullopt;
}

} // namespace kelvane
