#pragma once

#include "Chat/ProgressLine.h"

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
};

} // namespace kelvane
