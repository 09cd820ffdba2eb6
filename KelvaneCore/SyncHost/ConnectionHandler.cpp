/*
 * Runs one phone's connection from its first handshake frame to its close. run() fixes the order:
 * handshake() yields the encrypted session, helloWelcome() checks the hello, stores the device
 * record and answers, the host registers the handler, and messageLoop() passes one request at a
 * time to dispatch(). The other way, deliver() takes the host's broadcasts, filters chat events by
 * this connection's subscriptions and spaces out chat summaries with a timer. Both ways end in
 * sendPlain(), which seals with the one session. close() can run while a step is suspended, so
 * m_closed is tested again after many waits.
 */
#include "SyncHost/ConnectionHandler.h"

#include "Approvals/ApprovalCoordinator.h"
#include "Async/BlockingPool.h"
#include "Base/KelvaneLog.h"
#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "SyncHost/SyncHost.h"
#include "SyncHost/SyncTransport.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <type_traits>

namespace kelvane {

namespace {

// Merges several lambdas into one callable for std::visit. The using declaration brings every call
// operator into one overload set; without it calls would be ambiguous between the bases.
template<class... F>
struct Overloaded : F...
{
    using F::operator()...;
};
template<class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whether two summaries of one chat differ in more than how far its history reaches: such a
// change is sent at once, whatever the coalescing.
bool differsBeyondProgress(const WireSessionSummary &before, const WireSessionSummary &after)
{
    // Copies the two progress fields across and compares the rest as a whole, so a field added to
    // the summary later counts as a real change without an edit here.
    WireSessionSummary moved = before;
    moved.lastSeq = after.lastSeq;
    moved.updatedAt = after.updatedAt;
    return !(moved == after);
}

// The bytes of a CBOR array head for that many items.
qsizetype arrayHeadSize(qsizetype count)
{
    // CBOR puts a count below 24 into the head byte itself and larger ones into 1, 2, 4 or 8 bytes
    // after it: 23 items need 1 byte, 24 need 2 and 300 need 3.
    return count < 24 ? 1 : count <= 0xff ? 2 : count <= 0xffff ? 3 : count <= 0xffffffffLL ? 5 : 9;
}

// A chat id as the host makes them is a 36-character UUID; some room for other forms, none for
// a peer's megabytes.
constexpr qsizetype kMaxSessionIDLength = 128;
// Chats one connection watches at once.
constexpr qsizetype kMaxSubscriptions = 512;

// A phone's message holds a few dozen items; a peer's frame cannot make the decoder hold more
// than this many.
constexpr quint64 kMaxClientItems = 65'536;
// Frames above this are decoded on the pool, so the window never waits on one.
constexpr qsizetype kDecodeOnPoolAbove = 64 * 1024;

// Throws when the bytes do not decode. helloWelcome() uses it directly, so a bad hello ends the
// connection, while messageLoop() uses the form below and goes on.
ClientMsg decodeClientMsg(const QByteArray &plain)
{
    return CBORDecoder(kMaxClientItems).decode<ClientMsg>(plain);
}

// The message, or absent when it does not decode.
std::optional<ClientMsg> tryDecodeClientMsg(const QByteArray &plain)
{
    // Turns every failure into an absent message, so the same function serves on the pool and in
    // place, and the loop has one case to answer.
    try {
        return decodeClientMsg(plain);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

ConnectionHandler::ConnectionHandler(std::shared_ptr<FrameChannel> connection, std::shared_ptr<SyncHostBridge> bridge,
                                     DeviceIdentity identity, std::shared_ptr<PairedDeviceStore> store,
                                     std::weak_ptr<SyncHost> host, ConnectionOptions options)
    : m_id(QUuid::createUuid())
    , m_connection(std::move(connection))
    , m_bridge(std::move(bridge))
    , m_identity(std::move(identity))
    , m_store(std::move(store))
    , m_host(std::move(host))
    , m_options(options)
{
    // Single shot: flushHeldSummaries() starts it again only while a summary is still held, so an
    // idle connection has no timer running.
    m_summaryTimer.setSingleShot(true);
    m_summaryTimer.callOnTimeout([this] { flushHeldSummaries(); });
}

ConnectionHandler::~ConnectionHandler() = default;

// ---- Life of the connection ----------------------------------------------------------------

QCoro::Task<void> ConnectionHandler::run()
{
    // Keeps the handler alive across every suspension below, even if the host drops its own
    // reference meanwhile.
    auto self = shared_from_this();
    try {
        auto handshaking = handshake();
        // Set only once the handshake has succeeded. The error path below uses it to tell whether
        // a sealed answer is possible.
        m_session = co_await handshaking;
        // Before the next frame is read: a request may come right behind the hello.
        m_connection->markHandshakeComplete();
        auto greeting = helloWelcome();
        co_await greeting;
    } catch (const WireError &error) {
        // Before the session exists nothing may be sent: the phone sees the connection end.
        if (m_session)
            sendError(error);
        // After the error was sent, because send() refuses once m_closed is set.
        close();
        co_return;
    } catch (...) {
        close();
        co_return;
    }
    // Nothing suspends between the welcome and here, so no broadcast slips in between.
    auto host = m_host.lock();
    // Registration is what makes broadcasts reach deliver(), so it comes after the welcome: the
    // phone gets no event ahead of it. A closed connection, a host that is gone or a refused
    // registration all end here.
    if (m_closed || !host || !host->registerHandler(self)) {
        close();
        co_return;
    }
    // The loop can run for as long as the phone stays connected; holding the strong reference in
    // this coroutine would keep the host alive that long.
    host.reset();
    auto serving = messageLoop();
    co_await serving;
    // Reached when the frames ended or another caller closed the handler; in the second case it
    // does nothing.
    close();
}

void ConnectionHandler::close()
{
    if (m_closed)
        return;
    // Set before the host and the channel are told, so a call back into close() from either
    // returns at once.
    m_closed = true;
    // Summaries still held are discarded, as nothing can be sent any more.
    m_summaryTimer.stop();
    m_summaries.clear();
    if (auto host = m_host.lock())
        host->unregisterHandler(*this);
    m_connection->close();
}

// Absent means the connection is over, whether it was closed here, the stream ended or reading
// failed. Callers need no other test for the end.
QCoro::Task<std::optional<QByteArray>> ConnectionHandler::nextFrame()
{
    if (m_closed)
        co_return std::nullopt;
    // The channel buffers every frame it received, so a hello right behind the last handshake
    // message is read in its turn.
    auto next = m_connection->frames().next();
    std::optional<QByteArray> frame;
    try {
        frame = co_await next;
    } catch (...) {
        co_return std::nullopt;
    }
    // Closed meanwhile (the host stopped, or revoked this device): frames still queued are not
    // served.
    if (m_closed)
        co_return std::nullopt;
    co_return frame;
}

// ---- Handshake, hello and welcome ------------------------------------------------------------

QCoro::Task<std::shared_ptr<SecureSession>> ConnectionHandler::handshake()
{
    // Reads the preamble, picks the responder for its mode, then lets the driver exchange messages
    // until it is complete. Throws on each refusal and returns a session only on success; nothing
    // is stored on disk yet.
    auto reading = nextFrame();
    const std::optional<QByteArray> first = co_await reading;
    if (!first)
        throw SyncTransportError::connectionClosed();
    // The preamble comes unsealed, as no session exists yet, so all it says is a claim until the
    // checks that follow.
    const HandshakePreamble preamble = CBORDecoder().decode<HandshakePreamble>(*first);
    if (preamble.protocolVersion != SyncProtocol::version)
        throw WireError(WireError::Code::protocolVersion, QStringLiteral("handshake protocol mismatch"));
    // An empty id, or one of the labels this machine records its own answers under, names no
    // device.
    if (preamble.deviceID.trimmed().isEmpty() || ApprovalCoordinator::isReservedDecider(preamble.deviceID))
        throw WireError(WireError::Code::unauthorized, QStringLiteral("reserved device id"));
    // Still only claimed. Reconnecting proves it by the key comparison at the end; pairing binds
    // it to the session's key when helloWelcome() stores the record.
    m_deviceID = preamble.deviceID;
    m_mode = preamble.mode;

    std::unique_ptr<HandshakeDriver> driver;
    if (m_mode == HandshakeMode::pair) {
        auto host = m_host.lock();
        std::optional<SecretBytes> secret = host ? host->activePairingSecret() : std::nullopt;
        if (!secret)
            throw WireError(WireError::Code::unauthorized, QStringLiteral("no pairing in progress"));
        // Copied before the secret is moved into the driver: helloWelcome() needs the same value
        // to consume the pairing code.
        m_pairingSecret = secret;
        driver = NoiseSession::makeResponder(m_identity, std::move(secret));
    } else {
        auto looking = m_store->device(m_deviceID);
        const std::optional<PairedDevice> record = co_await looking;
        if (!record)
            throw WireError(WireError::Code::unauthorized, QStringLiteral("unknown device"));
        // Scope and key as they stand now. helloWelcome() reads the record again, since it can
        // change while the handshake runs.
        m_grantedScope = record->scope;
        m_expectedKey = record->staticPublicKey;
        // No pairing secret when reconnecting; the phone is recognised by its stored static key
        // instead.
        driver = NoiseSession::makeResponder(m_identity, std::nullopt);
    }

    // The driver knows whose turn it is, so this loop fits either mode whatever number of messages
    // it takes. Whatever read() returns is not used.
    while (!driver->isComplete()) {
        if (driver->isMyTurnToWrite()) {
            m_connection->send(driver->write());
            continue;
        }
        auto next = nextFrame();
        const std::optional<QByteArray> message = co_await next;
        if (!message)
            throw SyncTransportError::connectionClosed();
        std::ignore = driver->read(*message);
    }
    std::shared_ptr<SecureSession> session = driver->session();
    // The handshake shows that the peer holds some static key; this shows it is the one stored for
    // the claimed device.
    if (m_mode == HandshakeMode::reconnect && session->remoteStaticKey() != m_expectedKey)
        throw WireError(WireError::Code::unauthorized, QStringLiteral("device key mismatch"));
    co_return session;
}

// Checks the hello, settles the device record and sends the welcome. The order matters: checks
// that can refuse come before the pairing code is used up, and the record is stored before the
// phone is told it is welcome.
QCoro::Task<void> ConnectionHandler::helloWelcome()
{
    auto reading = nextFrame();
    const std::optional<QByteArray> frame = co_await reading;
    if (!frame)
        throw SyncTransportError::connectionClosed();
    if (!m_session)
        throw WireError(WireError::Code::malformed, QStringLiteral("no session"));
    // A hello that cannot be opened or decoded throws, and run() closes the connection.
    const ClientMsg message = decodeClientMsg(m_session->openBytes(*frame));
    const Hello *hello = message.as<Hello>();
    if (!hello)
        throw WireError(WireError::Code::malformed, QStringLiteral("expected hello"));
    if (hello->protocolVersion != SyncProtocol::version)
        throw WireError(WireError::Code::protocolVersion, QStringLiteral("protocol mismatch"));
    // The record is kept under the preamble's id, which the handshake was run for.
    if (hello->deviceID != m_deviceID)
        throw WireError(WireError::Code::unauthorized, QStringLiteral("device id mismatch"));
    const Hello greeting = *hello;

    // The host facts first: from the record on, nothing waits on the store's thread, so the
    // secret, the record, the welcome and the registration follow each other without a gap.
    auto bridge = m_bridge;
    auto readingInfo = bridge->hostInfo();
    const HostInfo info = co_await readingInfo;
    auto readingCapabilities = bridge->capabilities();
    const WireCapabilities capabilities = co_await readingCapabilities;
    auto readingCatalog = bridge->modelCatalog();
    const WireModelCatalog catalog = co_await readingCatalog;
    // Three waits lie behind this point; a connection closed during them must not use up the code
    // or touch the store.
    if (m_closed)
        throw SyncTransportError::connectionClosed();

    const Timestamp now = Timestamp::now();
    auto looking = m_store->device(m_deviceID);
    // Read afresh in both modes: pairing looks for an earlier record under this id, reconnecting
    // for a revocation since the handshake.
    const std::optional<PairedDevice> record = co_await looking;
    if (m_closed)
        throw SyncTransportError::connectionClosed();
    PairedDevice stored;
    if (m_mode == HandshakeMode::pair) {
        // One id, one key: another phone cannot pair under a paired phone's name (the user
        // revokes the old one first). Checked before the code is taken, which stays for the
        // right phone.
        if (record && record->staticPublicKey != m_session->remoteStaticKey())
            throw WireError(WireError::Code::unauthorized, QStringLiteral("device id already paired"));
        // Checked and taken in one step: of two phones holding the same code, one pairs.
        auto host = m_host.lock();
        // Compares with the secret this handshake was run with, so a code replaced in the meantime
        // does not count. After this succeeds the code is spent, even if a later step fails.
        if (!host || !m_pairingSecret || !host->consumePairingSecret(*m_pairingSecret))
            throw WireError(WireError::Code::unauthorized, QStringLiteral("no pairing in progress"));
        if (record) {
            // Keeps the scope and pairing time of the first pairing; the hello's claim sets the
            // scope for a new record only.
            stored = *record; // the same phone pairing again
        } else {
            stored.deviceID = m_deviceID;
            stored.staticPublicKey = m_session->remoteStaticKey();
            stored.scope = greeting.scopeClaim;
            stored.pairedAt = now;
        }
    } else {
        // Revoked, or paired again with another key, while this connection was on its way.
        if (!record)
            throw WireError(WireError::Code::unauthorized, QStringLiteral("unknown device"));
        if (record->staticPublicKey != m_session->remoteStaticKey())
            throw WireError(WireError::Code::unauthorized, QStringLiteral("device key mismatch"));
        stored = *record;
    }
    // The label follows the phone at every connection, but a missing push token leaves the stored
    // one in place.
    stored.label = greeting.deviceLabel;
    if (greeting.pushToken)
        stored.pushToken = greeting.pushToken;
    stored.lastSeenAt = now;
    // Taken from the fresh record, replacing what handshake() noted; dispatch() compares every
    // request with it.
    m_grantedScope = stored.scope;
    auto storing = m_store->upsert(stored);
    co_await storing;
    // Closed while the record was being written: no welcome is sent and the host is not told of a
    // pairing.
    if (m_closed)
        throw SyncTransportError::connectionClosed();
    if (m_mode == HandshakeMode::pair) {
        // After the record is stored, so whoever hears of the pairing can already find the device.
        if (auto host = m_host.lock())
            host->devicePaired(m_deviceID);
    }

    m_connection->markEstablished();
    Welcome welcome;
    welcome.protocolVersion = SyncProtocol::version;
    welcome.grantedScope = m_grantedScope;
    welcome.host = info;
    welcome.capabilities = capabilities;
    welcome.modelCatalog = catalog;
    send(HostMsg(std::move(welcome)));
    m_welcomed = true;
}

// ---- Serving ---------------------------------------------------------------------------------

QCoro::Task<void> ConnectionHandler::messageLoop()
{
    // Strictly one request at a time: the next frame is not read until the current one is
    // answered, so a phone's requests take effect in the order it sent them. A slow request delays
    // those behind it, but not broadcasts, which come in through deliver().
    while (!m_closed) {
        auto reading = nextFrame();
        const std::optional<QByteArray> frame = co_await reading;
        if (!frame)
            co_return;
        // Opened here, in the order the frames were sealed; decoded on the pool when large.
        std::optional<ClientMsg> message;
        try {
            const QByteArray plain = m_session->openBytes(*frame);
            if (plain.size() > kDecodeOnPoolAbove) {
                // The bytes are captured by value, so the pool's work does not depend on this
                // handler. The loop waits for the result, which keeps large and small messages in
                // order.
                auto decoding = QtConcurrent::run(blockingPool(), [plain] { return tryDecodeClientMsg(plain); });
                message = co_await decoding;
                if (m_closed)
                    co_return;
            } else {
                message = tryDecodeClientMsg(plain);
            }
        } catch (...) {
        }
        // Covers both a frame that could not be opened and one that did not decode. The phone is
        // told and the loop continues with the next frame.
        if (!message) {
            sendError(WireError(WireError::Code::malformed, QStringLiteral("undecodable frame")));
            continue;
        }
        auto dispatching = dispatch(std::move(*message));
        co_await dispatching;
    }
}

std::optional<DeviceScope> ConnectionHandler::requiredScope(const ClientMsg &message)
{
    // Reading and watching need no scope; answering approvals and sending input need approve. The
    // generic lambda takes everything else, because a lambda with the exact type is preferred over
    // it, so a new message type needs control until it is listed here.
    return std::visit(Overloaded{
                          [](const Hello &) { return std::optional<DeviceScope>(); },
                          [](const Subscribe &) { return std::optional<DeviceScope>(); },
                          [](const ClientMsg::Unsubscribe &) { return std::optional<DeviceScope>(); },
                          [](const ClientMsg::ListSessions &) { return std::optional<DeviceScope>(); },
                          [](const ClientMsg::ListDashboard &) { return std::optional<DeviceScope>(); },
                          [](const ClientMsg::Ping &) { return std::optional<DeviceScope>(); },
                          [](const ClientMsg::ApprovalRespond &) { return std::optional(DeviceScope::approve); },
                          [](const ClientMsg::SendInput &) { return std::optional(DeviceScope::approve); },
                          [](const auto &) { return std::optional(DeviceScope::control); },
                      },
                      message.payload);
}

std::optional<SessionID> ConnectionHandler::sessionOf(const ClientMsg &message)
{
    // Picks up any payload with a sessionID member at compile time, so a new message type is
    // covered without an edit. Used to tell the phone which chat an error belongs to.
    return std::visit(
        [](const auto &payload) -> std::optional<SessionID> {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Subscribe>)
                return payload.sessionID;
            else if constexpr (requires { payload.sessionID; })
                return payload.sessionID;
            else
                return std::nullopt;
        },
        message.payload);
}

// full passes everything, statusOnly only the end of a run, and coalesced drops tool input deltas
// and partial reply or thinking text. Three partial chunks followed by the final one thus reach a
// coalesced phone as one event.
QList<AgentEvent> ConnectionHandler::filtered(const QList<AgentEvent> &events, Verbosity verbosity)
{
    if (verbosity == Verbosity::full)
        return events;
    QList<AgentEvent> kept;
    for (const AgentEvent &event : events) {
        using Case = AgentEvent::Kind::Case;
        const AgentEvent::Kind &kind = event.kind();
        bool keep = false;
        if (verbosity == Verbosity::statusOnly) {
            keep = kind.is(Case::runFinished);
        } else if (kind.is(Case::toolCallInputDelta)) {
            keep = false;
        } else if (kind.is(Case::assistantText) || kind.is(Case::thinking)) {
            const TextChunk *chunk = kind.as<TextChunk>();
            // An event without a text chunk is kept, since it cannot be told to be partial.
            keep = !chunk || !chunk->isPartial;
        } else {
            keep = true; // a partial user text too: it is the user's own words
        }
        if (keep)
            kept.append(event);
    }
    return kept;
}

// Checks the scope first, then either answers directly or builds an operation for guardedCall().
// Reading requests send their result from here; for the changing ones the phone hears from here
// only on failure.
QCoro::Task<void> ConnectionHandler::dispatch(ClientMsg message)
{
    auto self = shared_from_this();
    // A message that needs no scope passes whatever was granted. Checked before the bridge is
    // touched, so a refused request has no effect.
    if (const std::optional<DeviceScope> needed = requiredScope(message); needed && m_grantedScope < *needed) {
        const bool approvalLevel = *needed == DeviceScope::approve;
        sendError(WireError(WireError::Code::unauthorized,
                            approvalLevel ? QStringLiteral("scope too low") : QStringLiteral("control scope required"),
                            sessionOf(message)));
        co_return;
    }
    auto bridge = m_bridge;
    const std::optional<SessionID> sessionID = sessionOf(message);
    using Op = std::function<QCoro::Task<void>()>;
    Op operation;
    const auto &payload = message.payload;
    if (std::holds_alternative<Hello>(payload)) {
        co_return; // already welcomed
    } else if (const auto *m = std::get_if<Subscribe>(&payload)) {
        auto subscribing = subscribe(*m);
        co_await subscribing;
        co_return;
    } else if (const auto *m = std::get_if<ClientMsg::Unsubscribe>(&payload)) {
        // Both entries go together: text state left behind would be applied to the chat's events
        // after a later subscription.
        m_subscriptions.remove(m->sessionID);
        m_replyTexts.remove(m->sessionID);
        co_return;
    } else if (std::holds_alternative<ClientMsg::ListSessions>(payload)) {
        auto listing = bridge->sessionSummaries();
        QList<WireSessionSummary> sessions = co_await listing;
        // Larger than a frame: an answer the phone can show instead of none.
        if (!send(HostMsg(HostMsg::SessionList{std::move(sessions)})))
            sendError(WireError(WireError::Code::backpressure, QStringLiteral("too many chats to list")));
        co_return;
    } else if (std::holds_alternative<ClientMsg::ListDashboard>(payload)) {
        auto reading = bridge->dashboardSnapshot();
        DashboardSnapshot dashboard = co_await reading;
        if (!send(HostMsg(std::move(dashboard))))
            sendError(WireError(WireError::Code::backpressure, QStringLiteral("the dashboard is too large to send")));
        co_return;
    } else if (std::holds_alternative<ClientMsg::Ping>(payload)) {
        send(HostMsg(HostMsg::Pong{}));
        co_return;
    } else if (const auto *m = std::get_if<ClientMsg::ApprovalRespond>(&payload)) {
        // The operations capture the bridge and a copy of the message, not this handler or a
        // reference into the payload. The device id goes along so that the decision can be
        // attributed to this phone.
        operation = [bridge, m = *m, device = m_deviceID] {
            return bridge->respondToApproval(m.approvalID, m.decision, device);
        };
    } else if (const auto *m = std::get_if<ClientMsg::SendInput>(&payload)) {
        operation = [bridge, m = *m] { return bridge->sendInput(m.sessionID, m.input); };
    } else if (const auto *m = std::get_if<ClientMsg::Interrupt>(&payload)) {
        operation = [bridge, m = *m] { return bridge->interrupt(m.sessionID); };
    } else if (const auto *m = std::get_if<ClientMsg::StartChat>(&payload)) {
        operation = [bridge, m = *m] { return bridge->startChat(m.request); };
    } else if (const auto *m = std::get_if<ClientMsg::CaptureTodo>(&payload)) {
        operation = [bridge, m = *m] { return bridge->captureTodo(m.request); };
    } else if (const auto *m = std::get_if<ClientMsg::DispatchTodo>(&payload)) {
        operation = [bridge, m = *m] { return bridge->dispatchTodo(m.todoID, m.projectID); };
    } else if (const auto *m = std::get_if<ClientMsg::SetTodoStatus>(&payload)) {
        operation = [bridge, m = *m] { return bridge->remoteSetTodoStatus(m.todoID, m.status); };
    } else if (const auto *m = std::get_if<ClientMsg::DeleteTodo>(&payload)) {
        operation = [bridge, m = *m] { return bridge->remoteDeleteTodo(m.todoID); };
    } else if (const auto *m = std::get_if<ClientMsg::RenameSession>(&payload)) {
        operation = [bridge, m = *m] { return bridge->renameSession(m.sessionID, m.title); };
    } else if (const auto *m = std::get_if<ClientMsg::SetFavorite>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setFavorite(m.sessionID, m.flag); };
    } else if (const auto *m = std::get_if<ClientMsg::SetArchived>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setArchived(m.sessionID, m.flag); };
    } else if (const auto *m = std::get_if<ClientMsg::DeleteSession>(&payload)) {
        operation = [bridge, m = *m] { return bridge->deleteSessionRemote(m.sessionID); };
    } else if (const auto *m = std::get_if<ClientMsg::Integrate>(&payload)) {
        operation = [bridge, m = *m] { return bridge->integrate(m.sessionID, m.mode); };
    } else if (const auto *m = std::get_if<ClientMsg::Discard>(&payload)) {
        operation = [bridge, m = *m] { return bridge->discard(m.sessionID); };
    } else if (const auto *m = std::get_if<ClientMsg::SetSessionModel>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setSessionModel(m.sessionID, m.model); };
    } else if (const auto *m = std::get_if<ClientMsg::SetSessionEffort>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setSessionEffort(m.sessionID, m.effort); };
    } else if (const auto *m = std::get_if<ClientMsg::SetSessionAuto>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setSessionAuto(m.sessionID, m.flag); };
    } else if (const auto *m = std::get_if<ClientMsg::SetSessionAutoShip>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setSessionAutoShip(m.sessionID, m.flag); };
    } else if (const auto *m = std::get_if<ClientMsg::SetSessionShipBranch>(&payload)) {
        operation = [bridge, m = *m] { return bridge->setSessionShipBranch(m.sessionID, m.branch); };
    }
    // A message type with no branch above ends here without an answer.
    if (!operation)
        co_return;
    auto guarded = guardedCall(sessionID, std::move(operation));
    co_await guarded;
}

