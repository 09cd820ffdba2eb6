#pragma once

#include "Records/Project.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// The store operations the composer's setting controls start. Each is
// awaited in a task of its own on the main thread; the controls show a change only once the
// store publishes the changed chat. The setters act on the open chat and do nothing without one.
class ChatHeaderActions
{
public:
    virtual ~ChatHeaderActions() = default;

    virtual QCoro::Task<void> setOpenSessionModel(std::optional<QString> model) = 0;
    virtual QCoro::Task<void> setOpenSessionEffort(std::optional<QString> effort) = 0;
    virtual QCoro::Task<void> setOpenSessionAuto(bool on) = 0;
    virtual QCoro::Task<void> setOpenSessionAutoShip(bool on) = 0;
    // None clears the chat's own destination.
    virtual QCoro::Task<void> setOpenSessionShipBranch(std::optional<QString> branch) = 0;
    // The project's local branch names in git's order; the default branch alone when git lists
    // none or fails. Never throws.
    [[nodiscard]] virtual QCoro::Task<QStringList> branches(Project project) = 0;
};

} // namespace kelvane
