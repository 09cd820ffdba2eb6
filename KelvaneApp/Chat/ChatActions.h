#pragma once

#include "Chat/ProgressLine.h"
#include "Domain/CoreIdentifiers.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// The store operations the chat screen starts, each awaited in a task of its own on the main
// thread. They act on the chat open when they start and report failures through the store.
class ChatActions
{
public:
    virtual ~ChatActions() = default;

    // The title is trimmed; a blank one is ignored.
    virtual QCoro::Task<void> renameOpenSession(QString title) = 0;
    // The reverted message's text; nothing when refused.
    virtual QCoro::Task<std::optional<QString>> revertOpenSession(quint64 seq) = 0;
    virtual QCoro::Task<void> interruptOpenSession() = 0;
    virtual QCoro::Task<void> noteToOpenSession(QString text, std::optional<QString> icon) = 0;
    // The sandbox's download progress now; absent when none is running or the service is off.
    virtual QCoro::Task<std::optional<ContainerDownloadProgress>> refreshContainerDownload() = 0;
    // The files the last stop of the chat's sandbox for a full disk named; nullopt without one.
    [[nodiscard]] virtual std::optional<SpaceStop> spaceStopOf(const SessionID &chat) const
    {
        (void)chat;
        return std::nullopt;
    }
    // Removes one of them, by its index in the stop.
    virtual QCoro::Task<LeftFileRemoval> removeLeftFile(SessionID chat, quint64 stopID, qsizetype index)
    {
        (void)chat, (void)stopID, (void)index;
        co_return LeftFileRemoval::refusal(QStringLiteral("the chat is not open here"));
    }
};

} // namespace kelvane