// Lets an operation fail without ending the connection. A WireError goes to the phone as it was
// thrown; any other exception is sent as backpressure with its description and the chat it
// concerned.
QCoro::Task<void> ConnectionHandler::guardedCall(std::optional<SessionID> sessionID,
                                                 std::function<QCoro::Task<void>()> operation)
{
    std::optional<WireError> failure;
    try {
        auto running = operation();
        co_await running;
    } catch (const WireError &error) {
        failure = error;
    } catch (...) {
        failure = WireError(WireError::Code::backpressure, describe(std::current_exception()), sessionID);
    }
    // Sent after the handlers rather than inside them, so both kinds of failure share one way out.
    if (failure)
        sendError(*failure);
}

// Refuses first, then registers the chat, reads its snapshot and sends it. An unknown chat leaves
// no subscription behind.
QCoro::Task<void> ConnectionHandler::subscribe(Subscribe request)
{
    // The id is left out of this answer, so an overlong one is not echoed back.
    if (request.sessionID.rawValue().isEmpty() || request.sessionID.rawValue().size() > kMaxSessionIDLength) {
        sendError(WireError(WireError::Code::unknownSession, QStringLiteral("no such session")));
        co_return;
    }
    // A chat already watched may change its verbosity even at the limit, because that adds no
    // entry: with 512 chats watched, one of them can be subscribed again and a 513th is refused.
    if (!m_subscriptions.contains(request.sessionID) && m_subscriptions.size() >= kMaxSubscriptions) {
        sendError(
            WireError(WireError::Code::backpressure, QStringLiteral("too many subscriptions"), request.sessionID));
        co_return;
    }
    // Kept before the snapshot is read, so that no event slips between the two; a chat's later
    // subscription replaces its earlier one. Dropped again when the store does not know it.
    m_subscriptions.insert(request.sessionID, request.verbosity);
    auto bridge = m_bridge;
    auto reading = bridge->snapshot(request.sessionID, request.sinceSeq);
    const std::optional<SessionSnapshot> snapshot = co_await reading;
    if (!snapshot) {
        m_subscriptions.remove(request.sessionID);
        sendError(WireError(WireError::Code::unknownSession, QStringLiteral("no such session"), request.sessionID));
        co_return;
    }
    // The snapshot starts the phone's copy of the chat afresh.
    m_replyTexts.remove(request.sessionID);
    SessionSnapshot joinedSnapshot = *snapshot;
    // Run through the fresh joiner, so that the live events after the snapshot continue from the
    // same text state.
    joinedSnapshot.recentEvents = joined(request.sessionID, std::move(joinedSnapshot.recentEvents));
    sendSnapshot(joinedSnapshot);
}

