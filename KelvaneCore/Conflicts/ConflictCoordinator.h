#pragma once

// The switchboard through which the agent backends and the approval server hand edits, host
// commands and observed git, gh and shell commands to the conflict arbitration. It holds the
// arbiter weakly; with none installed every call answers "no conflict" or does nothing.

#include "Conflicts/CommandReports.h"
#include "Conflicts/ConflictResolution.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

class ConflictArbiter
{
public:
    virtual ~ConflictArbiter() = default;

    // An edit names the tool call it belongs to, where the agent gave one: the locks it is
    // granted stay marked as in flight until that call has ended.
    [[nodiscard]] virtual QCoro::Task<ArbitrationOutcome> arbitrate(QString sessionID, QString task, QStringList files,
                                                                    std::optional<QString> toolCallID) = 0;
    [[nodiscard]] virtual QCoro::Task<void> observeGitOp(QString sessionID, QStringList argv, qint64 exitCode) = 0;
    [[nodiscard]] virtual QCoro::Task<void> observeGhOp(QString sessionID, QStringList argv, qint64 exitCode) = 0;
    [[nodiscard]] virtual QCoro::Task<void> observeCommand(QString sessionID,
                                                           CommandReportCall call) = 0;
    // Without override: conflict when the command resembles another chat's running host
    // command; otherwise (and always with override) records it as running and answers clear
    // with the token that ends exactly this command.
    [[nodiscard]] virtual QCoro::Task<HostCommandClearance> beginHostCommand(QString sessionID, QString command,
                                                                             bool override) = 0;
    [[nodiscard]] virtual QCoro::Task<void> endHostCommand(QString sessionID, quint64 token) = 0;

protected:
    ConflictArbiter() = default;
    ConflictArbiter(const ConflictArbiter &) = delete;
    ConflictArbiter &operator=(const ConflictArbiter &) = delete;
};

class ConflictCoordinator final
{
public:
    ConflictCoordinator() = default;
    ConflictCoordinator(const ConflictCoordinator &) = delete;
    ConflictCoordinator &operator=(const ConflictCoordinator &) = delete;

    void setArbiter(std::weak_ptr<ConflictArbiter> arbiter) { m_arbiter = std::move(arbiter); }
    [[nodiscard]] bool hasArbiter() const { return !m_arbiter.expired(); }

    [[nodiscard]] QCoro::Task<ArbitrationOutcome> arbitrate(QString sessionID, QString task, QStringList files,
                                                            std::optional<QString> toolCallID = std::nullopt);
    [[nodiscard]] QCoro::Task<void> observeGitOp(QString sessionID, QStringList argv, qint64 exitCode);
    [[nodiscard]] QCoro::Task<void> observeGhOp(QString sessionID, QStringList argv, qint64 exitCode);
    [[nodiscard]] QCoro::Task<void> observeCommand(QString sessionID, CommandReportCall call);
    [[nodiscard]] QCoro::Task<HostCommandClearance> beginHostCommand(QString sessionID, QString command, bool override);
    [[nodiscard]] QCoro::Task<void> endHostCommand(QString sessionID, quint64 token = 0);

private:
    std::weak_ptr<ConflictArbiter> m_arbiter;
};

} // namespace kelvane
