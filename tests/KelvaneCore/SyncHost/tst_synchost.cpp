/*
 * Runs a SyncHost through pairing, reconnecting, revoking, stopping and restarting, and checks
 * what phones, bridge and device store see of it. The network tests use a rig that starts a host
 * on a loopback listener, takes a pairing code from it and connects phone sessions that pair with
 * that code or reconnect with a known key. Tests of start, stop and payload build a bare host,
 * with a memory listener or none. Many effects arrive through the event loop, so the tests wait
 * for events or poll counters before they compare.
 */
#include "Await.h"
#include "Coding/CBOREncoder.h"
#include "MemoryFrameChannel.h"
#include "SyncHost/LANTransport.h"
#include "SyncHost/PairedDeviceStore.h"
#include "SyncHost/SyncHost.h"
#include "SyncHostFakes.h"
#include "Transport/HandshakePreamble.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

// A host on a real listener on 127.0.0.1, with the recording bridge; phones are sync clients
// over real TCP connections.
struct Loopback
{
    // The default member initialisers have run by now, so identity, bridge and device store exist
    // before the host is created from them.
    Loopback()
    {
        host = SyncHost::create(hostIdentity, bridge, devices);
        startListening();
    }
    // Tests that already stopped the host stop it again here, so a repeated stop has to be
    // harmless.
    ~Loopback() { test::await(host->stop()); }

    void startListening()
    {
        // Port 0 lets the system pick a free port, so the real one can be read only after the
        // start. If none is assigned, port stays 0.
        listener = std::make_shared<LANListener>(0, hostIdentity.fingerprint(), nullptr, QHostAddress::LocalHost);
        host->start(listener);
        port = listener->assignedPort().value_or(0);
    }
    // Puts the current port into the payload, so listening must have started first.
    PairingPayload beginPairing() { return test::await(host->beginPairing(QStringLiteral("127.0.0.1"), port)); }
    // Returns null when the TCP connection cannot be made. The phone is given the host's real
    // static key, so a refusal in these tests comes from the secret or the pairing record, not
    // from a wrong host key.
    std::unique_ptr<test::PhoneSession> phone(const DeviceIdentity &identity, SyncClient::Mode mode, const QString &id,
                                              DeviceScope claim = DeviceScope::control)
    {
        auto channel = test::connectLoopback(port);
        if (!channel)
            return nullptr;
        return std::make_unique<test::PhoneSession>(channel, identity, hostIdentity.staticPublicKey(), std::move(mode),
                                                    id, claim);
    }
    // Sorted, so that comparisons do not depend on the order in which the store lists its devices.
    QStringList deviceIDs()
    {
        QStringList ids;
        for (const PairedDevice &device : test::await(host->pairedDevices()))
            ids.append(device.deviceID);
        ids.sort();
        return ids;
    }

    DeviceIdentity hostIdentity = DeviceIdentity::generate();
    // Bridge and device store belong to the rig, not to a single start, so call counts and paired
    // devices carry over when a test stops and restarts the host.
    std::shared_ptr<test::RecordingSyncBridge> bridge = std::make_shared<test::RecordingSyncBridge>();
    std::shared_ptr<InMemoryPairedDeviceStore> devices = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<LANListener> listener;
    std::shared_ptr<SyncHost> host;
    quint16 port = 0;
};

// The error text a phone receives when the host turns it away during the handshake. The refusal
// tests compare with it to tell a refusal from a plain disconnect.
const QString kHandshakeClosed = QStringLiteral("handshake closed");

