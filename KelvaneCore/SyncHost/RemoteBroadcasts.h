#pragma once

// What the central store tells paired phones: the changes of chats, pushed to every connected
// device while remote access runs.

#include "Base/Timestamp.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/SessionStatus.h"
#include "Sync/Dashboard.h"
#include "Sync/WireMessages.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The wire summary of one chat, as the store builds it from the chat's record.
using RemoteChatSummary = WireSessionSummary;

class RemoteBroadcasts
{
public:
    virtual ~RemoteBroadcasts() = default;

    // Whether remote access runs; while it does not, nothing needs to be built for it.
    [[nodiscard]] virtual bool isRunning() const = 0;
    // Each hands one change over without waiting.
    virtual void events(const SessionID &sessionID, const QList<AgentEvent> &events) = 0;
    virtual void approvalRequested(const ApprovalRequest &request) = 0;
    virtual void approvalResolved(const ApprovalResolved &resolution) = 0;
    virtual void sessionUpdated(const RemoteChatSummary &summary) = 0;
    virtual void dashboard(const DashboardSnapshot &snapshot) = 0;

protected:
    RemoteBroadcasts() = default;
    RemoteBroadcasts(const RemoteBroadcasts &) = delete;
    RemoteBroadcasts &operator=(const RemoteBroadcasts &) = delete;
};

// Remote access off: every change is dropped.
class NoRemoteBroadcasts final : public RemoteBroadcasts
{
public:
    [[nodiscard]] bool isRunning() const override { return false; }
    void events(const SessionID &, const QList<AgentEvent> &) override {}
    void approvalRequested(const ApprovalRequest &) override {}
    void approvalResolved(const ApprovalResolved &) override {}
    void sessionUpdated(const RemoteChatSummary &) override {}
    void dashboard(const DashboardSnapshot &) override {}
};

} // namespace kelvane