// ---- Delivery --------------------------------------------------------------------------------

void ConnectionHandler::deliver(const HostBroadcast &broadcast)
{
    // Broadcasts may still arrive around the close; without a session there is nothing to seal
    // them with.
    if (!m_session || m_closed)
        return;
    // Events and approval requests go to phones that watch the chat. Resolutions, summaries and
    // dashboards go out whatever is subscribed, summaries after coalescing.
    std::visit(Overloaded{
                   [&](const HostBroadcast::Events &b) {
                       const auto watched = m_subscriptions.constFind(b.sessionID);
                       if (watched == m_subscriptions.cend())
                           return;
                       // Filtered before joining, so the joiner sees just the events this phone is
                       // meant to get. A batch with nothing left is not sent.
                       const QList<AgentEvent> kept = joined(b.sessionID, filtered(b.events, *watched));
                       if (!kept.isEmpty())
                           sendEvents(b.sessionID, kept);
                   },
                   [&](const ApprovalRequest &request) {
                       if (m_subscriptions.contains(request.sessionID))
                           send(HostMsg(request));
                   },
                   [&](const ApprovalResolved &resolution) { send(HostMsg(resolution)); },
                   [&](const HostBroadcast::SessionUpdated &b) { summaryUpdated(b.summary); },
                   [&](const DashboardSnapshot &dashboard) { send(HostMsg(dashboard)); },
               },
               broadcast.payload);
}

