/*
 * Checks how the host copes with connections that stay idle, stall or send ahead, using raw
 * sockets beside ordinary phone sessions. The rig starts a host whose listener takes configurable
 * limits. The raw phone splits the pairing into steps that have to run in order: preamble, first
 * message, rest of the handshake, then sealed messages. A test can therefore halt after a chosen
 * step, or hold frames back and send several at once.
 */
#include "Await.h"
#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Coding/CBORValue.h"
#include "RawLoopbackClient.h"
#include "SyncHost/LANTransport.h"
#include "SyncHost/PairedDeviceStore.h"
#include "SyncHost/SyncHost.h"
#include "SyncHostFakes.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/SecureSession.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

// A host on a real listener on 127.0.0.1, phones over real TCP connections.
struct LimitsRig
{
    // By default the listener keeps its own limits; stepDeadlines() passes shortened ones.
    explicit LimitsRig(LANLimits limits = {})
    {
        host = SyncHost::create(hostIdentity, bridge, devices);
        listener = std::make_shared<LANListener>(0, hostIdentity.fingerprint(), nullptr, QHostAddress::LocalHost,
                                                 limits);
        host->start(listener);
        port = listener->assignedPort().value_or(0);
    }
    ~LimitsRig() { test::await(host->stop()); }

    PairingPayload beginPairing() { return test::await(host->beginPairing(QStringLiteral("127.0.0.1"), port)); }
    std::unique_ptr<test::PhoneSession> phone(const DeviceIdentity &identity, SyncClient::Mode mode, const QString &id)
    {
        auto channel = test::connectLoopback(port);
        if (!channel)
            return nullptr;
        return std::make_unique<test::PhoneSession>(channel, identity, hostIdentity.staticPublicKey(), std::move(mode),
                                                    id, DeviceScope::control);
    }

    DeviceIdentity hostIdentity = DeviceIdentity::generate();
    std::shared_ptr<test::RecordingSyncBridge> bridge = std::make_shared<test::RecordingSyncBridge>();
    std::shared_ptr<InMemoryPairedDeviceStore> devices = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<LANListener> listener;
    std::shared_ptr<SyncHost> host;
    quint16 port = 0;
};

// A pairing phone on a raw socket, driven step by step.
struct RawPhone
{
    // Members are initialised in the order of their declaration, so identity has to stay declared
    // above noise, which is built from it.
    RawPhone(quint16 port, const QByteArray &hostKey, const QByteArray &secret, QString id = QStringLiteral("raw-phone"))
        : client(port)
        , deviceID(std::move(id))
        , noise(NoiseSession::makeInitiator(identity, hostKey, SecretBytes(secret)))
    {
    }

    void sendPreamble()
    {
        client.write(WireFraming::frame(CBOREncoder().encode(HandshakePreamble{1, HandshakeMode::pair, deviceID})));
    }
    void sendFirstMessage() { client.write(WireFraming::frame(noise->write())); }
    // The rest of the handshake; its last message is returned instead of sent.
    QByteArray completeHandshake()
    {
        QByteArray last;
        while (!noise->isComplete()) {
            if (noise->isMyTurnToWrite()) {
                const QByteArray message = noise->write();
                if (noise->isComplete())
                    return message;
                client.write(WireFraming::frame(message));
            } else {
                std::ignore = noise->read(client.readFrame());
            }
        }
        return last;
    }
    // Sealing needs the session, so the handshake has to be complete before this is called.
    QByteArray hello()
    {
        Hello hello;
        hello.deviceID = deviceID;
        hello.deviceLabel = QStringLiteral("Raw phone");
        hello.scopeClaim = DeviceScope::view;
        return session()->seal(ClientMsg(hello));
    }
    // An empty frame and a message that cannot be opened both give nullopt; the second case also
    // logs a warning.
    std::optional<HostMsg> nextMessage()
    {
        const QByteArray frame = client.readFrame();
        if (frame.isEmpty())
            return std::nullopt;
        try {
            return session()->open<HostMsg>(frame);
        } catch (const std::exception &error) {
            qWarning() << "undecodable host message:" << error.what();
            return std::nullopt;
        }
    }
    // The session, taken once from the completed handshake.
    std::shared_ptr<SecureSession> session()
    {
        if (!m_session)
            m_session = noise->session();
        return m_session;
    }

    test::RawLoopbackClient client;
    QString deviceID;
    DeviceIdentity identity = DeviceIdentity::generate();
    std::unique_ptr<HandshakeDriver> noise;

private:
    std::shared_ptr<SecureSession> m_session;
};

} // namespace

class TestSyncHostLimits final : public QObject
{
    Q_OBJECT

private slots:
    void idleConnectionsDoNotLockOutPhones();
    void stepDeadlines_data();
    void stepDeadlines();
    void requestBehindHello();
};

