#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "MemoryFrameChannel.h"
#include "Sync/SyncClient.h"
#include "SyncHostFakes.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/PairingPayload.h"
#include "Transport/SecureSession.h"

#include <QtCore/QDeadlineTimer>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

// The host's end played by the test, one step at a time.
class ScriptedHost final
{
public:
    explicit ScriptedHost(std::shared_ptr<test::MemoryFrameChannel> channel)
        : channel(std::move(channel))
    {
    }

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
    // Reads the preamble and runs the responder; with damageReply, the host's handshake message
    // is sent with a flipped byte and the handshake stops there.
    bool handshake(std::optional<SecretBytes> psk, bool damageReply = false)
    {
        const std::optional<QByteArray> first = next();
        if (!first)
            return false;
        preamble = CBORDecoder().decode<HandshakePreamble>(*first);
        auto driver = NoiseSession::makeResponder(identity, std::move(psk));
        while (!driver->isComplete()) {
            if (driver->isMyTurnToWrite()) {
                QByteArray message = driver->write();
                if (damageReply) {
                    message[message.size() - 1] = char(message.back() ^ 0x01);
                    channel->send(message);
                    return false;
                }
                channel->send(message);
                continue;
            }
            const std::optional<QByteArray> frame = next();
            if (!frame)
                return false;
            std::ignore = driver->read(*frame);
        }
        session = driver->session();
        return true;
    }
    std::optional<ClientMsg> receive()
    {
        const std::optional<QByteArray> frame = next();
        if (!frame)
            return std::nullopt;
        return session->open<ClientMsg>(*frame);
    }
    void send(const HostMsg &message) { channel->send(session->seal(message)); }

    std::shared_ptr<test::MemoryFrameChannel> channel;
    DeviceIdentity identity = DeviceIdentity::generate();
    HandshakePreamble preamble;
    std::shared_ptr<SecureSession> session;
};

struct Pair
{
    Pair()
    {
        auto [phoneEnd, hostEnd] = test::MemoryFrameChannel::pair();
        phone = phoneEnd;
        host = std::make_unique<ScriptedHost>(hostEnd);
    }
    std::shared_ptr<test::MemoryFrameChannel> phone;
    std::unique_ptr<ScriptedHost> host;
    DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    SecretBytes secret{PairingPayload::freshSecret()};
};

QString line(const SyncClient::Event &event)
{
    if (const auto *error = event.as<WireError>())
        return QStringLiteral("wireError ") + toRawValue(error->code()) + QLatin1Char(' ') + error->message();
    return event.name();
}

QStringList lines(const test::PhoneSession &phone)
{
    QStringList out;
    for (const auto &event : phone.events)
        out.append(line(event));
    return out;
}

} // namespace

class TestSyncClient final : public QObject
{
    Q_OBJECT

private slots:
    void setupFailures_data();
    void setupFailures();
    void disconnectBeforeStart();
    void framesOnTheWire();
    void messageLoopPublishes();
};

void TestSyncClient::setupFailures_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QStringList>("expected");
    const QString connecting = QStringLiteral("connecting");
    const QString closed = QStringLiteral("closed");
    QTest::newRow("host hangs up before its handshake message")
        << 0 << QStringList{connecting, QStringLiteral("wireError unauthorized handshake closed"), closed};
    QTest::newRow("damaged handshake message") << 1 << QStringList{connecting, QStringLiteral("failed"), closed};
    QTest::newRow("host hangs up after the handshake")
        << 2 << QStringList{connecting, QStringLiteral("wireError unauthorized closed before welcome"), closed};
    QTest::newRow("an error instead of the welcome")
        << 3 << QStringList{connecting, QStringLiteral("wireError malformed expected welcome"), closed};
}

void TestSyncClient::setupFailures()
{
    QFETCH(int, step);
    QFETCH(QStringList, expected);

    Pair pair;
    test::PhoneSession phone(pair.phone, pair.phoneIdentity, pair.host->identity.staticPublicKey(),
                             SyncClient::Mode::pair(pair.secret.view()), QStringLiteral("phone-1"),
                             DeviceScope::control);
    switch (step) {
    case 0:
        QVERIFY(pair.host->next()); // the preamble
        pair.host->channel->close();
        break;
    case 1:
        QVERIFY(!pair.host->handshake(pair.secret, true));
        break;
    case 2:
        QVERIFY(pair.host->handshake(pair.secret));
        QVERIFY(pair.host->receive()); // the hello
        pair.host->channel->close();
        break;
    case 3:
        QVERIFY(pair.host->handshake(pair.secret));
        QVERIFY(pair.host->receive());
        pair.host->send(HostMsg(WireError(WireError::Code::protocolVersion, QStringLiteral("protocol mismatch"))));
        break;
    }
    QVERIFY(phone.waitClosed());
    QCOMPARE(lines(phone), expected);
    QVERIFY(pair.phone->isClosed());
}