// How long a progress-only summary may be held. Zero for full means it is sent at once; statusOnly
// is treated like a chat nobody watches.
std::chrono::milliseconds ConnectionHandler::summaryInterval(const SessionID &sessionID) const
{
    const auto watched = m_subscriptions.constFind(sessionID);
    if (watched == m_subscriptions.cend())
        return m_options.quietSummaryInterval;
    switch (*watched) {
    case Verbosity::full:
        return std::chrono::milliseconds(0);
    case Verbosity::coalesced:
        return m_options.coalescedSummaryInterval;
    case Verbosity::statusOnly:
        break;
    }
    return m_options.quietSummaryInterval;
}

// Sends at once or keeps the newest summary for later. With an interval of 2000 ms and a send at
// 0, an update at 500 is held with 1500 to wait, one at 900 replaces it, and the timer then sends
// the one from 900 alone.
void ConnectionHandler::summaryUpdated(const WireSessionSummary &summary)
{
    const std::chrono::milliseconds interval = summaryInterval(summary.sessionID);
    HeldSummary &state = m_summaries[summary.sessionID];
    const auto now = std::chrono::steady_clock::now();
    // Due when nothing was sent for this chat yet, when there is no interval or it has passed, or
    // when more than progress changed, such as a field the chat list shows.
    const bool due = !state.lastSent || interval.count() <= 0 || now - state.lastSentAt >= interval
                     || differsBeyondProgress(*state.lastSent, summary);
    if (due) {
        // Dropped because the new summary is later; left in place, the older state would be sent
        // after it.
        state.held.reset();
        state.lastSent = summary;
        state.lastSentAt = now;
        send(HostMsg(HostMsg::SessionUpdated{summary}));
        return;
    }
    state.held = summary;
    // Rounded up, so the timer is not asked to fire before the interval is over: 1.2 ms left
    // becomes 2.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(state.lastSentAt + interval - now);
    // One timer serves all chats, so it is only ever moved earlier here. Chats due later are
    // picked up when flushHeldSummaries() computes the next wait.
    if (!m_summaryTimer.isActive() || m_summaryTimer.remainingTimeAsDuration() > wait)
        m_summaryTimer.start(std::max(wait, std::chrono::milliseconds(1)));
}

