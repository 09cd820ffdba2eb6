#pragma once

#include "ChatHeader/ChatHeaderActions.h"

#include <QtCore/QPointer>

namespace kelvane {

class AppStore;

// The setting controls' operations as the central store's. A store that is gone does nothing.
class StoreChatHeaderActions final : public ChatHeaderActions
{
public:
    explicit StoreChatHeaderActions(AppStore &store);

    QCoro::Task<void> setOpenSessionModel(std::optional<QString> model) override;
    QCoro::Task<void> setOpenSessionEffort(std::optional<QString> effort) override;
    QCoro::Task<void> setOpenSessionAuto(bool on) override;
    QCoro::Task<void> setOpenSessionAutoShip(bool on) override;
    QCoro::Task<void> setOpenSessionShipBranch(std::optional<QString> branch) override;
    QCoro::Task<QStringList> branches(Project project) override;

private:
    QPointer<AppStore> m_store;
};

} // namespace kelvane
