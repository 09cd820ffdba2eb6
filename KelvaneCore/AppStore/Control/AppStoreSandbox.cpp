// The store's side of the sandbox containers: removing a project's per-chat containers, the one
// banner for containers that could not be removed, the reap of the shared Control container and
// the Control tab's maintenance of it.

#include "AppStore/AppStore.h"
#include "AppStore/StoredChats.h"

namespace kelvane {

void AppStore::reportSandboxCleanupFailures(const QStringList &names)
{
    if (names.isEmpty())
        return;
    setLastError(QStringLiteral("Couldn't remove sandbox container(s): ") + names.join(QLatin1Char(' '))
                 + QStringLiteral(". Remove manually with: ") + m_services.containers->manualRemovalCommand(names));
}

QCoro::Task<void> AppStore::reapSharedControlContainerIfUnused()
{
    // The scan does not wait, so it sees one state of the store; only the removal is awaited.
    for (const SessionSummary &row : summaries()) {
        if (row.archived || !m_controllers.contains(row.id()))
            continue;
        const auto owner = m_projectsByID.constFind(row.projectID());
        if (owner != m_projectsByID.cend() && owner->usesSharedControlContainer())
            co_return;
    }
    auto tearing = m_services.containers->teardownShared();
    co_await tearing;
}

QCoro::Task<void> AppStore::cleanupProjectContainers(ProjectID id, bool waitForActive)
{
    QPointer<AppStore> self(this);
    auto loading = storedChatsOrNone(m_services.database, id);
    const QList<Session> chats = co_await loading;
    if (!self)
        co_return;
    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    QStringList failures;
    for (const Session &chat : std::as_const(chats)) {
        auto tearing = containers->teardown(chat.id(), waitForActive);
        const std::optional<QString> failed = co_await tearing;
        if (!self)
            co_return;
        if (failed)
            failures.append(*failed);
    }
    reportSandboxCleanupFailures(failures);
}

QCoro::Task<void> AppStore::recreateControlSandbox()
{
    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    co_await containers->recreateShared();
}

QCoro::Task<void> AppStore::restartControlSandbox()
{
    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    co_await containers->restartShared();
}

QCoro::Task<void> AppStore::reclaimControlMemory()
{
    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    co_await containers->reclaimMemoryNow();
}

MemoryReclaim AppStore::controlMemoryReclaim() const
{
    return m_services.containers->memoryReclaim();
}

std::optional<QString> AppStore::sandboxFoldersUnbounded() const
{
    return m_services.containers->sharedFoldersUnbounded();
}

} // namespace kelvane