// Sends each held summary that is due and restarts the timer for the earliest of the rest. The
// interval is looked up again, since the chat's subscription may have changed while its summary
// was held.
void ConnectionHandler::flushHeldSummaries()
{
    if (m_closed)
        return;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> nextWait;
    for (auto it = m_summaries.begin(); it != m_summaries.end(); ++it) {
        HeldSummary &state = it.value();
        if (!state.held)
            continue;
        const std::chrono::milliseconds interval = summaryInterval(it.key());
        // Checked against the clock, not assumed from the timer: it may fire early, or for another
        // chat.
        if (now - state.lastSentAt >= interval) {
            // What was just sent becomes the base for the next comparison in summaryUpdated().
            state.lastSent = std::move(state.held);
            state.held.reset();
            state.lastSentAt = now;
            send(HostMsg(HostMsg::SessionUpdated{*state.lastSent}));
        } else {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(state.lastSentAt + interval - now);
            nextWait = nextWait ? std::min(*nextWait, wait) : wait;
        }
    }
    if (nextWait)
        m_summaryTimer.start(std::max(*nextWait, std::chrono::milliseconds(1)));
}

// ---- Sending ---------------------------------------------------------------------------------

std::optional<QByteArray> ConnectionHandler::fitting(const HostMsg &message) const
{
    // Returns the encoded message when it fits a frame together with the seal's tag, and absent
    // when it is too large or cannot be encoded. It sends and logs nothing, so callers can try a
    // whole message first and split it if need be.
    try {
        QByteArray plain = CBOREncoder().encode(message);
        // The phone cancels the connection on a larger frame.
        if (plain.size() + CipherState::kTagSize > m_options.maxFrameSize)
            return std::nullopt;
        return plain;
    } catch (...) {
        return std::nullopt;
    }
}

