/*
 * Forwards the composer's operations to the central store, which works on whichever chat is open.
 * Sending, cancelling, interrupting and switching auto first pass isOpen(); archiving names its
 * chat and needs only a live store. The store is held weakly, so a destroyed store turns these
 * calls into no-ops.
 */
#include "StoreComposerActions.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreComposerActions::StoreComposerActions(AppStore &store) : m_store(&store)
{
}

bool StoreComposerActions::isOpen(const SessionID &chat) const
{
    // Without a store no chat counts as open, so this one test also guards the m_store dereference
    // in its callers.
    return m_store && m_store->openSessionID() == chat;
}

QCoro::Task<bool> StoreComposerActions::send(SessionID chat, QString text, QList<PendingAttachment> attachments)
{
    if (!isOpen(chat)) {
        showError(QStringLiteral("Send failed: the chat was closed before its message went"));
        co_return false;
    }
    // No suspension lies between the isOpen() check and this call, so the open chat cannot change
    // in between. After the await m_store is not touched again.
    auto sending = m_store->sendToOpenSession(std::move(text), std::move(attachments));
    const bool sent = co_await sending;
    co_return sent;
}

QCoro::Task<std::optional<QueuedMessage>> StoreComposerActions::cancelQueued(SessionID chat, QUuid id)
{
    if (!isOpen(chat))
        co_return std::nullopt;
    auto cancelling = m_store->cancelOpenQueuedMessage(id);
    std::optional<QueuedMessage> removed = co_await cancelling;
    co_return removed;
}

QCoro::Task<void> StoreComposerActions::interrupt(SessionID chat)
{
    if (!isOpen(chat))
        co_return;
    auto interrupting = m_store->interruptOpenSession();
    co_await interrupting;
}

QCoro::Task<void> StoreComposerActions::setArchived(SessionID chat, bool archived)
{
    if (!m_store)
        co_return;
    auto archiving = m_store->setSessionArchived(chat, archived);
    co_await archiving;
}

QCoro::Task<void> StoreComposerActions::setAuto(SessionID chat, bool on)
{
    if (!isOpen(chat))
        co_return;
    auto switching = m_store->setOpenSessionAuto(on);
    co_await switching;
}

void StoreComposerActions::showError(QString text)
{
    if (m_store)
        m_store->setLastError(std::move(text));
}

} // namespace kelvane