// Gives the first wire error among the events so far, or a null string if there is none. Callers
// wait for the close first, so that the error has had its chance to arrive.
QString wireErrorOf(const test::PhoneSession &phone)
{
    for (const auto &event : phone.events) {
        if (const auto *error = event.as<WireError>())
            return error->message();
    }
    return {};
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, all in one process, so hosts
// from earlier tests may still be winding down when a later one begins.
class TestSyncHost final : public QObject
{
    Q_OBJECT

private slots:
    void pairReconnectAndServe();
    void oneCodePairsOnePhone();
    void onlyTheLatestCodePairs();
    void revocationEndsLiveConnection();
    void stopEndsEveryConnection();
    void restartAfterStop();
    void startStopLeavesNoLoops();
    void aCodePastItsLifetimeIsRefused();
    void startIgnoredWhileStarted();
    void listenerFailure();
    void pairingPayload();
    void stopNeverStarted();
};

void TestSyncHost::pairReconnectAndServe()
{
    Loopback rig;
    QVERIFY(rig.port != 0);
    const PairingPayload payload = rig.beginPairing();
    const DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    {
        auto phone = rig.phone(phoneIdentity, SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
        QVERIFY(phone);
        // waitFor gives the index of the event, or a negative number if it did not come. The index
        // is checked before it is used on events below.
        const int ready = phone->waitFor(QStringLiteral("ready"));
        QVERIFY2(ready >= 0, qPrintable(phone->names().join(u',')));
        QCOMPARE(phone->events[ready].as<SyncClient::Event::Ready>()->welcome.grantedScope, DeviceScope::control);
        QCOMPARE(phone->client->hostKey(), std::optional<QByteArray>(rig.hostIdentity.staticPublicKey()));
        QCOMPARE(rig.deviceIDs(), QStringList{QStringLiteral("phone-1")});
        phone->client->disconnect();
        QVERIFY(phone->waitClosed());
    }
    // The host drops a closed phone some time after the phone has seen the close. Waiting for 0
    // here makes the later count of 1 belong to the reconnected phone alone.
    QTRY_COMPARE_WITH_TIMEOUT(rig.host->registeredCount(), 0, 3000);

    // Back with its own key alone.
    auto phone = rig.phone(phoneIdentity, SyncClient::Mode::reconnect(), QStringLiteral("phone-1"));
    QVERIFY(phone->waitFor(QStringLiteral("ready")) >= 0);
    // The phone can be ready before the host's count shows it, so poll until the broadcast below
    // has a registered phone to reach.
    QTRY_COMPARE_WITH_TIMEOUT(rig.host->registeredCount(), 1, 3000);
    rig.bridge->summaries = {WireSessionSummary{}};
    phone->client->send(ClientMsg(ClientMsg::ListSessions{}));
    QVERIFY(phone->waitFor(QStringLiteral("sessionList")) >= 0);
    phone->client->send(ClientMsg(ClientMsg::ApprovalRespond{ApprovalID(QStringLiteral("A1")), Decision::allow()}));
    QTRY_VERIFY_WITH_TIMEOUT(rig.bridge->calls.contains(QStringLiteral("respondToApproval A1 decidedBy phone-1")),
                             3000);
    // push reports whether somebody listens to the bridge's broadcasts, so this also proves that
    // the host's broadcast loop is running.
    QVERIFY(rig.bridge->push(HostBroadcast::dashboard({})));
    QVERIFY(phone->waitFor(QStringLiteral("dashboard")) >= 0);
}

void TestSyncHost::oneCodePairsOnePhone()
{
    Loopback rig;
    const PairingPayload payload = rig.beginPairing();
    // A successful pairing uses up the secret. The second phone offers the same secret with an
    // identity of its own and must be turned away without being stored.
    auto first =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
    QVERIFY(first->waitFor(QStringLiteral("ready")) >= 0);
    auto second =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-2"));
    QVERIFY(second->waitClosed());
    QCOMPARE(wireErrorOf(*second), kHandshakeClosed);
    QCOMPARE(rig.deviceIDs(), QStringList{QStringLiteral("phone-1")});
}

void TestSyncHost::onlyTheLatestCodePairs()
{
    Loopback rig;
    const PairingPayload old = rig.beginPairing();
    // Starting a new pairing replaces the secret of the one before, even though nobody used it.
    const PairingPayload fresh = rig.beginPairing();
    QVERIFY(old.pairingSecret != fresh.pairingSecret);
    auto stale =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(old.pairingSecret), QStringLiteral("phone-1"));
    QVERIFY(stale->waitClosed());
    QCOMPARE(wireErrorOf(*stale), kHandshakeClosed);
    auto phone =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(fresh.pairingSecret), QStringLiteral("phone-2"));
    QVERIFY(phone->waitFor(QStringLiteral("ready")) >= 0);

    // Closing the code sheet forgets the secret.
    rig.beginPairing();
    rig.host->cancelPairing();
    // A second cancel finds no secret to forget and must be harmless.
    rig.host->cancelPairing();
    QVERIFY(!rig.host->activePairingSecret());
}

void TestSyncHost::revocationEndsLiveConnection()
{
    Loopback rig;
    const PairingPayload payload = rig.beginPairing();
    const DeviceIdentity identity = DeviceIdentity::generate();
    auto phone = rig.phone(identity, SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
    QVERIFY(phone->waitFor(QStringLiteral("ready")) >= 0);
    // One code pairs one phone, so the bystander needs a code of its own.
    const PairingPayload other = rig.beginPairing();
    auto bystander =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(other.pairingSecret), QStringLiteral("phone-2"));
    QVERIFY(bystander->waitFor(QStringLiteral("ready")) >= 0);

    test::await(rig.host->revoke(QStringLiteral("unknown")));
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    QCOMPARE(rig.deviceIDs(), (QStringList{QStringLiteral("phone-1"), QStringLiteral("phone-2")}));

    test::await(rig.host->revoke(QStringLiteral("phone-1")));
    QVERIFY(phone->waitClosed());
    QCOMPARE(rig.deviceIDs(), QStringList{QStringLiteral("phone-2")});
    // Same key and same id as before the revocation, so what turns the phone away is its missing
    // record.
    auto again = rig.phone(identity, SyncClient::Mode::reconnect(), QStringLiteral("phone-1"));
    QVERIFY(again->waitClosed());
    QCOMPARE(wireErrorOf(*again), kHandshakeClosed);
    // The other phone is still served.
    bystander->client->send(ClientMsg(ClientMsg::ListDashboard{}));
    QVERIFY(bystander->waitFor(QStringLiteral("dashboard")) >= 0);
}

