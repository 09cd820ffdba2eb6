#pragma once

// A started sync host on a memory listener with the recording bridge, and phones driven step by
// step over memory channels, so that every byte a phone sends is the test's own.

#include "Coding/CBOREncoder.h"
#include "MemoryFrameChannel.h"
#include "SyncHost/ConnectionHandler.h"
#include "SyncHost/PairedDeviceStore.h"
#include "SyncHost/SyncHost.h"
#include "SyncHostFakes.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/SecureSession.h"
#include "Await.h"

#include <QtCore/QDeadlineTimer>
#include <QtTest/QtTest>

#include <stdexcept>

namespace kelvane::test {

using namespace std::chrono_literals;

// What a phone received, one line each: the tag, and for an error its code, message and chat.
inline QString describeMsg(const HostMsg &message)
{
    if (const auto *error = message.as<WireError>()) {
        QString line = QStringLiteral("error ") + toRawValue(error->code()) + QLatin1Char(' ') + error->message();
        if (error->sessionID())
            line += QLatin1Char(' ') + error->sessionID()->rawValue();
        return line;
    }
    return message.tag();
}

// The phone's end, driven step by step, so that every byte it sends is the test's own.
class Phone final
{
public:
    explicit Phone(std::shared_ptr<MemoryFrameChannel> channel,
                   DeviceIdentity identity = DeviceIdentity::generate())
        : channel(std::move(channel))
        , identity(std::move(identity))
    {
    }

    void preamble(HandshakeMode mode, const QString &deviceID, qint64 version = SyncProtocol::version)
    {
        HandshakePreamble p;
        p.protocolVersion = version;
        p.mode = mode;
        p.deviceID = deviceID;
        channel->send(CBOREncoder().encode(p));
    }

    // The initiator's side; false when the host ended the connection or sent a bad message.
    // With holdLast, the last handshake message is returned instead of sent.
    bool handshake(const QByteArray &hostKey, std::optional<SecretBytes> psk, QByteArray *holdLast = nullptr)
    {
        auto driver = NoiseSession::makeInitiator(identity, hostKey, std::move(psk));
        while (!driver->isComplete()) {
            if (driver->isMyTurnToWrite()) {
                const QByteArray message = driver->write();
                if (holdLast && driver->isComplete())
                    *holdLast = message;
                else
                    channel->send(message);
                continue;
            }
            const std::optional<QByteArray> frame = next();
            if (!frame)
                return false;
            try {
                std::ignore = driver->read(*frame);
            } catch (...) {
                return false;
            }
        }
        session = driver->session();
        return true;
    }

    [[nodiscard]] QByteArray sealed(const ClientMsg &message) { return session->seal(message); }
    void send(const ClientMsg &message) { channel->send(sealed(message)); }
    void hello(const QString &deviceID, DeviceScope claim, qint64 version = SyncProtocol::version,
               std::optional<QString> pushToken = std::nullopt, const QString &label = QStringLiteral("Phone"))
    {
        Hello h;
        h.protocolVersion = version;
        h.deviceID = deviceID;
        h.deviceLabel = label;
        h.scopeClaim = claim;
        h.pushToken = std::move(pushToken);
        send(ClientMsg(h));
    }

    // The next frame from the host, absent when the connection ended or nothing came in time.
    std::optional<QByteArray> next(std::chrono::milliseconds limit = 3s)
    {
        QDeadlineTimer deadline(limit);
        for (;;) {
            if (auto frame = channel->frames().tryNext())
                return frame;
            if (channel->frames().isFinished() || deadline.hasExpired())
                return std::nullopt;
            QTest::qWait(2);
        }
    }
    std::optional<HostMsg> receive(std::chrono::milliseconds limit = 3s)
    {
        const std::optional<QByteArray> frame = next(limit);
        if (!frame)
            return std::nullopt;
        return session->open<HostMsg>(*frame);
    }
    // The messages up to and including the pong that answers a ping sent now.
    QStringList untilPong()
    {
        send(ClientMsg(ClientMsg::Ping{}));
        QStringList lines;
        while (auto message = receive()) {
            if (message->as<HostMsg::Pong>())
                return lines;
            lines.append(describeMsg(*message));
        }
        lines.append(QStringLiteral("(no pong)"));
        return lines;
    }
    // Whether the host closed the connection within the time.
    bool ended(std::chrono::milliseconds limit = 3s)
    {
        QDeadlineTimer deadline(limit);
        while (!deadline.hasExpired()) {
            while (channel->frames().tryNext()) {
            }
            if (channel->frames().isFinished())
                return true;
            QTest::qWait(2);
        }
        return false;
    }

    std::shared_ptr<MemoryFrameChannel> channel;
    DeviceIdentity identity;
    std::shared_ptr<SecureSession> session;
};

// A started host on a memory listener with the recording bridge.
struct Rig
{
    explicit Rig(ConnectionOptions options = {})
    {
        host = SyncHost::create(hostIdentity, bridge, devices, options);
        host->start(listener);
    }
    ~Rig() { await(host->stop()); }

    Phone connect(DeviceIdentity identity = DeviceIdentity::generate())
    {
        auto [phoneEnd, hostEnd] = MemoryFrameChannel::pair();
        hostEnds.append(hostEnd);
        listener->offer(hostEnd);
        return Phone(phoneEnd, std::move(identity));
    }
    SecretBytes beginPairing()
    {
        const PairingPayload payload = await(host->beginPairing(std::nullopt, std::nullopt));
        return SecretBytes(payload.pairingSecret);
    }
    // A phone paired with a fresh code, welcomed with that scope.
    Phone welcomed(DeviceScope scope, const QString &deviceID = QStringLiteral("phone-1"))
    {
        const SecretBytes secret = beginPairing();
        Phone phone = connect();
        phone.preamble(HandshakeMode::pair, deviceID);
        if (!phone.handshake(hostIdentity.staticPublicKey(), secret))
            throw std::runtime_error("handshake failed");
        phone.hello(deviceID, scope);
        const std::optional<HostMsg> welcome = phone.receive();
        if (!welcome || !welcome->as<Welcome>())
            throw std::runtime_error("no welcome");
        return phone;
    }
    std::optional<PairedDevice> record(const QString &deviceID) { return await(devices->device(deviceID)); }
    void waitRegistered(qsizetype count) { QTRY_COMPARE_WITH_TIMEOUT(host->registeredCount(), count, 3000); }

    DeviceIdentity hostIdentity = DeviceIdentity::generate();
    std::shared_ptr<RecordingSyncBridge> bridge = std::make_shared<RecordingSyncBridge>();
    std::shared_ptr<InMemoryPairedDeviceStore> devices = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<MemoryListener> listener = std::make_shared<MemoryListener>();
    std::shared_ptr<SyncHost> host;
    QList<std::shared_ptr<MemoryFrameChannel>> hostEnds;
};

} // namespace kelvane::test