void TestSyncClient::disconnectBeforeStart()
{
    Pair pair;
    auto client = SyncClient::create(pair.phone, pair.phoneIdentity, pair.host->identity.staticPublicKey(),
                                     SyncClient::Mode::reconnect(), QStringLiteral("phone-1"), QStringLiteral("Phone"),
                                     DeviceScope::view);
    client->send(ClientMsg(ClientMsg::Ping{})); // no session: dropped
    QVERIFY(pair.phone->sent().isEmpty());
    client->disconnect();
    auto events = client->start();
    QStringList names;
    QDeadlineTimer deadline(3s);
    while (!events.isFinished() && !deadline.hasExpired()) {
        QTest::qWait(2);
        while (auto event = events.tryNext())
            names.append(line(*event));
    }
    QCOMPARE(names, (QStringList{QStringLiteral("connecting"),
                                 QStringLiteral("wireError unauthorized handshake closed"), QStringLiteral("closed")}));
}

void TestSyncClient::framesOnTheWire()
{
    Pair pair;
    test::PhoneSession phone(pair.phone, pair.phoneIdentity, pair.host->identity.staticPublicKey(),
                             SyncClient::Mode::pair(pair.secret.view()), QStringLiteral("phone-1"),
                             DeviceScope::approve, QStringLiteral("Pixel"));
    QVERIFY(pair.host->handshake(pair.secret));
    QCOMPARE(pair.host->preamble.mode, HandshakeMode::pair);
    QCOMPARE(pair.host->preamble.deviceID, QStringLiteral("phone-1"));
    QCOMPARE(pair.host->preamble.protocolVersion, SyncProtocol::version);
    const std::optional<ClientMsg> hello = pair.host->receive();
    QVERIFY(hello && hello->as<Hello>());
    QCOMPARE(hello->as<Hello>()->deviceID, QStringLiteral("phone-1"));
    QCOMPARE(hello->as<Hello>()->deviceLabel, QStringLiteral("Pixel"));
    QCOMPARE(hello->as<Hello>()->scopeClaim, DeviceScope::approve);
    // Preamble, handshake messages 0 and 2, hello: each its own frame.
    QCOMPARE(pair.phone->sent().size(), 4);

    Welcome welcome;
    welcome.grantedScope = DeviceScope::view;
    pair.host->send(HostMsg(welcome));
    QVERIFY(phone.waitFor(QStringLiteral("ready")) >= 0);
    QCOMPARE(phone.client->hostKey(), std::optional<QByteArray>(pair.host->identity.staticPublicKey()));
    QVERIFY(pair.phone->isEstablished());
    phone.client->send(ClientMsg(ClientMsg::ListSessions{}));
    const std::optional<ClientMsg> list = pair.host->receive();
    QVERIFY(list && list->as<ClientMsg::ListSessions>());
}

void TestSyncClient::messageLoopPublishes()
{
    Pair pair;
    test::PhoneSession phone(pair.phone, pair.phoneIdentity, pair.host->identity.staticPublicKey(),
                             SyncClient::Mode::pair(pair.secret.view()), QStringLiteral("phone-1"), DeviceScope::view);
    QVERIFY(pair.host->handshake(pair.secret));
    QVERIFY(pair.host->receive());
    pair.host->send(HostMsg(Welcome{}));
    pair.host->send(HostMsg(HostMsg::Pong{}));
    // A tag from a newer host, {"t": "future"}.
    pair.host->channel->send(pair.host->session->sealBytes(QByteArray::fromHex("a1617466667574757265")));
    pair.host->channel->send(QByteArray(48, 'z')); // does not decrypt: dropped
    pair.host->send(HostMsg(HostMsg::SessionList{}));
    pair.host->send(HostMsg(Welcome{}));
    pair.host->send(HostMsg(WireError(WireError::Code::unknownSession, QStringLiteral("no such session"))));
    pair.host->send(HostMsg(DashboardSnapshot{}));
    // Everything sent before the end is published before closed.
    pair.host->channel->close();
    QVERIFY(phone.waitClosed());
    QCOMPARE(lines(phone),
             (QStringList{QStringLiteral("connecting"), QStringLiteral("ready"), QStringLiteral("sessionList"),
                          QStringLiteral("ready"), QStringLiteral("wireError unknownSession no such session"),
                          QStringLiteral("dashboard"), QStringLiteral("closed")}));
}

QTEST_GUILESS_MAIN(TestSyncClient)
#include "tst_syncclient.moc"
