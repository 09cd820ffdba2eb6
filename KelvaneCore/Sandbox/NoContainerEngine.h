#pragma once

// The container services while this computer has no container engine, or its engine cannot
// run: containers are never available, and every attempt to start or use one fails with
// ContainerError::unavailable.

#include "Sandbox/ContainerAvailability.h"
#include "Sandbox/ContainerManager.h"

namespace kelvane {

class NoContainerEngine final : public ContainerManager, public ContainerAvailability
{
public:
    // Why containers cannot run here (see ContainerAvailability::unavailableReason()).
    [[nodiscard]] static QString reason();

    NoContainerEngine() = default;
    // With the reason the engine gave for not running here.
    explicit NoContainerEngine(QString reason)
        : m_reason(std::move(reason))
    {
    }

    [[nodiscard]] std::optional<QString> unavailableReason() const override { return m_reason; }

    [[nodiscard]] QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override;
    [[nodiscard]] QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir, Environment env,
                                                                  QStringList argv, std::optional<qint64> uid,
                                                                  std::optional<qint64> gid,
                                                                  qsizetype maxLineBytes = 0) override;
    void finished(const QString &) override {}
    void hold(const QString &) override {}
    [[nodiscard]] QCoro::Task<ContainerKillDiagnosis> diagnoseContainerKill(QString name) override;
    [[nodiscard]] bool isRunning(const QString &) const override { return false; }
    [[nodiscard]] QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid) override;

private:
    QString m_reason = reason();
};

} // namespace kelvane
