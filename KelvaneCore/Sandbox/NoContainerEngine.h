#pragma once

// The container services while this computer has no container engine: containers are never
// available, and every attempt to start or use one fails with ContainerError::unavailable.

#include "Sandbox/ContainerAvailability.h"
#include "Sandbox/ContainerManager.h"

namespace kelvane {

class NoContainerEngine final : public ContainerManager, public ContainerAvailability
{
public:
    // Why containers cannot run here (see ContainerAvailability::unavailableReason()).
    [[nodiscard]] static QString reason();

    NoContainerEngine() = default;

    [[nodiscard]] std::optional<QString> unavailableReason() const override { return reason(); }

    [[nodiscard]] QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override;
    [[nodiscard]] QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir, Environment env,
                                                                  QStringList argv, std::optional<qint64> uid,
                                                                  std::optional<qint64> gid) override;
    void finished(const QString &) override {}
    [[nodiscard]] QCoro::Task<ContainerKillDiagnosis> diagnoseContainerKill(QString name) override;
};

} // namespace kelvane
