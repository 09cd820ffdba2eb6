#include "ConflictCoordinator.h"

namespace kelvane {

// Each call keeps the arbiter alive for as long as it takes.

QCoro::Task<ArbitrationOutcome> ConflictCoordinator::arbitrate(QString sessionID, QString task, QStringList files,
                                                               std::optional<QString> toolCallID)
{
    const std::shared_ptr<ConflictArbiter> arbiter = m_arbiter.lock();
    if (!arbiter)
        co_return ArbitrationOutcome{};
    const ArbitrationOutcome outcome =
        co_await arbiter->arbitrate(std::move(sessionID), std::move(task), std::move(files), std::move(toolCallID));
    co_return outcome;
}

QCoro::Task<void> ConflictCoordinator::observeGitOp(QString sessionID, QStringList argv, qint64 exitCode)
{
    if (const std::shared_ptr<ConflictArbiter> arbiter = m_arbiter.lock())
        co_await arbiter->observeGitOp(std::move(sessionID), std::move(argv), exitCode);
}

QCoro::Task<void> ConflictCoordinator::observeGhOp(QString sessionID, QStringList argv, qint64 exitCode)
{
    if (const std::shared_ptr<ConflictArbiter> arbiter = m_arbiter.lock())
        co_await arbiter->observeGhOp(std::move(sessionID), std::move(argv), exitCode);
}

QCoro::Task<void> ConflictCoordinator::observeCommand(QString sessionID, CommandReportCall call)
{
    if (const std::shared_ptr<ConflictArbiter> arbiter = m_arbiter.lock())
        co_await arbiter->observeCommand(std::move(sessionID), std::move(call));
}

QCoro::Task<HostCommandClearance> ConflictCoordinator::beginHostCommand(QString sessionID, QString command, bool override)
{
    const std::shared_ptr<ConflictArbiter> arbiter = m_arbiter.lock();
    if (!arbiter)
        co_return HostCommandClearance::clear();
    const HostCommandClearance clearance = co_await arbiter->beginHostCommand(std::move(sessionID), std::move(command), override);
    co_return clearance;
}

QCoro::Task<void> ConflictCoordinator::endHostCommand(QString sessionID, quint64 token)
{
    if (const std::shared_ptr<ConflictArbiter> arbiter = m_arbiter.lock())
        co_await arbiter->endHostCommand(std::move(sessionID), token);
}

} // namespace kelvane