void TestSyncHostLimits::idleConnectionsDoNotLockOutPhones()
{
    LimitsRig rig;
    // Holding the clients here keeps their sockets open until the end of the test.
    std::vector<std::unique_ptr<test::RawLoopbackClient>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<test::RawLoopbackClient>(rig.port));
        QVERIFY(idle.back()->connected());
    }
    // Every idle connection must have been accepted, whether it is still open or was evicted to
    // make room. The sum is polled because the listener takes them in through the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(rig.listener->evictedConnections() + rig.listener->openConnections(), 16, 5000);

    const PairingPayload payload = rig.beginPairing();
    const DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    {
        auto phone = rig.phone(phoneIdentity, SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
        QVERIFY(phone);
        QVERIFY2(phone->waitFor(QStringLiteral("ready")) >= 0, qPrintable(phone->names().join(u',')));
        phone->client->disconnect();
        QVERIFY(phone->waitClosed());
    }
    // Sixteen more idle clients come before the reconnect, so a returning phone must get through
    // the crowd as well as a pairing one.
    for (int i = 0; i < 16; ++i)
        idle.push_back(std::make_unique<test::RawLoopbackClient>(rig.port));
    auto phone = rig.phone(phoneIdentity, SyncClient::Mode::reconnect(), QStringLiteral("phone-1"));
    QVERIFY(phone);
    QVERIFY2(phone->waitFor(QStringLiteral("ready")) >= 0, qPrintable(phone->names().join(u',')));
    // Room has to come from evicting idle connections, not from refusing new ones.
    QCOMPARE(rig.listener->refusedConnections(), 0);
}

// Qt Test runs this first and then calls stepDeadlines() once per row. The number says how many
// steps the phone completes: with 2 it sends the preamble and the first message, then falls
// silent.
void TestSyncHostLimits::stepDeadlines_data()
{
    QTest::addColumn<int>("steps");
    QTest::newRow("silent from the start") << 0;
    QTest::newRow("silent after its preamble") << 1;
    QTest::newRow("stalls after the first handshake message") << 2;
    QTest::newRow("never says hello") << 3;
}

void TestSyncHostLimits::stepDeadlines()
{
    // Each step has its own short limit; the limit for all of them is far away, so a close in
    // time is the step's.
    QFETCH(int, steps);
    LANLimits limits;
    limits.preambleDeadline = 300ms;
    limits.handshakeDeadline = 300ms;
    limits.helloDeadline = 300ms;
    // 120 s is 400 times a single step's 300 ms.
    limits.establishDeadline = 120s;
    LimitsRig rig(limits);
    const PairingPayload payload = rig.beginPairing();
    RawPhone phone(rig.port, rig.hostIdentity.staticPublicKey(), payload.pairingSecret);
    QVERIFY(phone.client.connected());
    if (steps >= 1)
        phone.sendPreamble();
    if (steps >= 2)
        phone.sendFirstMessage();
    // Sends the held-back last message, which completes the handshake, but no hello follows.
    if (steps >= 3)
        phone.client.write(WireFraming::frame(phone.completeHandshake()));
    QVERIFY(phone.client.hostClosed(20'000));
    // The listener must also give up the connection's slot, not just close the socket.
    QTRY_COMPARE_WITH_TIMEOUT(rig.listener->openConnections(), 0, 5000);
}

void TestSyncHostLimits::requestBehindHello()
{
    // The last handshake message, the hello and a request larger than what may come before the
    // handshake, in one write: the phone gets its welcome and its answer.
    LimitsRig rig;
    rig.bridge->summaries = {WireSessionSummary{}};
    const PairingPayload payload = rig.beginPairing();
    RawPhone phone(rig.port, rig.hostIdentity.staticPublicKey(), payload.pairingSecret);
    phone.sendPreamble();
    phone.sendFirstMessage();
    // Held back rather than sent, so that it can share one write with the two frames behind it.
    const QByteArray last = phone.completeHandshake();
    QVERIFY(!last.isEmpty());
    const QByteArray hello = phone.hello(); // sealed first: the session's counter orders them
    // A listSessions padded with a field the host does not read.
    CBORValue::Map entries = CBORDecoder::parseValue(CBOREncoder().encode(ClientMsg(ClientMsg::ListSessions{}))).mapValue();
    // The padding alone is 12 × 1024 = 12288 characters, so the sealed request must come out
    // larger than that.
    entries.emplace_back(CBORValue::text(QStringLiteral("padding")), CBORValue::text(QString(12 * 1024, u'p')));
    const QByteArray request = phone.session()->sealBytes(CBORValue::map(std::move(entries)).encoded());
    QVERIFY(request.size() > 12 * 1024);
    // The frames keep the order in which they were made: the handshake ends first, then come the
    // sealed messages in counter order.
    phone.client.write(WireFraming::frame(last) + WireFraming::frame(hello) + WireFraming::frame(request));
    const auto welcome = phone.nextMessage();
    QVERIFY(welcome);
    QVERIFY2(welcome->as<Welcome>(), qPrintable(welcome->tag()));
    // The answer must follow the welcome directly, which shows that the request was neither
    // dropped nor answered early.
    const auto list = phone.nextMessage();
    QVERIFY(list);
    QVERIFY2(list->as<HostMsg::SessionList>(), qPrintable(list->tag()));
}

QTEST_GUILESS_MAIN(TestSyncHostLimits)
#include "tst_synchostlimits.moc"
