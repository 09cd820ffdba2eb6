/*
 * Answers the container interface with fixed results. Starting a container or running a command in
 * one fails with the stored reason, while the diagnosis and the ending of processes return default
 * values.
 */
#include "NoContainerEngine.h"

namespace kelvane {

QString NoContainerEngine::reason()
{
    return QStringLiteral("this build of Kelvane has no container engine");
}

QCoro::Task<RunningContainer> NoContainerEngine::ensureRunning(ContainerSpec)
{
    // The co_return after it makes this a coroutine, so the error reaches the caller through the
    // awaited task.
    throw ContainerError::unavailable(m_reason);
    co_return RunningContainer{};
}

QCoro::Task<std::shared_ptr<ProcessHandle>> NoContainerEngine::exec(QString, QString, Environment, QStringList,
                                                                    std::optional<qint64>, std::optional<qint64>,
                                                                    qsizetype)
{
    throw ContainerError::unavailable(m_reason);
    co_return std::shared_ptr<ProcessHandle>();
}

QCoro::Task<ContainerKillDiagnosis> NoContainerEngine::diagnoseContainerKill(QString)
{
    co_return ContainerKillDiagnosis{};
}

// No container runs here, so none has processes to end.
QCoro::Task<ProcessEnding> NoContainerEngine::endProcesses(QString, std::optional<qint64>)
{
    co_return ProcessEnding{};
}

} // namespace kelvane
