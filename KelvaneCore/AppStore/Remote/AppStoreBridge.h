#pragma once

#include "Session/SessionController.h"
#include "SyncHost/RemoteBroadcasts.h"
#include "SyncHost/SyncHostBridge.h"
#include "Transport/WireFraming.h"

#include <QtCore/QPointer>

#include <memory>

namespace kelvane {

class AppStore;

// The store's pushes toward phones. A running host drains them from the stream it opened; the
// sink the store was given (a test's recorder) sees them as well. While neither listens nothing
// is built for them: the store asks isRunning() first.
class SyncBroadcastFeed final : public RemoteBroadcasts
{
public:
    explicit SyncBroadcastFeed(std::shared_ptr<RemoteBroadcasts> also);

    // A new stream for a starting host; an earlier one is left to its ended consumer.
    [[nodiscard]] HostBroadcastStream open();
    // Remote access stopped: the stream ends and later pushes reach no host.
    void close();
    [[nodiscard]] bool hostListening() const;

    [[nodiscard]] bool isRunning() const override;
    void events(const SessionID &sessionID, const QList<AgentEvent> &events) override;
    void approvalRequested(const ApprovalRequest &request) override;
    void approvalResolved(const ApprovalResolved &resolution) override;
    void sessionUpdated(const RemoteChatSummary &summary) override;
    void dashboard(const DashboardSnapshot &snapshot) override;

private:
    void push(HostBroadcast broadcast) const;

    std::shared_ptr<RemoteBroadcasts> m_also;
    AsyncChannel<HostBroadcast>::Sender m_sender;
    bool m_open = false;
};

// What a paired phone reaches of the store. Every operation runs on the main thread; one that
// fails throws a WireError, or lets a controller's or backend's error through. Failures a phone's
// request causes on this machine show in the banner and are reported to the phone as well.
class AppStoreBridge final : public SyncHostBridge
{
public:
    // A snapshot's events are cut to fit one frame with room to spare for the envelope.
    static constexpr qsizetype kDefaultSnapshotBudget = WireFraming::maxFrameSize - 64 * 1024;
    static constexpr qsizetype kSnapshotEventLimit = 200;

    explicit AppStoreBridge(AppStore &store);

    // The encoded size a snapshot may take; smaller in tests.
    void setSnapshotBudget(qsizetype bytes) { m_snapshotBudget = bytes; }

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

    // The events a snapshot carries: without sinceSeq the newest that fit, at most
    // kSnapshotEventLimit; with it the oldest newer ones that fit, so that the phone resumes
    // from the last one it got. `fixedBytes` is what the rest of the snapshot takes.
    [[nodiscard]] static QList<AgentEvent> snapshotEvents(const QList<AgentEvent> &history,
                                                          std::optional<quint64> sinceSeq, qsizetype budget,
                                                          qsizetype fixedBytes);

private:
    [[nodiscard]] AppStore &store() const; // throws WireError backpressure once the store is gone
    QCoro::Task<void> pushDashboard();
    using Change = std::function<QCoro::Task<void>(SessionController &)>;
    QCoro::Task<void> mutateForRemote(SessionID sessionID, Change change);
    QCoro::Task<void> deleteForRemote(SessionID sessionID);

    QPointer<AppStore> m_store;
    qsizetype m_snapshotBudget = kDefaultSnapshotBudget;
};

} // namespace kelvane
