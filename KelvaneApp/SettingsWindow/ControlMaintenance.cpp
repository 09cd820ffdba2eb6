#include "ControlMaintenance.h"

#include "AppStore/AppStore.h"

namespace kelvane {

QString folderLimitNote(const std::optional<QString> &unbounded)
{
    if (!unbounded)
        return {};
    // The reason says which: no project quotas here, or a folder's quota that is someone else's.
    return QStringLiteral("A sandbox's worktree, repository and home have no size limit on this system: %1. No file "
                          "a sandbox writes may grow past what is free above the space Kelvane keeps free, so one "
                          "write cannot fill the disk; many files written at once can, until the next look stops "
                          "the sandbox (every quarter of a second), and its error names the largest files it left.")
        .arg(*unbounded);
}

StoreControlMaintenance::StoreControlMaintenance(AppStore &store)
    : m_store(&store)
{
}

QCoro::Task<void> StoreControlMaintenance::reclaimMemory()
{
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
