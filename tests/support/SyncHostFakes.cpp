/*
 * Test doubles for the sync host, and a phone end to drive it over loopback TCP. Most bridge
 * operations pass through enter(), which logs the call as one line of text, waits while the test
 * holds it and runs a scripted failure; the operation then answers from a field the test has
 * filled. On the other end, connectLoopback() gives a channel to a local port, over which a
 * PhoneSession runs a SyncClient. The session moves the client's events into one growing list,
 * which the waiting methods search by event name.
 */
#include "SyncHostFakes.h"

#include "SyncHost/LANTransport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtTest/QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::test {

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// An absent value and an empty one stay apart in the log: setSessionModel on s1 without a model
// logs "setSessionModel s1 (none)", with an empty model "setSessionModel s1 " and its trailing
// space.
QString optional(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("(none)");
}

} // namespace

RecordingSyncBridge::RecordingSyncBridge() = default;

// The order matters to tests. The call is logged before the wait, so a test can see that a held
// call has arrived; the failure is looked up after it, so one set during the hold still takes
// effect. An exception from the failure passes through the caller's co_await, and the caller then
// returns no result. The strings are taken by value because the coroutine uses them after it may
// have suspended its caller.
QCoro::Task<void> RecordingSyncBridge::enter(QString operation, QString arguments)
{
    // Without arguments the line is the bare name, with no trailing space: "dashboardSnapshot",
    // but "interrupt s1".
    calls.append(arguments.isEmpty() ? operation : operation + QLatin1Char(' ') + arguments);
    if (hold) {
        auto waiting = hold->wait();
        co_await waiting;
    }
    if (auto failure = failures.value(operation))
        failure();
}

QCoro::Task<HostInfo> RecordingSyncBridge::hostInfo()
{
    // Not recorded, as every welcome reads it; counted, and held like the operations.
    ++hostInfoCalls;
    // This does not go through enter(), so a failure scripted for hostInfo has no effect. The
    // counter has already risen when the wait begins.
    if (hold) {
        auto waiting = hold->wait();
        co_await waiting;
    }
    co_return info;
}

// Neither logged, held nor failed: it answers at once, even while other operations are held.
QCoro::Task<WireCapabilities> RecordingSyncBridge::capabilities()
{
    co_return capabilities_;
}

QCoro::Task<WireModelCatalog> RecordingSyncBridge::modelCatalog()
{
    co_return catalog;
}

QCoro::Task<QList<WireSessionSummary>> RecordingSyncBridge::sessionSummaries()
{
    auto entering = enter(QStringLiteral("sessionSummaries"), {});
    co_await entering;
    // Read after the wait, so summaries changed while the call is held are the ones returned.
    co_return summaries;
}

// sinceSeq is only logged, as in "snapshot s1 5"; the answer is the whole snapshot stored for the
// session, whatever the number. A session without one gives nullopt, not an error.
QCoro::Task<std::optional<SessionSnapshot>> RecordingSyncBridge::snapshot(SessionID sessionID,
                                                                          std::optional<quint64> sinceSeq)
{
    auto entering =
        enter(QStringLiteral("snapshot"), sessionID.rawValue() + QLatin1Char(' ')
                                              + (sinceSeq ? QString::number(*sinceSeq) : QStringLiteral("(none)")));
    co_await entering;
    const auto found = snapshots.constFind(sessionID);
    if (found == snapshots.cend())
        co_return std::nullopt;
    co_return *found;
}

