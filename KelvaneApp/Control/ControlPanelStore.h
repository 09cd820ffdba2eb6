#pragma once

// What the Control panel asks of the central store.

#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ControlRecords.h"

#include <QtCore/QSet>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class ControlPanelStore
{
public:
    virtual ~ControlPanelStore() = default;
    [[nodiscard]] virtual QCoro::Task<ControlSnapshot> controlSnapshot() = 0;
    // Drops every file lock the chat holds; nothing for a chat that holds none.
    [[nodiscard]] virtual QCoro::Task<void> forceReleaseLocks(SessionID sessionID) = 0;
    [[nodiscard]] virtual QSet<SessionID> deadlockedSessions() const = 0;
    [[nodiscard]] virtual std::optional<ContainerDownloadProgress> containerDownload() const = 0;
    // Opens the chat in the detail area; false, and nothing opened, when it is gone.
    virtual bool openChat(const SessionID &sessionID) = 0;

protected:
    ControlPanelStore() = default;
    ControlPanelStore(const ControlPanelStore &) = delete;
    ControlPanelStore &operator=(const ControlPanelStore &) = delete;
};

} // namespace kelvane
