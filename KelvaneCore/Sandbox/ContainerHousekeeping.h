#pragma once

// What the central store asks of the sandbox containers: clean-up at launch, the removal of a
// chat's own container, the maintenance of the shared Control containers and their status.

#include "Domain/CoreIdentifiers.h"
#include "Records/ContainerServiceSettings.h"
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ControlRecords.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class ContainerHousekeeping
{
public:
    virtual ~ContainerHousekeeping() = default;

    // Keeps the disks of these chats' own containers and deletes every other chat's. Only to be
    // called with a list known to be complete: a short list deletes the missing chats' disks.
    [[nodiscard]] virtual QCoro::Task<void> reconcile(QList<SessionID> activeSessions) = 0;
    // Removes the chat's own container; the container's name when that failed.
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> teardown(SessionID sessionID, bool waitForActive) = 0;
    // Removes every shared Control container not in use; the next Control run starts a fresh one.
    [[nodiscard]] virtual QCoro::Task<void> teardownShared() { co_return; }
    // Removes every shared Control container, in use or not, and the cached default image.
    [[nodiscard]] virtual QCoro::Task<void> recreateShared() { co_return; }
    // Stops and starts again each shared Control container not in use.
    [[nodiscard]] virtual QCoro::Task<void> restartShared() { co_return; }
    // At quit: every container stops; disks stay.
    [[nodiscard]] virtual QCoro::Task<void> stopAll() { co_return; }
    // One pass that hands the running containers' unused memory back to this computer.
    [[nodiscard]] virtual QCoro::Task<void> reclaimMemoryNow() { co_return; }
    // Whether those passes can take memory back on this system at all.
    [[nodiscard]] virtual MemoryReclaim memoryReclaim() const { return MemoryReclaim::unknown; }
    // Why the folders the last container started writes beside this computer (worktree, guest
    // repository, home) have no size bound of their own; nullopt when they have one, or before
    // a container started.
    [[nodiscard]] virtual std::optional<QString> sharedFoldersUnbounded() const { return std::nullopt; }

    struct ControlStatus
    {
        bool exists = false;
        bool running = false;
        friend bool operator==(const ControlStatus &, const ControlStatus &) = default;
    };
    // Whether a shared Control container runs or has a disk.
    [[nodiscard]] virtual ControlStatus controlContainerStatus() const { return {}; }
    // One row per shared Control container that exists: shared, Claude, Codex, xAI.
    [[nodiscard]] virtual QList<ControlContainerEntry> controlContainers() const { return {}; }
    // The first running shared Control container's reading.
    [[nodiscard]] virtual QCoro::Task<std::optional<ContainerResourceSample>> controlContainerUsage()
    {
        co_return std::nullopt;
    }
    [[nodiscard]] virtual std::optional<ContainerDownloadProgress> controlDownloadProgress() const
    {
        return std::nullopt;
    }
    // A shell command that removes these containers and their disks by hand.
    [[nodiscard]] virtual QString manualRemovalCommand(const QStringList &names) const
    {
        return QStringLiteral("runc delete -f ") + names.join(QLatin1Char(' '));
    }

protected:
    ContainerHousekeeping() = default;
    ContainerHousekeeping(const ContainerHousekeeping &) = delete;
    ContainerHousekeeping &operator=(const ContainerHousekeeping &) = delete;
};

// While no container service runs: there is nothing to keep or remove.
class NoContainerHousekeeping final : public ContainerHousekeeping
{
public:
    QCoro::Task<void> reconcile(QList<SessionID>) override { co_return; }
    QCoro::Task<std::optional<QString>> teardown(SessionID, bool) override { co_return std::nullopt; }
};

} // namespace kelvane
