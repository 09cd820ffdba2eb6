#pragma once

#include "Domain/CoreIdentifiers.h"
#include "Records/QueuedMessage.h"
#include "Session/ComposerAttachment.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// The store operations the composer starts, each for the chat it was started in. Each is
// awaited on the main thread and reports its own failures through the store's error banner.
class ComposerActions
{
public:
    virtual ~ComposerActions() = default;

    // Sends, or queues while the agent works. False when nothing went (also when the chat is no
    // longer the open one): the composer then gives the message back.
    virtual QCoro::Task<bool> send(SessionID chat, QString text, QList<PendingAttachment> attachments) = 0;
    // The removed message; nothing when it had already left the queue.
    virtual QCoro::Task<std::optional<QueuedMessage>> cancelQueued(SessionID chat, QUuid id) = 0;
    virtual QCoro::Task<void> interrupt(SessionID chat) = 0;
    virtual QCoro::Task<void> setArchived(SessionID chat, bool archived) = 0;
    virtual QCoro::Task<void> setAuto(SessionID chat, bool on) = 0;
    // The error banner, for what the composer itself refuses ("Attach failed: …").
    virtual void showError(QString text) = 0;
};

} // namespace kelvane
