#pragma once

#include "Composer/ComposerActions.h"

#include <QtCore/QPointer>

namespace kelvane {

class AppStore;

// The composer's operations on the central store. The store works on its open chat, so each
// operation first checks that the chat it was started in is still the open one: a message
// typed in one chat never reaches another.
class StoreComposerActions final : public ComposerActions
{
public:
    explicit StoreComposerActions(AppStore &store);

    QCoro::Task<bool> send(SessionID chat, QString text, QList<PendingAttachment> attachments) override;
    QCoro::Task<std::optional<QueuedMessage>> cancelQueued(SessionID chat, QUuid id) override;
    QCoro::Task<void> interrupt(SessionID chat) override;
    QCoro::Task<void> setArchived(SessionID chat, bool archived) override;
    QCoro::Task<void> setAuto(SessionID chat, bool on) override;
    void showError(QString text) override;

private:
    [[nodiscard]] bool isOpen(const SessionID &chat) const;

    QPointer<AppStore> m_store;
};

} // namespace kelvane
