#pragma once

// What the central store asks of the sandbox containers: clean-up at launch and the removal of
// a chat's own container.

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>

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
    // Removes every shared Control container; the next Control run starts a fresh one.
    [[nodiscard]] virtual QCoro::Task<void> teardownShared() { co_return; }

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