// For bytes that already passed fitting(), which spares a second encoding. Returns false instead
// of throwing, so deliver() and the timer need no handlers of their own.
bool ConnectionHandler::sendPlain(const QByteArray &plain)
{
    if (!m_session || m_closed)
        return false;
    try {
        m_connection->send(m_session->sealBytes(plain));
        return true;
    } catch (...) {
        return false;
    }
}

// False when there is no session, the handler is closed, the message does not fit or sealing
// fails. Callers with a smaller answer to offer, such as the chat list, rely on that result.
bool ConnectionHandler::send(const HostMsg &message)
{
    if (!m_session || m_closed)
        return false;
    const std::optional<QByteArray> plain = fitting(message);
    if (!plain) {
        qCWarning(lcKelvane) << "remote: dropped a" << message.tag() << "message larger than a frame";
        return false;
    }
    return sendPlain(*plain);
}

void ConnectionHandler::sendError(WireError error)
{
    send(HostMsg(std::move(error)));
}

void ConnectionHandler::sendEvents(const SessionID &sessionID, const QList<AgentEvent> &events)
{
    if (m_closed)
        return;
    if (const auto plain = fitting(HostMsg(EventBatch{sessionID, events}))) {
        sendPlain(*plain);
        return;
    }
    // Too large for one frame: batches that fit, in order; an event that alone does not fit
    // cannot reach the phone and is left out. The empty batch's encoding holds a one-byte
    // array head; a batch of n events needs arrayHeadSize(n) instead.
    const qsizetype budget = m_options.maxFrameSize - CipherState::kTagSize
                             - (CBOREncoder().encode(HostMsg(EventBatch{sessionID, {}})).size() - 1);
    // Worked example with a budget of 100 and events of 40, 50 and 30 bytes: 1+40 and 1+90 fit,
    // 1+120 does not, so the first two go out as one batch and the third starts the next.
    const auto fits = [&](qsizetype count, qsizetype bytes) { return arrayHeadSize(count) + bytes <= budget; };
    QList<AgentEvent> batch;
    qsizetype used = 0;
    for (const AgentEvent &event : events) {
        const qsizetype size = CBOREncoder().encode(event).size();
        // Tested alone first; otherwise such an event would flush the batch before it and then
        // make a batch that can never be sent.
        if (!fits(1, size)) {
            qCWarning(lcKelvane) << "remote: dropped an event of" << size << "bytes, larger than a frame";
            continue;
        }
        if (!fits(batch.size() + 1, used + size)) {
            // std::exchange leaves the batch empty for the event at hand, and used is reset with
            // it to stay the sum of the batch's sizes.
            send(HostMsg(EventBatch{sessionID, std::exchange(batch, {})}));
            used = 0;
        }
        batch.append(event);
        used += size;
    }
    // The last batch is never sent inside the loop, which sends only when the next event does not
    // fit.
    if (!batch.isEmpty())
        send(HostMsg(EventBatch{sessionID, batch}));
}

