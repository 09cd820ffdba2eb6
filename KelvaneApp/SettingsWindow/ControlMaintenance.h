#pragma once

#include "Records/ContainerServiceSettings.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>

#include <QCoro/QCoroTask>

namespace kelvane {

class AppStore;

// The Control tab's three actions on the shared Control containers. Each returns once the work
// is done.
class ControlMaintenance
{
public:
    virtual ~ControlMaintenance() = default;

    [[nodiscard]] virtual QCoro::Task<void> reclaimMemory() = 0;
    [[nodiscard]] virtual QCoro::Task<void> restart() = 0;
    [[nodiscard]] virtual QCoro::Task<void> recreate() = 0;
    // Whether a reclaim can take anything back on this system.
    [[nodiscard]] virtual MemoryReclaim memoryReclaim() const { return MemoryReclaim::unknown; }
    // Why the sandboxes' shared folders have no size bound here; nullopt when they have one.
    [[nodiscard]] virtual std::optional<QString> foldersUnbounded() const { return std::nullopt; }
};

// The same on the application's store; nothing once the store is gone.
class StoreControlMaintenance final : public ControlMaintenance
{
public:
    explicit StoreControlMaintenance(AppStore &store);

    QCoro::Task<void> reclaimMemory() override;
    QCoro::Task<void> restart() override;
    QCoro::Task<void> recreate() override;
    [[nodiscard]] MemoryReclaim memoryReclaim() const override;
    [[nodiscard]] std::optional<QString> foldersUnbounded() const override;

private:
    QPointer<AppStore> m_store;
};

} // namespace kelvane