void TestSyncHost::stopEndsEveryConnection()
{
    Loopback rig;
    const PairingPayload payload = rig.beginPairing();
    auto phone =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
    QVERIFY(phone->waitFor(QStringLiteral("ready")) >= 0);
    // A peer that stops after its preamble, in the middle of its handshake.
    auto halfway = test::connectLoopback(rig.port);
    QVERIFY(halfway);
    HandshakePreamble preamble;
    preamble.mode = HandshakeMode::reconnect;
    // Names a paired device, so the host accepts the preamble and goes on waiting for a handshake
    // message that never comes.
    preamble.deviceID = QStringLiteral("phone-1");
    halfway->send(CBOREncoder().encode(preamble));
    // Two open connections: the ready phone and the half-way peer, which is counted although it is
    // not registered.
    QTRY_COMPARE_WITH_TIMEOUT(rig.host->openConnectionCount(), 2, 3000);

    test::await(rig.host->stop());
    QVERIFY(phone->waitClosed());
    // Compared without polling: once stop() has been awaited, both counts must already be 0. The
    // bridge's listener may go a little later and is polled for below.
    QCOMPARE(rig.host->openConnectionCount(), 0);
    QCOMPARE(rig.host->registeredCount(), 0);
    QVERIFY(!rig.host->isStarted());
    QVERIFY(!rig.host->activePairingSecret());
    QVERIFY(!rig.listener->assignedPort());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.bridge->hostListens(), 3000);
    // The half-way peer's stream ends too.
    auto next = [](FrameChannel &channel) -> QCoro::Task<std::optional<QByteArray>> {
        auto reading = channel.frames().next();
        co_return co_await reading;
    };
    QCOMPARE(test::await(next(*halfway), 5s), std::optional<QByteArray>());
    QVERIFY(!test::connectLoopback(rig.port));
}

void TestSyncHost::restartAfterStop()
{
    Loopback rig;
    test::await(rig.host->stop());
    // Makes a new listener and reads its port again, so phones connected from here on use the new
    // port.
    rig.startListening();
    QVERIFY(rig.host->isStarted());
    // One call for each start: the constructor's and the one just made.
    QTRY_COMPARE_WITH_TIMEOUT(rig.bridge->broadcastsCalls, 2, 3000);
    const PairingPayload payload = rig.beginPairing();
    auto phone =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
    QVERIFY(phone->waitFor(QStringLiteral("ready")) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.host->registeredCount(), 1, 3000);
    QVERIFY(rig.bridge->push(HostBroadcast::dashboard({})));
    QVERIFY(phone->waitFor(QStringLiteral("dashboard")) >= 0);
}

void TestSyncHost::startStopLeavesNoLoops()
{
    // Every start's two loops finish at its stop, also the one waiting on the store's broadcasts.
    // Those of the hosts before this test end too, from the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(SyncHost::liveLoopCount(), 0, 5000);
    // The count is kept for all hosts together, so it has to reach 0 above before it can serve as
    // the baseline here.
    const int before = 0;
    {
        auto bridge = std::make_shared<test::RecordingSyncBridge>();
        auto host = SyncHost::create(DeviceIdentity::generate(), bridge, std::make_shared<InMemoryPairedDeviceStore>());
        for (int i = 0; i < 100; ++i) {
            host->start(std::make_shared<test::MemoryListener>());
            // The bridge is shared by all rounds, so round i expects i + 1 calls, from 1 up to
            // 100. Waiting for the call makes sure that the stop below meets a loop already
            // listening to broadcasts.
            QTRY_COMPARE_WITH_TIMEOUT(bridge->broadcastsCalls, i + 1, 3000);
            // Two loops per start. If a round left one behind, the next would see three and time
            // out here.
            QTRY_COMPARE_WITH_TIMEOUT(SyncHost::liveLoopCount(), before + 2, 3000);
            test::await(host->stop());
        }
        QTRY_COMPARE_WITH_TIMEOUT(SyncHost::liveLoopCount(), before, 3000);
        // And the store saw each stream's listener go.
        QVERIFY(!bridge->push(HostBroadcast::dashboard({})));
    }
}