// Passes the events in order through the chat's joiner, made on first use and kept between calls.
// subscribe() removes it to start afresh, so each event should go through here once.
QList<AgentEvent> ConnectionHandler::joined(const SessionID &sessionID, QList<AgentEvent> events)
{
    MessageTextJoiner &joiner = m_replyTexts[sessionID];
    for (AgentEvent &event : events)
        event = joiner.joined(event);
    return events;
}

// Expects events that already went through joined(); the remainder handed to sendEvents() must not
// be joined again.
void ConnectionHandler::sendSnapshot(const SessionSnapshot &snapshot)
{
    if (m_closed)
        return;
    if (const auto plain = fitting(HostMsg(snapshot))) {
        sendPlain(*plain);
        return;
    }
    // Too large for one frame: the snapshot with the oldest events that fit, then the others
    // as event batches right behind it, so the phone ends up with the same history.
    SessionSnapshot head = snapshot;
    head.recentEvents.clear();
    // The room left for the event array, its head included: the one byte taken off is the head of
    // the empty array, which arrayHeadSize() counts anew below.
    const qsizetype budget =
        m_options.maxFrameSize - CipherState::kTagSize - (CBOREncoder().encode(HostMsg(head)).size() - 1);
    qsizetype used = 0;
    qsizetype taken = 0;
    for (; taken < snapshot.recentEvents.size(); ++taken) {
        const qsizetype size = CBOREncoder().encode(snapshot.recentEvents[taken]).size();
        // Stops at the first event that does not fit, even if a smaller one follows, because
        // history must stay in order. With a budget of 100 and events of 60, 30 and 20 bytes, two
        // are taken (1+90) and the third follows as a batch.
        if (arrayHeadSize(taken + 1) + used + size > budget)
            break;
        head.recentEvents.append(snapshot.recentEvents[taken]);
        used += size;
    }
    // Below 1 there is no room even for an empty array. Without the head the phone has no copy of
    // the chat to add to, so the remaining events are not sent either.
    if (budget < 1 || !send(HostMsg(head)))
        return;
    if (taken < snapshot.recentEvents.size())
        sendEvents(snapshot.summary.sessionID, snapshot.recentEvents.mid(taken));
}

} // namespace kelvane
