#pragma once

// Doubles for the remote-access host: a store bridge that records every call and answers from
// fields the test sets, and a phone on real loopback TCP running the sync client.

#include "Async/AsyncChannel.h"
#include "Async/AsyncLatch.h"
#include "Sync/SyncClient.h"
#include "SyncHost/SyncHostBridge.h"
#include "SyncHost/SyncTransport.h"
#include "Transport/FrameChannel.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane::test {

// Each call is recorded as one line, "operation argument…" (say "sendInput S1" or
// "respondToApproval A1 decidedBy phone-1"), before it answers. failures holds what an
// operation throws by name; hold, when set, keeps every operation waiting until it is set.
class RecordingSyncBridge final : public SyncHostBridge
{
public:
    RecordingSyncBridge();

    QStringList calls;
    HostInfo info{QStringLiteral("Test Mac"), QStringLiteral("Test Mac")};
    WireCapabilities capabilities_{true,
                                   {AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern}};
    WireModelCatalog catalog = WireModelCatalog::empty();
    QList<WireSessionSummary> summaries;
    QHash<SessionID, SessionSnapshot> snapshots;
    DashboardSnapshot dashboard;
    QHash<QString, std::function<void()>> failures;
    std::optional<AsyncLatch<bool>> hold;
    int broadcastsCalls = 0;
    int hostInfoCalls = 0;

    // Hands a change to the host's broadcast loop; false when no host listens.
    bool push(HostBroadcast broadcast) { return m_broadcasts.send(std::move(broadcast)); }
    // Changes pushed and not yet taken by the host.
    [[nodiscard]] qsizetype broadcastsWaiting() const { return m_broadcasts.buffered(); }
    [[nodiscard]] bool hostListens() const { return !m_broadcasts.isTerminated(); }

    QCoro::Task<HostInfo> hostInfo() override;
    QCoro::Task<WireCapabilities> capabilities() override;
    QCoro::Task<WireModelCatalog> modelCatalog() override;
    QCoro::Task<QList<WireSessionSummary>> sessionSummaries() override;
    QCoro::Task<std::optional<SessionSnapshot>> snapshot(SessionID sessionID, std::optional<quint64> sinceSeq) override;
    QCoro::Task<void> respondToApproval(ApprovalID approvalID, Decision decision, QString deviceID) override;
    QCoro::Task<void> sendInput(SessionID sessionID, AgentInput input) override;
    QCoro::Task<void> interrupt(SessionID sessionID) override;
    QCoro::Task<DashboardSnapshot> dashboardSnapshot() override;
    QCoro::Task<void> startChat(StartChatRequest request) override;
    QCoro::Task<void> captureTodo(CaptureTodoRequest request) override;
    QCoro::Task<void> dispatchTodo(TodoID todoID, ProjectID projectID) override;
    QCoro::Task<void> remoteSetTodoStatus(TodoID todoID, TodoStatus status) override;
    QCoro::Task<void> remoteDeleteTodo(TodoID todoID) override;
    QCoro::Task<void> renameSession(SessionID sessionID, QString title) override;
    QCoro::Task<void> setFavorite(SessionID sessionID, bool favorite) override;
    QCoro::Task<void> setArchived(SessionID sessionID, bool archived) override;
    QCoro::Task<void> deleteSessionRemote(SessionID sessionID) override;
    QCoro::Task<void> integrate(SessionID sessionID, IntegrationMode mode) override;
    QCoro::Task<void> discard(SessionID sessionID) override;
    QCoro::Task<void> setSessionModel(SessionID sessionID, std::optional<QString> model) override;
    QCoro::Task<void> setSessionEffort(SessionID sessionID, std::optional<QString> effort) override;
    QCoro::Task<void> setSessionAuto(SessionID sessionID, bool autoMode) override;
    QCoro::Task<void> setSessionAutoShip(SessionID sessionID, bool autoShip) override;
    QCoro::Task<void> setSessionShipBranch(SessionID sessionID, std::optional<QString> branch) override;
    QCoro::Task<HostBroadcastStream> broadcasts() override;

private:
    // Records the line, waits for hold, throws the operation's failure.
    QCoro::Task<void> enter(QString operation, QString arguments);

    AsyncChannel<HostBroadcast>::Sender m_broadcasts;
};

// A listener the test hands channels to, such as one end of a MemoryFrameChannel pair.
class MemoryListener final : public SyncListener
{
public:
    Channels start() override
    {
        ++starts;
        if (failure)
            throw *failure;
        auto [sender, receiver] = AsyncChannel<std::shared_ptr<FrameChannel>>::create();
        m_sender = std::move(sender);
        return std::move(receiver);
    }
    void stop() override
    {
        ++stops;
        m_sender.finish();
    }
    bool offer(std::shared_ptr<FrameChannel> channel) { return m_sender.send(std::move(channel)); }

    int starts = 0;
    int stops = 0;
    std::optional<SyncTransportError> failure;

private:
    AsyncChannel<std::shared_ptr<FrameChannel>>::Sender m_sender;
};

// A connected socket to 127.0.0.1:port as a frame channel, like the phone's; null when the
// connection is refused.
[[nodiscard]] std::shared_ptr<FrameChannel> connectLoopback(quint16 port);

// One phone: a sync client over a channel, with every event it published collected.
class PhoneSession final
{
public:
    PhoneSession(std::shared_ptr<FrameChannel> channel, const DeviceIdentity &identity, QByteArray hostStaticKey,
                 SyncClient::Mode mode, QString deviceID, DeviceScope claim,
                 QString label = QStringLiteral("Test phone"));

    // Waits until an event of that name arrived (or the connection closed); its index, or -1.
    int waitFor(const QString &name, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until closed was published; false when the time ran out.
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The names of the events so far, in order.
    [[nodiscard]] QStringList names() const;

    std::shared_ptr<SyncClient> client;
    std::shared_ptr<FrameChannel> channel;
    QList<SyncClient::Event> events;

private:
    void drain();
    SyncClient::Events m_stream;
};

} // namespace kelvane::test