void TestSyncHost::aCodePastItsLifetimeIsRefused()
{
    Loopback rig;
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // The clock reads now through a reference, so adding to now moves the host's time without any
    // waiting.
    rig.host->setClock([&now] { return now; });
    const PairingPayload payload = rig.beginPairing();
    QVERIFY(rig.host->activePairingSecret());
    // Exactly one lifetime later the code has already expired: the limit itself no longer counts
    // as valid.
    now += SyncHost::kPairingLifetime;
    QVERIFY(!rig.host->activePairingSecret());
    // Even the right bytes are refused after expiry, both in this direct call and through a
    // phone's handshake below.
    QVERIFY(!rig.host->consumePairingSecret(SecretBytes(payload.pairingSecret)));
    auto phone =
        rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"));
    QVERIFY(phone->waitClosed());
    QVERIFY(rig.deviceIDs().isEmpty());

    // A fresh code has its own lifetime.
    const PairingPayload fresh = rig.beginPairing();
    // One second short of the lifetime, counted from the fresh code's own start, still pairs.
    now += SyncHost::kPairingLifetime - std::chrono::seconds(1);
    auto paired = rig.phone(DeviceIdentity::generate(), SyncClient::Mode::pair(fresh.pairingSecret), QStringLiteral("phone-2"));
    QVERIFY(paired->waitFor(QStringLiteral("ready")) >= 0);
    QCOMPARE(rig.deviceIDs(), QStringList{QStringLiteral("phone-2")});
}

void TestSyncHost::startIgnoredWhileStarted()
{
    Loopback rig;
    auto second = std::make_shared<test::MemoryListener>();
    rig.host->start(second);
    // The ignored listener must not even be started. The bridge's single broadcasts call then
    // shows that no second set of loops began.
    QCOMPARE(second->starts, 0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.bridge->broadcastsCalls, 1, 3000);
}

void TestSyncHost::listenerFailure()
{
    auto bridge = std::make_shared<test::RecordingSyncBridge>();
    auto host = SyncHost::create(DeviceIdentity::generate(), bridge, std::make_shared<InMemoryPairedDeviceStore>());
    auto failing = std::make_shared<test::MemoryListener>();
    failing->failure = SyncTransportError::listenerFailed(QStringLiteral("Address in use"));
    try {
        // The failure must come out of start() itself, as an exception carrying the listener's own
        // text.
        host->start(failing);
        QFAIL("start did not throw");
    } catch (const SyncTransportError &error) {
        QCOMPARE(error.description(), QStringLiteral("Address in use"));
    }
    QVERIFY(!host->isStarted());
    auto working = std::make_shared<test::MemoryListener>();
    // A failed start leaves the host unstarted, so the same host can be started again with another
    // listener.
    host->start(working);
    QCOMPARE(working->starts, 1);
    test::await(host->stop());
    QCOMPARE(working->stops, 1);
}

void TestSyncHost::pairingPayload()
{
    auto bridge = std::make_shared<test::RecordingSyncBridge>();
    bridge->info = HostInfo{QStringLiteral("Desk"), QStringLiteral("Desk")};
    const DeviceIdentity identity = DeviceIdentity::generate();
    auto host = SyncHost::create(identity, bridge, std::make_shared<InMemoryPairedDeviceStore>());
    // No listener has been started: a payload can be made without one, and its address fields are
    // then empty.
    const PairingPayload bare = test::await(host->beginPairing(std::nullopt, std::nullopt));
    QCOMPARE(bare.protocolVersion, SyncProtocol::version);
    QCOMPARE(bare.hostName, QStringLiteral("Desk"));
    QCOMPARE(bare.hostStaticKey, identity.staticPublicKey());
    QCOMPARE(bare.pairingSecret.size(), PairingPayload::kSecretSize);
    QVERIFY(!bare.lanHost);
    QVERIFY(!bare.lanPort);
    const PairingPayload located = test::await(host->beginPairing(QStringLiteral("192.168.1.20"), quint16(4711)));
    QCOMPARE(located.lanHost, std::optional<QString>(QStringLiteral("192.168.1.20")));
    QCOMPARE(located.lanPort, std::optional<quint16>(4711));
    // The second beginPairing replaced the first secret, so the active one is that of the latest
    // payload.
    QVERIFY(host->activePairingSecret() == SecretBytes(located.pairingSecret));
}

void TestSyncHost::stopNeverStarted()
{
    auto host = SyncHost::create(DeviceIdentity::generate(), std::make_shared<test::RecordingSyncBridge>(),
                                 std::make_shared<InMemoryPairedDeviceStore>());
    // Leaves a secret in a host that never started, so that the stop has something to clear.
    test::await(host->beginPairing(std::nullopt, std::nullopt));
    test::await(host->stop());
    QVERIFY(!host->isStarted());
    QVERIFY(!host->activePairingSecret());
}

QTEST_GUILESS_MAIN(TestSyncHost)
#include "tst_synchost.moc"
