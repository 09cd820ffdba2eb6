/*
 * Implements the ChatActions interface on top of a single AppStore, keeping no state besides the
 * reference to it.
 */
#pragma once

#include "Chat/ChatActions.h"

namespace kelvane {

// A forward declaration is enough here, since the header only holds and passes a reference.
class AppStore;

// The chat screen's operations on the central store.
class StoreChatActions final : public ChatActions
{
public:
    explicit StoreChatActions(AppStore &store) : m_store(store) {}

    QCoro::Task<void> renameOpenSession(QString title) override;
    QCoro::Task<std::optional<QString>> revertOpenSession(quint64 seq) override;
    QCoro::Task<void> interruptOpenSession() override;
    QCoro::Task<void> noteToOpenSession(QString text, std::optional<QString> icon) override;
    QCoro::Task<std::optional<ContainerDownloadProgress>> refreshContainerDownload() override;
    [[nodiscard]] std::optional<SpaceStop> spaceStopOf(const SessionID &chat) const override;
    QCoro::Task<LeftFileRemoval> removeLeftFile(SessionID chat, quint64 stopID, qsizetype index) override;

private:
    // Not owned: the store must outlive this object.
    AppStore &m_store;
};

} // namespace kelvane
