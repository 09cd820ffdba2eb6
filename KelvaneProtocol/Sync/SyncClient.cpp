/*
 * Drives one connection as a single coroutine: start() launches run(), which passes through
 * handshake(), helloWelcome() and messageLoop() in that order. The stages take their input from
 * nextFrame(), and events leave through publish() on the stream that start() returned. The shared
 * state is m_session, null until the handshake has returned; send() and hostKey() test it to see
 * whether there is a session to use. An exception that leaves a stage ends in run(), which turns
 * it into one event ahead of the closing one.
 */
#include "Sync/SyncClient.h"

#include "Base/Error.h"
#include "Coding/CBOREncoder.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/SyncProtocol.h"

namespace kelvane {

QString SyncClient::Event::name() const
{
    // Indexed by the position of the alternative in Payload, so both lists must keep the same
    // order: an EventBatch is alternative 3 and gives "events".
    static const char *const kNames[] = {
        "ready",          "sessionList", "snapshot",  "events", "approvalRequested", "approvalResolved",
        "sessionUpdated", "dashboard",   "wireError", "failed", "connecting",        "closed"};
    // Compares only the counts; two alternatives swapped in Payload would still compile and report
    // each other's names.
    static_assert(std::size(kNames) == std::variant_size_v<Payload>);
    return QString::fromLatin1(kNames[payload.index()]);
}

std::shared_ptr<SyncClient> SyncClient::create(std::shared_ptr<FrameChannel> channel, DeviceIdentity identity,
                                               QByteArray hostStaticKey, Mode mode, QString deviceID,
                                               QString deviceLabel, DeviceScope scopeClaim,
                                               std::optional<QString> pushToken)
{
    // make_shared needs a public constructor, and the private Key type keeps outside code from
    // naming the argument it takes. Shared ownership is required because run() calls
    // shared_from_this().
    return std::make_shared<SyncClient>(Key(), std::move(channel), std::move(identity), std::move(hostStaticKey),
                                        std::move(mode), std::move(deviceID), std::move(deviceLabel), scopeClaim,
                                        std::move(pushToken));
}

SyncClient::SyncClient(Key, std::shared_ptr<FrameChannel> channel, DeviceIdentity identity, QByteArray hostStaticKey,
                       Mode mode, QString deviceID, QString deviceLabel, DeviceScope scopeClaim,
                       std::optional<QString> pushToken)
    : m_channel(std::move(channel))
    , m_identity(std::move(identity))
    , m_hostStaticKey(std::move(hostStaticKey))
    , m_mode(std::move(mode))
    , m_deviceID(std::move(deviceID))
    , m_deviceLabel(std::move(deviceLabel))
    , m_scopeClaim(scopeClaim)
    , m_pushToken(std::move(pushToken))
{
}

SyncClient::Events SyncClient::start()
{
    auto [sender, receiver] = AsyncChannel<Event>::create();
    if (m_started) {
        sender.finish();
        return std::move(receiver);
    }
    m_started = true;
    // Has to be in place before run(): a QCoro task starts executing at the call, and its first
    // step already publishes Connecting.
    m_emit = std::move(sender);
    run(); // holds the client until the connection has ended
    return std::move(receiver);
}

void SyncClient::send(const ClientMsg &message)
{
    if (!m_session)
        return;
    try {
        m_channel->send(m_session->seal(message));
    } catch (...) {
        // Dropped without notice, as documented.
    }
}

void SyncClient::disconnect()
{
    m_channel->close();
}

std::optional<QByteArray> SyncClient::hostKey() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->remoteStaticKey();
}

void SyncClient::publish(Event::Payload payload)
{
    std::ignore = m_emit.send(Event{std::move(payload)});
}

QCoro::Task<void> SyncClient::run()
{
    // Keeps the members alive across every suspension, even when the application drops its own
    // pointer in the meantime.
    auto self = shared_from_this();
    publish(Event::Connecting{});
    // Stays empty when messageLoop() returns normally; the stream then ends with Closed alone.
    std::optional<Event::Payload> failure;
    try {
        auto handshaking = handshake();
        // Must be set before helloWelcome(), whose hello goes through send() and would be dropped
        // without a session. It is not reset later, so hostKey() still answers after the
        // connection has ended.
        m_session = co_await handshaking;
        // The host is authenticated: its frames may now be as large as any frame.
        m_channel->markEstablished();
        auto greeting = helloWelcome();
        co_await greeting;
        auto serving = messageLoop();
        co_await serving;
    } catch (const WireError &error) {
        // Caught ahead of the general handler so that the code and session of the error survive;
        // other exceptions keep only their description.
        failure = Event::Payload(error);
    } catch (...) {
        failure = Event::Payload(Event::Failed{describe(std::current_exception())});
    }
    if (failure)
        publish(std::move(*failure));
    // Reached after success and failure alike. Closed must go out before finish() ends the stream.
    publish(Event::Closed{});
    m_emit.finish();
    m_channel->close();
}

