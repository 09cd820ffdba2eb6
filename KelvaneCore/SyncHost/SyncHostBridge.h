#pragma once

// The one way the sync host and its connection handlers reach the central store, and what the
// store pushes toward connected phones. Neither side sees the other's type: the store implements
// SyncHostBridge, the host consumes it.

#include "Async/AsyncChannel.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Sync/Dashboard.h"
#include "Sync/WireMessages.h"
#include "Sync/WireModelCatalog.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>
#include <type_traits>
#include <variant>

namespace kelvane {

// One change of the store for the connected phones. events and approvalRequested reach only the
// connections that watch that chat; the others reach every connection.
struct HostBroadcast final
{
    struct Events
    {
        SessionID sessionID;
        QList<AgentEvent> events;
        friend bool operator==(const Events &, const Events &) = default;
    };
    struct SessionUpdated
    {
        WireSessionSummary summary;
        friend bool operator==(const SessionUpdated &, const SessionUpdated &) = default;
    };

    // In the protocol's order: events, approvalRequested, approvalResolved, sessionUpdated,
    // dashboard.
    using Payload = std::variant<Events, ApprovalRequest, ApprovalResolved, SessionUpdated, DashboardSnapshot>;

    Payload payload;

    HostBroadcast(Payload p)
        : payload(std::move(p))
    {
    }
    template<class T>
    requires std::is_constructible_v<Payload, T> HostBroadcast(T value)
        : payload(std::move(value))
    {
    }

    [[nodiscard]] static HostBroadcast events(SessionID sessionID, QList<AgentEvent> events)
    {
        return HostBroadcast(Events{std::move(sessionID), std::move(events)});
    }
    [[nodiscard]] static HostBroadcast approvalRequested(ApprovalRequest request)
    {
        return HostBroadcast(std::move(request));
    }
    [[nodiscard]] static HostBroadcast approvalResolved(ApprovalResolved resolution)
    {
        return HostBroadcast(std::move(resolution));
    }
    [[nodiscard]] static HostBroadcast sessionUpdated(WireSessionSummary summary)
    {
        return HostBroadcast(SessionUpdated{std::move(summary)});
    }
    [[nodiscard]] static HostBroadcast dashboard(DashboardSnapshot snapshot)
    {
        return HostBroadcast(std::move(snapshot));
    }

    template<class T>
    [[nodiscard]] const T *as() const
    {
        return std::get_if<T>(&payload);
    }
    friend bool operator==(const HostBroadcast &, const HostBroadcast &) = default;
};

// The store's broadcasts in the order it made them; unbounded, so the store never waits.
using HostBroadcastStream = AsyncChannel<HostBroadcast>::Receiver;

// Every requirement is a task the store runs on the main thread; a call may suspend. The failing
// ones report failure by throwing: a WireError reaches the phone unchanged, any other error as
// backpressure with its description. Arguments are taken by value, as they outlive the caller's
// frame across suspensions.
class SyncHostBridge
{
public:
    virtual ~SyncHostBridge() = default;

    // Host facts, read for every welcome. Never fail.
    [[nodiscard]] virtual QCoro::Task<HostInfo> hostInfo() = 0;
    [[nodiscard]] virtual QCoro::Task<WireCapabilities> capabilities() = 0;
    [[nodiscard]] virtual QCoro::Task<WireModelCatalog> modelCatalog() = 0;

    // Reads. Never fail; an absent snapshot means the store has no such chat.
    [[nodiscard]] virtual QCoro::Task<QList<WireSessionSummary>> sessionSummaries() = 0;
    [[nodiscard]] virtual QCoro::Task<std::optional<SessionSnapshot>> snapshot(SessionID sessionID,
                                                                               std::optional<quint64> sinceSeq) = 0;

    // deviceID is the paired phone that answered: the resolution is recorded as that device's.
    [[nodiscard]] virtual QCoro::Task<void> respondToApproval(ApprovalID approvalID, Decision decision,
                                                              QString deviceID) = 0;
    [[nodiscard]] virtual QCoro::Task<void> sendInput(SessionID sessionID, AgentInput input) = 0;
    [[nodiscard]] virtual QCoro::Task<void> interrupt(SessionID sessionID) = 0;

    // Never fails.
    [[nodiscard]] virtual QCoro::Task<DashboardSnapshot> dashboardSnapshot() = 0;

    [[nodiscard]] virtual QCoro::Task<void> startChat(StartChatRequest request) = 0;
    [[nodiscard]] virtual QCoro::Task<void> captureTodo(CaptureTodoRequest request) = 0;
    [[nodiscard]] virtual QCoro::Task<void> dispatchTodo(TodoID todoID, ProjectID projectID) = 0;
    [[nodiscard]] virtual QCoro::Task<void> remoteSetTodoStatus(TodoID todoID, TodoStatus status) = 0;
    [[nodiscard]] virtual QCoro::Task<void> remoteDeleteTodo(TodoID todoID) = 0;

    [[nodiscard]] virtual QCoro::Task<void> renameSession(SessionID sessionID, QString title) = 0;
    [[nodiscard]] virtual QCoro::Task<void> setFavorite(SessionID sessionID, bool favorite) = 0;
    [[nodiscard]] virtual QCoro::Task<void> setArchived(SessionID sessionID, bool archived) = 0;
    [[nodiscard]] virtual QCoro::Task<void> deleteSessionRemote(SessionID sessionID) = 0;
    [[nodiscard]] virtual QCoro::Task<void> integrate(SessionID sessionID, IntegrationMode mode) = 0;
    [[nodiscard]] virtual QCoro::Task<void> discard(SessionID sessionID) = 0;

    // An absent value clears the setting.
    [[nodiscard]] virtual QCoro::Task<void> setSessionModel(SessionID sessionID, std::optional<QString> model) = 0;
    [[nodiscard]] virtual QCoro::Task<void> setSessionEffort(SessionID sessionID, std::optional<QString> effort) = 0;
    [[nodiscard]] virtual QCoro::Task<void> setSessionAuto(SessionID sessionID, bool autoMode) = 0;
    [[nodiscard]] virtual QCoro::Task<void> setSessionAutoShip(SessionID sessionID, bool autoShip) = 0;
    [[nodiscard]] virtual QCoro::Task<void> setSessionShipBranch(SessionID sessionID,
                                                                 std::optional<QString> branch) = 0;

    // Called once by the host at each start; delivers the store's broadcasts from then on. A
    // later call replaces the earlier stream, whose consumer has ended by then.
    [[nodiscard]] virtual QCoro::Task<HostBroadcastStream> broadcasts() = 0;

protected:
    SyncHostBridge() = default;
    SyncHostBridge(const SyncHostBridge &) = delete;
    SyncHostBridge &operator=(const SyncHostBridge &) = delete;
};

} // namespace kelvane