// The decision is left unnamed and out of the log, which shows the approval and the deciding
// device only.
QCoro::Task<void> RecordingSyncBridge::respondToApproval(ApprovalID approvalID, Decision, QString deviceID)
{
    auto entering =
        enter(QStringLiteral("respondToApproval"), approvalID.rawValue() + QStringLiteral(" decidedBy ") + deviceID);
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::sendInput(SessionID sessionID, AgentInput input)
{
    auto entering =
        enter(QStringLiteral("sendInput"), sessionID.rawValue() + QLatin1Char(' ') + optional(input.plainText()));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::interrupt(SessionID sessionID)
{
    auto entering = enter(QStringLiteral("interrupt"), sessionID.rawValue());
    co_await entering;
}

QCoro::Task<DashboardSnapshot> RecordingSyncBridge::dashboardSnapshot()
{
    auto entering = enter(QStringLiteral("dashboardSnapshot"), {});
    co_await entering;
    co_return dashboard;
}

QCoro::Task<void> RecordingSyncBridge::startChat(StartChatRequest request)
{
    auto entering =
        enter(QStringLiteral("startChat"), request.projectID.rawValue() + QLatin1Char(' ') + request.message);
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::captureTodo(CaptureTodoRequest request)
{
    auto entering = enter(QStringLiteral("captureTodo"), request.text);
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::dispatchTodo(TodoID todoID, ProjectID projectID)
{
    auto entering = enter(QStringLiteral("dispatchTodo"), todoID.rawValue() + QLatin1Char(' ') + projectID.rawValue());
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::remoteSetTodoStatus(TodoID todoID, TodoStatus status)
{
    auto entering =
        enter(QStringLiteral("remoteSetTodoStatus"), todoID.rawValue() + QLatin1Char(' ') + toRawValue(status));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::remoteDeleteTodo(TodoID todoID)
{
    auto entering = enter(QStringLiteral("remoteDeleteTodo"), todoID.rawValue());
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::renameSession(SessionID sessionID, QString title)
{
    auto entering = enter(QStringLiteral("renameSession"), sessionID.rawValue() + QLatin1Char(' ') + title);
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setFavorite(SessionID sessionID, bool favorite)
{
    auto entering = enter(QStringLiteral("setFavorite"), sessionID.rawValue() + QLatin1Char(' ') + flag(favorite));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setArchived(SessionID sessionID, bool archived)
{
    auto entering = enter(QStringLiteral("setArchived"), sessionID.rawValue() + QLatin1Char(' ') + flag(archived));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::deleteSessionRemote(SessionID sessionID)
{
    auto entering = enter(QStringLiteral("deleteSessionRemote"), sessionID.rawValue());
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::integrate(SessionID sessionID, IntegrationMode mode)
{
    auto entering = enter(QStringLiteral("integrate"), sessionID.rawValue() + QLatin1Char(' ') + toRawValue(mode));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::discard(SessionID sessionID)
{
    auto entering = enter(QStringLiteral("discard"), sessionID.rawValue());
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setSessionModel(SessionID sessionID, std::optional<QString> model)
{
    auto entering = enter(QStringLiteral("setSessionModel"), sessionID.rawValue() + QLatin1Char(' ') + optional(model));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setSessionEffort(SessionID sessionID, std::optional<QString> effort)
{
    auto entering =
        enter(QStringLiteral("setSessionEffort"), sessionID.rawValue() + QLatin1Char(' ') + optional(effort));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setSessionAuto(SessionID sessionID, bool autoMode)
{
    auto entering = enter(QStringLiteral("setSessionAuto"), sessionID.rawValue() + QLatin1Char(' ') + flag(autoMode));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setSessionAutoShip(SessionID sessionID, bool autoShip)
{
    auto entering =
        enter(QStringLiteral("setSessionAutoShip"), sessionID.rawValue() + QLatin1Char(' ') + flag(autoShip));
    co_await entering;
}

QCoro::Task<void> RecordingSyncBridge::setSessionShipBranch(SessionID sessionID, std::optional<QString> branch)
{
    auto entering =
        enter(QStringLiteral("setSessionShipBranch"), sessionID.rawValue() + QLatin1Char(' ') + optional(branch));
    co_await entering;
}

// A new channel for each call, and its sender replaces the one kept before: what is sent through
// m_broadcasts afterwards reaches only the latest caller's stream. Calls are counted, not logged.
QCoro::Task<HostBroadcastStream> RecordingSyncBridge::broadcasts()
{
    ++broadcastsCalls;
    auto [sender, receiver] = AsyncChannel<HostBroadcast>::create();
    m_broadcasts = std::move(sender);
    co_return std::move(receiver);
}

// ---- Loopback phone --------------------------------------------------------------------------

std::shared_ptr<FrameChannel> connectLoopback(quint16 port)
{
    // Null is returned when the socket cannot be made or connected, so callers must check before
    // using the channel.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connection from the listener's backlog, so this can succeed
    // before the host has accepted it. On failure the descriptor still belongs to this function
    // and must be closed here.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The phone's end: the host's frames may be as large as any frame.
    LANLimits limits;
    limits.inboundFrameSize = limits.maxFrameSize;
    return std::make_shared<LANChannel>(fd, limits);
}

PhoneSession::PhoneSession(std::shared_ptr<FrameChannel> channel_, const DeviceIdentity &identity,
                           QByteArray hostStaticKey, SyncClient::Mode mode, QString deviceID, DeviceScope claim,
                           QString label)
    : channel(std::move(channel_))
{
    // Uses the member channel: the parameter channel_ was moved from in the initialiser list and
    // is null by now.
    client = SyncClient::create(channel, identity, std::move(hostStaticKey), std::move(mode), std::move(deviceID),
                                std::move(label), claim);
    m_stream = client->start();
}

// Takes what is already queued and returns without waiting. Events go to the end of the list, so
// indexes handed out earlier stay valid.
void PhoneSession::drain()
{
    while (auto event = m_stream.tryNext())
        events.append(std::move(*event));
}

// Returns the index in events of the first event with that name, or -1 once the stream has closed
// or the time is up. The search starts at the beginning of the list, so an event collected earlier
// counts, and a second wait for the same name returns the same index at once. Even a zero limit
// gets one drain and one search.
int PhoneSession::waitFor(const QString &name, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    // Kept across rounds so that no event is compared twice: after three misses the next round
    // starts at index 3.
    qsizetype from = 0;
    for (;;) {
        drain();
        for (; from < events.size(); ++from) {
            if (events[from].name() == name)
                return int(from);
        }
        // Checked after the search, so that events arriving together with the close, and the close
        // itself, can still be found.
        const bool closed = !events.isEmpty() && events.last().is<SyncClient::Event::Closed>();
        if (closed || deadline.hasExpired())
            return -1;
        // Runs the event loop between polls, so work that depends on this thread can go on; a
        // plain sleep would stall it.
        QTest::qWait(5);
    }
}

bool PhoneSession::waitClosed(std::chrono::milliseconds limit)
{
    // Index 0 is a match too, hence the comparison with zero.
    return waitFor(QStringLiteral("closed"), limit) >= 0;
}

// Lists only what has been collected so far; it does not drain the stream first.
QStringList PhoneSession::names() const
{
    QStringList out;
    for (const auto &event : events)
        out.append(event.name());
    return out;
}

} // namespace kelvane::test