// Folds a read error into the same empty result as the end of the stream, so callers have one case
// to test and a transport error never becomes a Failed event by itself.
QCoro::Task<std::optional<QByteArray>> SyncClient::nextFrame()
{
    auto next = m_channel->frames().next();
    try {
        co_return co_await next;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::shared_ptr<SecureSession>> SyncClient::handshake()
{
    HandshakePreamble preamble;
    preamble.protocolVersion = SyncProtocol::version;
    preamble.mode = m_mode.isPair() ? HandshakeMode::pair : HandshakeMode::reconnect;
    preamble.deviceID = m_deviceID;
    // Goes out unsealed and ahead of the first handshake message, since no session exists yet.
    m_channel->send(CBOREncoder().encode(preamble));

    std::unique_ptr<HandshakeDriver> driver = NoiseSession::makeInitiator(m_identity, m_hostStaticKey, m_mode.secret());
    // The driver decides whose turn it is. Pairing with XXpsk0 takes three messages, so the loop
    // writes, reads and writes; reconnecting with IK takes two, a write and a read.
    while (!driver->isComplete()) {
        if (driver->isMyTurnToWrite()) {
            m_channel->send(driver->write());
            continue;
        }
        auto reading = nextFrame();
        const std::optional<QByteArray> frame = co_await reading;
        if (!frame)
            throw WireError(WireError::Code::unauthorized, QStringLiteral("handshake closed"));
        std::ignore = driver->read(*frame);
    }
    co_return driver->session();
}

QCoro::Task<void> SyncClient::helloWelcome()
{
    Hello hello;
    hello.protocolVersion = SyncProtocol::version;
    hello.deviceID = m_deviceID;
    hello.deviceLabel = m_deviceLabel;
    hello.scopeClaim = m_scopeClaim;
    hello.pushToken = m_pushToken;
    send(ClientMsg(std::move(hello)));

    auto reading = nextFrame();
    const std::optional<QByteArray> frame = co_await reading;
    if (!frame)
        throw WireError(WireError::Code::unauthorized, QStringLiteral("closed before welcome"));
    if (!m_session)
        throw WireError(WireError::Code::malformed, QStringLiteral("no session"));
    // Unlike in messageLoop(), a frame that cannot be opened is not skipped here: the exception
    // reaches run() and ends the connection.
    const HostMsg message = m_session->open<HostMsg>(*frame);
    const Welcome *welcome = message.as<Welcome>();
    if (!welcome)
        throw WireError(WireError::Code::malformed, QStringLiteral("expected welcome"));
    publish(Event::Ready{*welcome});
}

QCoro::Task<void> SyncClient::messageLoop()
{
    for (;;) {
        auto reading = nextFrame();
        const std::optional<QByteArray> frame = co_await reading;
        if (!frame || !m_session)
            co_return;
        std::optional<HostMsg> message;
        try {
            message = m_session->open<HostMsg>(*frame);
        } catch (...) {
            continue; // a damaged frame is dropped; the next good one still counts
        }
        std::visit(
            [this](auto &&payload) {
                using T = std::decay_t<decltype(payload)>;
                // Payloads whose event type differs are wrapped, and a later Welcome gives another
                // Ready. Those reaching the last branch must themselves be alternatives of
                // Event::Payload, so a new kind of host message needs an alternative there or a
                // branch here.
                if constexpr (std::is_same_v<T, Welcome>)
                    publish(Event::Ready{std::move(payload)});
                else if constexpr (std::is_same_v<T, HostMsg::SessionList>)
                    publish(Event::SessionList{std::move(payload.sessions)});
                else if constexpr (std::is_same_v<T, HostMsg::SessionUpdated>)
                    publish(Event::SessionUpdated{std::move(payload.summary)});
                else if constexpr (std::is_same_v<T, HostMsg::Unknown> || std::is_same_v<T, HostMsg::Pong>)
                    return;
                else
                    publish(Event::Payload(std::move(payload)));
            },
            std::move(message->payload));
    }
}

} // namespace kelvane
