/*
 * Drives the host side of a phone connection through an in-memory channel and checks what the
 * phone receives, what the host stores and whether the channel stays open. A connection passes
 * through a preamble, a handshake, a hello answered by a welcome, and then requests and pushed
 * broadcasts; the tests follow that order. The rig holds the host, the device records and a fake
 * bridge that logs calls and can be told to wait or fail. Many tests end by reading up to a pong:
 * the host answers in order, so whatever is missing before the pong was not sent.
 */
#include "Await.h"
#include "HandlerRig.h"
#include "Coding/CBOREncoder.h"
#include "MemoryFrameChannel.h"
#include "RunEvents.h"
#include "SyncHost/ConnectionHandler.h"
#include "SyncHost/PairedDeviceStore.h"
#include "SyncHost/SyncHost.h"
#include "SyncHostFakes.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/SecureSession.h"

#include <QtCore/QDeadlineTimer>
#include <QtTest/QtTest>

#include <stdexcept>

using namespace kelvane;
using namespace std::chrono_literals;

// Needed for table columns of these types, as QTest stores each cell in a QVariant.
Q_DECLARE_METATYPE(kelvane::ClientMsg)
Q_DECLARE_METATYPE(kelvane::DeviceScope)
Q_DECLARE_METATYPE(kelvane::Verbosity)
Q_DECLARE_METATYPE(kelvane::AgentEvent)

using test::Phone;
using test::Rig;
using test::describeMsg;

namespace {

const SessionID kChat(QStringLiteral("S1"));

// Each call stamps the current time, so two events built from the same arguments need not be
// equal. Tests that compare events keep the object they pushed and compare against that.
AgentEvent makeEvent(quint64 seq, AgentEvent::Kind kind, const SessionID &chat = kChat)
{
    return AgentEvent(chat, seq, Timestamp::now(), BackendID::claudeCode, std::nullopt, std::move(kind));
}

// Every chunk carries the same message id, so several of them look like parts of one reply. A test
// that needs separate replies has to set its own ids.
TextChunk chunk(bool partial)
{
    return TextChunk{QStringLiteral("m1"), QStringLiteral("text"), partial, std::nullopt};
}

WireSessionSummary summary(quint64 lastSeq, SessionStatus status = SessionStatus::running,
                           const SessionID &chat = kChat)
{
    WireSessionSummary s;
    s.sessionID = chat;
    s.title = QStringLiteral("A chat");
    s.lastSeq = lastSeq;
    s.status = status;
    return s;
}

// The approval id is the same for every chat; only the session tells two of these requests apart.
ApprovalRequest approval(const SessionID &chat)
{
    ApprovalRequest request;
    request.id = ApprovalID(QStringLiteral("A1"));
    request.sessionID = chat;
    request.toolName = QStringLiteral("Bash");
    request.title = QStringLiteral("Run ls");
    return request;
}

// The label, token and pairing time are values no hello in these tests sends, so a test can tell
// whether a field of the record was kept or replaced.
PairedDevice storedDevice(const QString &id, const QByteArray &key, DeviceScope scope)
{
    PairedDevice device;
    device.deviceID = id;
    device.label = QStringLiteral("Old label");
    device.staticPublicKey = key;
    device.scope = scope;
    device.pushToken = QStringLiteral("old-token");
    device.pairedAt = Timestamp(1000);
    return device;
}

} // namespace

// Groups the slots by stage: handshake and hello, requests from the phone, then deliveries to it.
// Qt Test calls a _data slot to fill the table for the slot of the same name.
class TestConnectionHandler final : public QObject
{
    Q_OBJECT

private slots:
    void handshakeFailures_data();
    void handshakeFailures();
    void newDeviceGetsItsClaimOnce();
    void twoPhonesRacingOneCode();
    void knownDevicePairingAgain_data();
    void knownDevicePairingAgain();
    void reconnectKeepsStoredScope();
    void helloRightBehindHandshake();
    void registeredOnlyAfterWelcome();
    void stopDuringHello();
    void revokeDuringHandshake();
    void nothingServedAfterStop();

    void scopes_data();
    void scopes();
    void storeFailures_data();
    void storeFailures();
    void subscribeToUnknownChatRefused();
    void undecodableFrameKeepsConnection();

    void verbosity_data();
    void verbosity();
    void approvalsAndUpdatesReachWhom();
    void pushOrderOfOneEvent();
    void summariesCoalesced();
    void snapshotPagedToFrames();
    void oversizeEventDropped();
    void eventAtTheFrameLimit();
    void subscriptionsBounded();
    void answersLargerThanAFrame();
    void reservedDeviceIDs_data();
    void reservedDeviceIDs();
};

// ---- Handshake and hello ---------------------------------------------------------------------

namespace {

// Listed roughly by how far the connection gets before it fails: at the first frame, during the
// handshake, or at the hello once a session exists.
enum class Failure {
    silentPeer,
    notAPreamble,
    preambleVersion,
    pairWithoutCode,
    pairWrongSecret,
    reconnectUnknown,
    reconnectOtherKey,
    endBeforeHello,
    undecryptableHello,
    pingBeforeHello,
    helloVersion,
    helloOtherDevice,
};

} // namespace

Q_DECLARE_METATYPE(Failure)

void TestConnectionHandler::handshakeFailures_data()
{
    // The expected frame count shows where the host gave up: 0 means before it answered the
    // handshake, 1 means its handshake message was its last, and 2 means it also sent a sealed
    // error.
    QTest::addColumn<Failure>("failure");
    // Frames the host wrote: handshake messages, and an error once the session exists.
    QTest::addColumn<int>("hostFrames");
    // Left empty where the host hangs up without a word, which is the case for every failure
    // before a session exists and for a hello that cannot be decrypted.
    QTest::addColumn<QString>("error");

    QTest::newRow("peer closes at once") << Failure::silentPeer << 0 << QString();
    QTest::newRow("first frame not a preamble") << Failure::notAPreamble << 0 << QString();
    QTest::newRow("preamble version 2") << Failure::preambleVersion << 0 << QString();
    QTest::newRow("pair without a code") << Failure::pairWithoutCode << 0 << QString();
    QTest::newRow("pair with a wrong secret") << Failure::pairWrongSecret << 0 << QString();
    QTest::newRow("reconnect of an unknown device") << Failure::reconnectUnknown << 0 << QString();
    QTest::newRow("reconnect with another key") << Failure::reconnectOtherKey << 1 << QString();
    QTest::newRow("channel ends before the hello") << Failure::endBeforeHello << 1 << QString();
    QTest::newRow("hello that does not decrypt") << Failure::undecryptableHello << 1 << QString();
    QTest::newRow("ping instead of hello")
        << Failure::pingBeforeHello << 2 << QStringLiteral("error malformed expected hello");
    QTest::newRow("hello version 2") << Failure::helloVersion << 2
                                     << QStringLiteral("error protocolVersion protocol mismatch");
    QTest::newRow("hello names another device")
        << Failure::helloOtherDevice << 2 << QStringLiteral("error unauthorized device id mismatch");
}

void TestConnectionHandler::handshakeFailures()
{
    QFETCH(Failure, failure);
    QFETCH(int, hostFrames);
    QFETCH(QString, error);

    Rig rig;
    const QString id = QStringLiteral("phone-1");
    const DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    const bool reconnecting = failure == Failure::reconnectUnknown || failure == Failure::reconnectOtherKey;
    // Stores a record under the phone's id but with a freshly generated key, so the phone's own
    // key cannot match it.
    if (failure == Failure::reconnectOtherKey)
        test::await(
            rig.devices->upsert(storedDevice(id, DeviceIdentity::generate().staticPublicKey(), DeviceScope::view)));
    // Empty in every row but the one with another key. Comparing with it at the end covers both
    // rules at once: a failed attempt creates no record and alters no existing one.
    const std::optional<PairedDevice> before = rig.record(id);
    std::optional<SecretBytes> secret;
    // A code is pending in all the pairing rows except the one that tests its absence. The
    // reconnect rows go without one, since a reconnect does not use a code.
    if (failure != Failure::pairWithoutCode && !reconnecting)
        secret = rig.beginPairing();

    Phone phone = rig.connect(phoneIdentity);
    // The first switch sends the opening frame, or closes the channel; the second carries on from
    // there. The rows that already failed at the opening fall through to its empty default.
    switch (failure) {
    case Failure::silentPeer:
        phone.channel->close();
        break;
    case Failure::notAPreamble:
        phone.channel->send(QByteArrayLiteral("\xff\x01garbage"));
        break;
    case Failure::preambleVersion:
        phone.preamble(HandshakeMode::pair, id, 2);
        break;
    default:
        phone.preamble(reconnecting ? HandshakeMode::reconnect : HandshakeMode::pair, id);
        break;
    }
    const QByteArray hostKey = rig.hostIdentity.staticPublicKey();
    switch (failure) {
    case Failure::pairWithoutCode:
        QVERIFY(!phone.handshake(hostKey, SecretBytes(PairingPayload::freshSecret())));
        break;
    // The host has a pending code here, unlike in the row above, but the phone uses another fresh
    // secret, so the handshake must fail on the host's side before it answers.
    case Failure::pairWrongSecret:
        QVERIFY(!phone.handshake(hostKey, SecretBytes(PairingPayload::freshSecret())));
        break;
    case Failure::reconnectUnknown:
        QVERIFY(!phone.handshake(hostKey, std::nullopt));
        break;
    case Failure::reconnectOtherKey:
        QVERIFY(phone.handshake(hostKey, std::nullopt)); // the exchange completes, then the host hangs up
        break;
    case Failure::endBeforeHello:
        QVERIFY(phone.handshake(hostKey, secret));
        phone.channel->close();
        break;
    case Failure::undecryptableHello:
        QVERIFY(phone.handshake(hostKey, secret));
        // Forty bytes that were not sealed with the session's key. Before the hello such a frame
        // ends the connection; after the welcome it is only answered with an error, as
        // undecodableFrameKeepsConnection() shows.
        phone.channel->send(QByteArray(40, 'x'));
        break;
    case Failure::pingBeforeHello:
        QVERIFY(phone.handshake(hostKey, secret));
        phone.send(ClientMsg(ClientMsg::Ping{}));
        break;
    case Failure::helloVersion:
        QVERIFY(phone.handshake(hostKey, secret));
        phone.hello(id, DeviceScope::control, 2);
        break;
    case Failure::helloOtherDevice:
        QVERIFY(phone.handshake(hostKey, secret));
        phone.hello(QStringLiteral("phone-2"), DeviceScope::control);
        break;
    default:
        break;
    }

    // The host runs on the event loop, so the frames are counted only after it has closed its end,
    // when no more can follow.
    QTRY_VERIFY_WITH_TIMEOUT(rig.hostEnds.last()->isClosed(), 3000);
    const QList<QByteArray> sent = rig.hostEnds.last()->sent();
    QCOMPARE(sent.size(), hostFrames);
    // The error is sealed for the session, so the phone's session has to open it. That session
    // exists in every row that expects an error, as those rows finished the handshake.
    if (!error.isEmpty())
        QCOMPARE(describeMsg(phone.session->open<HostMsg>(sent.last())), error);
    QCOMPARE(rig.record(id), before);
    QVERIFY(!rig.record(QStringLiteral("phone-2")));
    QCOMPARE(rig.host->registeredCount(), 0);
    // A failed attempt leaves the code usable.
    QCOMPARE(rig.host->activePairingSecret().has_value(), secret.has_value());
}

// A new device is granted the scope it claims, its hello fills the stored record, and the code is
// used up by that one pairing. The second phone then tries the same secret and fails in the
// handshake already, because no pairing is in progress any more.
void TestConnectionHandler::newDeviceGetsItsClaimOnce()
{
    Rig rig;
    const SecretBytes secret = rig.beginPairing();
    Phone first = rig.connect();
    first.preamble(HandshakeMode::pair, QStringLiteral("phone-1"));
    QVERIFY(first.handshake(rig.hostIdentity.staticPublicKey(), secret));
    first.hello(QStringLiteral("phone-1"), DeviceScope::control, 1, QStringLiteral("token"), QStringLiteral("Pixel"));
    const std::optional<HostMsg> welcome = first.receive();
    QVERIFY(welcome && welcome->as<Welcome>());
    QCOMPARE(welcome->as<Welcome>()->grantedScope, DeviceScope::control);
    QCOMPARE(welcome->as<Welcome>()->host, rig.bridge->info);
    QVERIFY(rig.hostEnds.last()->isEstablished());

    const std::optional<PairedDevice> stored = rig.record(QStringLiteral("phone-1"));
    QVERIFY(stored);
    QCOMPARE(stored->scope, DeviceScope::control);
    QCOMPARE(stored->label, QStringLiteral("Pixel"));
    QCOMPARE(stored->pushToken, std::optional<QString>(QStringLiteral("token")));
    // The record holds the key the phone proved in the handshake; later reconnects are checked
    // against it.
    QCOMPARE(stored->staticPublicKey, first.identity.staticPublicKey());
    QVERIFY(!rig.host->activePairingSecret());

    // The same code again: no pairing in progress, and the phone sees only the end.
    Phone second = rig.connect();
    second.preamble(HandshakeMode::pair, QStringLiteral("phone-2"));
    QVERIFY(!second.handshake(rig.hostIdentity.staticPublicKey(), secret));
    // The host must not answer the handshake at all, so not a single frame goes out to a phone
    // with a spent code.
    QVERIFY(rig.hostEnds.last()->sent().isEmpty());
    QVERIFY(!rig.record(QStringLiteral("phone-2")));
}

void TestConnectionHandler::twoPhonesRacingOneCode()
{
    Rig rig;
    const SecretBytes secret = rig.beginPairing();
    Phone a = rig.connect();
    Phone b = rig.connect();
    a.preamble(HandshakeMode::pair, QStringLiteral("phone-a"));
    b.preamble(HandshakeMode::pair, QStringLiteral("phone-b"));
    // Both finish the handshake while the code is still pending.
    QVERIFY(a.handshake(rig.hostIdentity.staticPublicKey(), secret));
    QVERIFY(b.handshake(rig.hostIdentity.staticPublicKey(), secret));
    // The code is spent at the hello and not in the handshake, which is why both phones could get
    // this far. The host must check again at this point, or one code would pair two devices.
    a.hello(QStringLiteral("phone-a"), DeviceScope::control);
    b.hello(QStringLiteral("phone-b"), DeviceScope::control);
    const std::optional<HostMsg> toA = a.receive();
    const std::optional<HostMsg> toB = b.receive();
    QVERIFY(toA && toB);
    // Whichever hello the host reads first pairs; the other is refused and hung up on.
    const bool aWon = toA->as<Welcome>() != nullptr;
    const HostMsg &refusal = aWon ? *toB : *toA;
    QCOMPARE(describeMsg(refusal), QStringLiteral("error unauthorized no pairing in progress"));
    QVERIFY((aWon ? b : a).ended());
    // The winner's channel has to stay open, so this waits just 50 ms for an end that should not
    // come. The loser's channel, above, must really end.
    QVERIFY(!(aWon ? a : b).ended(50ms));
    QCOMPARE(bool(rig.record(QStringLiteral("phone-a"))), aWon);
    QCOMPARE(bool(rig.record(QStringLiteral("phone-b"))), !aWon);
}

void TestConnectionHandler::knownDevicePairingAgain_data()
{
    QTest::addColumn<bool>("sameKey");
    QTest::newRow("the same install") << true;
    QTest::newRow("another key under that id") << false;
}

void TestConnectionHandler::knownDevicePairingAgain()
{
    // Pairing again keeps the record's scope and age; an id already paired to another key is
    // refused, so no phone takes over another's name (it is revoked first), and the code stays.
    QFETCH(bool, sameKey);
    Rig rig;
    const QString id = QStringLiteral("phone-1");
    const DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    // Either the phone's own key, as if the same install paired again, or one it does not hold, as
    // if the id belonged to another phone.
    const QByteArray storedKey = sameKey ? phoneIdentity.staticPublicKey() : DeviceIdentity::generate().staticPublicKey();
    const PairedDevice old = storedDevice(id, storedKey, DeviceScope::view);
    test::await(rig.devices->upsert(old));
    const SecretBytes secret = rig.beginPairing();
    Phone phone = rig.connect(phoneIdentity);
    phone.preamble(HandshakeMode::pair, id);
    QVERIFY(phone.handshake(rig.hostIdentity.staticPublicKey(), secret));
    phone.hello(id, DeviceScope::control, 1, std::nullopt, QStringLiteral("New label"));
    const std::optional<HostMsg> reply = phone.receive();
    QVERIFY(reply);
    const PairedDevice stored = *rig.record(id);
    // These four checks hold in both rows. When the pairing succeeds, the claim of control scope
    // does not raise the stored view scope, and a hello without a token leaves the old token in
    // place.
    QCOMPARE(stored.staticPublicKey, storedKey);
    QCOMPARE(stored.scope, DeviceScope::view);
    QCOMPARE(stored.pairedAt, old.pairedAt);
    QCOMPARE(stored.pushToken, old.pushToken);
    if (!sameKey) {
        QCOMPARE(describeMsg(*reply), QStringLiteral("error unauthorized device id already paired"));
        QVERIFY(phone.ended());
        QCOMPARE(stored.label, old.label);
        QVERIFY(rig.host->activePairingSecret());
        return;
    }
    QVERIFY(reply->as<Welcome>());
    QCOMPARE(reply->as<Welcome>()->grantedScope, DeviceScope::view);
    QCOMPARE(stored.label, QStringLiteral("New label"));
    // storedDevice() does not set this field, so a value here comes from the connection just made.
    QVERIFY(stored.lastSeenAt);
    QVERIFY(!rig.host->activePairingSecret()); // the code is used up
}

// The stored scope decides on a reconnect, not the claimed one: the record says approve, the hello
// claims control, and approve is granted. The push token is taken from the hello, so a phone can
// renew it without pairing again.
void TestConnectionHandler::reconnectKeepsStoredScope()
{
    Rig rig;
    const DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    test::await(rig.devices->upsert(
        storedDevice(QStringLiteral("phone-1"), phoneIdentity.staticPublicKey(), DeviceScope::approve)));
    // A code is pending at the same time although this phone does not use it; its handshake runs
    // without a secret.
    const SecretBytes pending = rig.beginPairing();
    Phone phone = rig.connect(phoneIdentity);
    phone.preamble(HandshakeMode::reconnect, QStringLiteral("phone-1"));
    QVERIFY(phone.handshake(rig.hostIdentity.staticPublicKey(), std::nullopt));
    phone.hello(QStringLiteral("phone-1"), DeviceScope::control, 1, QStringLiteral("new-token"));
    const std::optional<HostMsg> welcome = phone.receive();
    QVERIFY(welcome && welcome->as<Welcome>());
    QCOMPARE(welcome->as<Welcome>()->grantedScope, DeviceScope::approve);
    QCOMPARE(rig.record(QStringLiteral("phone-1"))->pushToken, std::optional<QString>(QStringLiteral("new-token")));
    QVERIFY(rig.host->activePairingSecret() == pending); // a reconnect leaves the code alone
}

void TestConnectionHandler::helloRightBehindHandshake()
{
    Rig rig;
    const SecretBytes secret = rig.beginPairing();
    Phone phone = rig.connect();
    phone.preamble(HandshakeMode::pair, QStringLiteral("phone-1"));
    QByteArray last;
    // With the extra argument the last handshake message is handed back instead of being sent, so
    // the test can send it together with what follows.
    QVERIFY(phone.handshake(rig.hostIdentity.staticPublicKey(), secret, &last));
    Hello hello;
    hello.deviceID = QStringLiteral("phone-1");
    hello.scopeClaim = DeviceScope::view;
    // The hello is sealed before the ping and also sent before it: a secure session opens its
    // messages in the order they were sealed.
    const QByteArray sealedHello = phone.sealed(ClientMsg(hello));
    const QByteArray sealedPing = phone.sealed(ClientMsg(ClientMsg::Ping{}));
    // All three in one go, before the host has run at all.
    phone.channel->send(last);
    // The host finds these frames queued behind the message that completes the handshake. It must
    // take exactly one frame as handshake and read the rest as session messages; losing or
    // misreading one would leave the phone without its welcome or its pong.
    phone.channel->send(sealedHello);
    phone.channel->send(sealedPing);
    const std::optional<HostMsg> welcome = phone.receive();
    QVERIFY(welcome && welcome->as<Welcome>());
    const std::optional<HostMsg> pong = phone.receive();
    QVERIFY(pong && pong->as<HostMsg::Pong>());
}

void TestConnectionHandler::registeredOnlyAfterWelcome()
{
    Rig rig;
    const SecretBytes secret = rig.beginPairing();
    Phone phone = rig.connect();
    phone.preamble(HandshakeMode::pair, QStringLiteral("phone-1"));
    QVERIFY(phone.handshake(rig.hostIdentity.staticPublicKey(), secret));
    // Gives the host time to finish its side of the handshake, so the zero below means that a
    // finished handshake alone does not register a connection.
    QTest::qWait(20);
    QCOMPARE(rig.host->registeredCount(), 0);
    QVERIFY(rig.bridge->push(HostBroadcast::dashboard({})));
    // Waits until the host has taken the broadcast off the queue. Without this the dashboard could
    // still be waiting when the hello arrives and reach the phone after the welcome.
    QTRY_COMPARE(rig.bridge->broadcastsWaiting(), 0);
    phone.hello(QStringLiteral("phone-1"), DeviceScope::view);
    // The dashboard made before the welcome is not kept for later.
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("welcome")});
    QCOMPARE(rig.host->registeredCount(), 1);
}

void TestConnectionHandler::stopDuringHello()
{
    Rig rig;
    const SecretBytes secret = rig.beginPairing();
    Phone phone = rig.connect();
    phone.preamble(HandshakeMode::pair, QStringLiteral("phone-1"));
    QVERIFY(phone.handshake(rig.hostIdentity.staticPublicKey(), secret));
    // While this latch is unset the bridge does not answer, which holds the handler at the point
    // between reading the hello and sending the welcome.
    rig.bridge->hold = AsyncLatch<bool>();
    phone.hello(QStringLiteral("phone-1"), DeviceScope::control);
    QTRY_VERIFY(rig.bridge->hostInfoCalls > 0); // the handler now waits for the host facts
    // The stop has to be complete before the latch is released. In the other order the handler
    // could run on and send the welcome, and the test would show nothing about stopping.
    test::await(rig.host->stop());
    rig.bridge->hold->set(true);
    QVERIFY(phone.ended());
    QCOMPARE(rig.hostEnds.last()->sent().size(), 1); // the handshake message, no welcome
    // The phone got no welcome, so it must not be left in the records as paired either.
    QVERIFY(!rig.record(QStringLiteral("phone-1")));
    QCOMPARE(rig.host->registeredCount(), 0);
}

void TestConnectionHandler::revokeDuringHandshake()
{
    Rig rig;
    const DeviceIdentity identity = DeviceIdentity::generate();
    test::await(rig.devices->upsert(storedDevice(QStringLiteral("phone-1"), identity.staticPublicKey(), DeviceScope::control)));
    Phone phone = rig.connect(identity);
    phone.preamble(HandshakeMode::reconnect, QStringLiteral("phone-1"));
    // The phone sends its preamble and then nothing more, so the connection stays in the middle of
    // the handshake. The count and the short wait let the host read the preamble, which is where
    // it learns the device id.
    QTRY_COMPARE_WITH_TIMEOUT(rig.host->openConnectionCount(), 1, 3000);
    QTest::qWait(20);
    // The connection is not registered yet, so revoking has to reach it as well and not only those
    // that were welcomed. Otherwise the phone could complete the handshake after its record was
    // removed.
    test::await(rig.host->revoke(QStringLiteral("phone-1")));
    QVERIFY(phone.ended());
    QVERIFY(rig.hostEnds.last()->sent().isEmpty());
    QVERIFY(!rig.record(QStringLiteral("phone-1")));
}

void TestConnectionHandler::nothingServedAfterStop()
{
    Rig rig;
    Phone phone = rig.welcomed(DeviceScope::control);
    // The frames sent so far are the handshake and the welcome; the final comparison shows that
    // none were added.
    const qsizetype before = rig.hostEnds.last()->sent().size();
    rig.bridge->hold = AsyncLatch<bool>();
    phone.send(ClientMsg(ClientMsg::ListSessions{}));
    phone.send(ClientMsg(ClientMsg::Ping{})); // queued behind the waiting request
    // Stops the host only once the list request is inside the bridge. At that point one request is
    // waiting for its answer and the ping is queued behind it, and neither may be served after the
    // stop.
    QTRY_VERIFY_WITH_TIMEOUT(rig.bridge->calls.contains(QStringLiteral("sessionSummaries")), 3000);
    test::await(rig.host->stop());
    rig.bridge->hold->set(true);
    QVERIFY(phone.ended());
    QCOMPARE(rig.hostEnds.last()->sent().size(), before); // neither the list nor the pong
}

// ---- Dispatch --------------------------------------------------------------------------------

namespace {

// One request with all that should come of it when the scope suffices. An empty scope means that
// view, the lowest, is enough.
struct Sample
{
    const char *name;
    ClientMsg message;
    std::optional<DeviceScope> needs;
    QStringList calls;   // what the store is asked
    QStringList replies; // what the phone then receives, before the pong
};

// One sample for each message type. The call strings are the form in which the fake bridge logs
// them: the operation, then its arguments, with "(none)" for an absent one. The approval's entry
// ends in the device id, so it also checks that an answer is recorded under the phone that gave
// it. Most commands have no reply of their own, hence the empty lists.
QList<Sample> samples()
{
    const ProjectID project(QStringLiteral("P1"));
    const TodoID todo(QStringLiteral("T1"));
    StartChatRequest start;
    start.projectID = project;
    start.message = QStringLiteral("go");
    CaptureTodoRequest capture;
    capture.text = QStringLiteral("buy milk");
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    const auto A = DeviceScope::approve;
    const auto C = DeviceScope::control;
    const std::optional<DeviceScope> none;
    const QStringList nothing;
    return {
        {"hello", ClientMsg(Hello{}), none, nothing, nothing},
        {"subscribe", ClientMsg(subscribe), none, {"snapshot S1 (none)"}, {"snapshot"}},
        {"unsubscribe", ClientMsg(ClientMsg::Unsubscribe{kChat}), none, nothing, nothing},
        {"approvalRespond",
         ClientMsg(ClientMsg::ApprovalRespond{ApprovalID(QStringLiteral("A1")), Decision::allow()}),
         A,
         {"respondToApproval A1 decidedBy phone-1"},
         nothing},
        {"sendInput",
         ClientMsg(ClientMsg::SendInput{kChat, AgentInput::fromText(QStringLiteral("hi"))}),
         A,
         {"sendInput S1 hi"},
         nothing},
        {"interrupt", ClientMsg(ClientMsg::Interrupt{kChat}), C, {"interrupt S1"}, nothing},
        {"startChat", ClientMsg(ClientMsg::StartChat{start}), C, {"startChat P1 go"}, nothing},
        {"captureTodo", ClientMsg(ClientMsg::CaptureTodo{capture}), C, {"captureTodo buy milk"}, nothing},
        {"dispatchTodo", ClientMsg(ClientMsg::DispatchTodo{todo, project}), C, {"dispatchTodo T1 P1"}, nothing},
        {"setTodoStatus",
         ClientMsg(ClientMsg::SetTodoStatus{todo, TodoStatus::done}),
         C,
         {"remoteSetTodoStatus T1 done"},
         nothing},
        {"deleteTodo", ClientMsg(ClientMsg::DeleteTodo{todo}), C, {"remoteDeleteTodo T1"}, nothing},
        {"renameSession",
         ClientMsg(ClientMsg::RenameSession{kChat, QStringLiteral("New")}),
         C,
         {"renameSession S1 New"},
         nothing},
        {"setFavorite", ClientMsg(ClientMsg::SetFavorite{kChat, true}), C, {"setFavorite S1 true"}, nothing},
        {"setArchived", ClientMsg(ClientMsg::SetArchived{kChat, true}), C, {"setArchived S1 true"}, nothing},
        {"deleteSession", ClientMsg(ClientMsg::DeleteSession{kChat}), C, {"deleteSessionRemote S1"}, nothing},
        {"integrate",
         ClientMsg(ClientMsg::Integrate{kChat, IntegrationMode::squash}),
         C,
         {"integrate S1 squash"},
         nothing},
        {"discard", ClientMsg(ClientMsg::Discard{kChat}), C, {"discard S1"}, nothing},
        {"setSessionModel",
         ClientMsg(ClientMsg::SetSessionModel{kChat, QStringLiteral("opus")}),
         C,
         {"setSessionModel S1 opus"},
         nothing},
        {"setSessionEffort",
         ClientMsg(ClientMsg::SetSessionEffort{kChat, std::nullopt}),
         C,
         {"setSessionEffort S1 (none)"},
         nothing},
        {"setSessionAuto", ClientMsg(ClientMsg::SetSessionAuto{kChat, true}), C, {"setSessionAuto S1 true"}, nothing},
        {"setSessionAutoShip",
         ClientMsg(ClientMsg::SetSessionAutoShip{kChat, false}),
         C,
         {"setSessionAutoShip S1 false"},
         nothing},
        {"setSessionShipBranch",
         ClientMsg(ClientMsg::SetSessionShipBranch{kChat, QStringLiteral("main")}),
         C,
         {"setSessionShipBranch S1 main"},
         nothing},
        {"listSessions", ClientMsg(ClientMsg::ListSessions{}), none, {"sessionSummaries"}, {"sessionList"}},
        {"listDashboard", ClientMsg(ClientMsg::ListDashboard{}), none, {"dashboardSnapshot"}, {"dashboard"}},
        {"ping", ClientMsg(ClientMsg::Ping{}), none, nothing, {"pong"}},
    };
}

// Takes the last sequence number from the last event, so the events must be passed in ascending
// order; without events it is 0. The cursor matches it, meaning that the snapshot covers the
// history up to that event.
SessionSnapshot snapshotOf(const SessionID &chat, QList<AgentEvent> events = {})
{
    SessionSnapshot snapshot;
    snapshot.summary = summary(events.isEmpty() ? 0 : events.last().seq(), SessionStatus::running, chat);
    snapshot.recentEvents = std::move(events);
    snapshot.cursor = snapshot.summary.lastSeq;
    return snapshot;
}

} // namespace

void TestConnectionHandler::scopes_data()
{
    QTest::addColumn<ClientMsg>("message");
    QTest::addColumn<DeviceScope>("scope");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("replies");

    const QList<Sample> all = samples();
    // The number of samples must equal the number of message types, so a type added to the variant
    // fails here until it has a sample and its required scope is stated.
    QCOMPARE(all.size(), int(std::variant_size_v<ClientMsg::Payload>));
    for (const Sample &sample : all) {
        for (const DeviceScope scope : {DeviceScope::view, DeviceScope::approve, DeviceScope::control}) {
            QStringList calls = sample.calls;
            QStringList replies = sample.replies;
            if (sample.message.as<ClientMsg::Ping>())
                replies.clear(); // its pong is the one that ends the reading
            // Relies on the scopes being ordered view, approve, control. A refused request must
            // not reach the bridge, so the expected calls are cleared. For example, sendInput from
            // view gives "error unauthorized scope too low S1", and interrupt from approve gives
            // "error unauthorized control scope required S1".
            if (sample.needs && scope < *sample.needs) {
                calls.clear();
                const std::optional<SessionID> chat = ConnectionHandler::sessionOf(sample.message);
                QString line = QStringLiteral("error unauthorized ")
                               + (*sample.needs == DeviceScope::approve ? QStringLiteral("scope too low")
                                                                        : QStringLiteral("control scope required"));
                // The chat id ends the line only when the request names a chat; captureTodo, for
                // one, names none and gets the bare text.
                if (chat)
                    line += QLatin1Char(' ') + chat->rawValue();
                replies = {line};
            }
            QTest::addRow("%s from %s", sample.name, qPrintable(toRawValue(scope)))
                << sample.message << scope << calls << replies;
        }
    }
}

void TestConnectionHandler::scopes()
{
    QFETCH(ClientMsg, message);
    QFETCH(DeviceScope, scope);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, replies);

    Rig rig;
    // Lets the subscribe row succeed; a chat without a snapshot is refused as unknown.
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone phone = rig.welcomed(scope);
    // Drops the calls made while the phone was being welcomed, such as the request for the host
    // facts, so that only those of the message under test are compared.
    rig.bridge->calls.clear();
    phone.send(message);
    // Reads descriptions of all messages up to a pong. As requests are answered in order, this
    // also proves that a command with no reply really had none, without waiting for a timeout.
    QCOMPARE(phone.untilPong(), replies);
    QCOMPARE(rig.bridge->calls, calls);
    QVERIFY(!rig.hostEnds.last()->isClosed());
}

// Separates two kinds of failure. An error already made for the wire keeps its code and text. Any
// other exception becomes a backpressure error with its message and, if the request names a chat,
// that chat's id: "disk full" for a sendInput to S1 arrives as "error backpressure disk full S1".
void TestConnectionHandler::storeFailures_data()
{
    QTest::addColumn<ClientMsg>("message");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("wireError");
    QTest::addColumn<QString>("reply");

    const ClientMsg answer(ClientMsg::ApprovalRespond{ApprovalID(QStringLiteral("A1")), Decision::deny()});
    const ClientMsg input(ClientMsg::SendInput{kChat, AgentInput::fromText(QStringLiteral("hi"))});
    StartChatRequest start;
    start.projectID = ProjectID(QStringLiteral("P1"));
    QTest::newRow("wire error passed on") << answer << QStringLiteral("respondToApproval") << true
                                          << QStringLiteral("error alreadyResolved approval already resolved");
    QTest::newRow("other error names the chat")
        << input << QStringLiteral("sendInput") << false << QStringLiteral("error backpressure disk full S1");
    QTest::newRow("other error without a chat") << ClientMsg(ClientMsg::StartChat{start}) << QStringLiteral("startChat")
                                                << false << QStringLiteral("error backpressure disk full");
    QTest::newRow("failed delete is no success")
        << ClientMsg(ClientMsg::DeleteSession{kChat}) << QStringLiteral("deleteSessionRemote") << false
        << QStringLiteral("error backpressure disk full S1");
}

void TestConnectionHandler::storeFailures()
{
    QFETCH(ClientMsg, message);
    QFETCH(QString, operation);
    QFETCH(bool, wireError);
    QFETCH(QString, reply);

    Rig rig;
    // The bridge runs this function when the named operation is called, so the exception comes out
    // of the bridge and passes through the handler as a real one would.
    rig.bridge->failures.insert(operation, [wireError] {
        if (wireError)
            throw WireError(WireError::Code::alreadyResolved, QStringLiteral("approval already resolved"));
        throw std::runtime_error("disk full");
    });
    Phone phone = rig.welcomed(DeviceScope::control);
    phone.send(message);
    QCOMPARE(phone.untilPong(), QStringList{reply});
    // A failed request is the phone's answer and no reason to hang up.
    QVERIFY(!rig.hostEnds.last()->isClosed());
}

void TestConnectionHandler::subscribeToUnknownChatRefused()
{
    Rig rig;
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = SessionID(QStringLiteral("S9"));
    // The sequence number must be passed on to the bridge, which logs it as the trailing 4 in the
    // call below.
    subscribe.sinceSeq = 4;
    subscribe.verbosity = Verbosity::statusOnly;
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("error unknownSession no such session S9")});
    QCOMPARE(rig.bridge->calls.last(), QStringLiteral("snapshot S9 4"));
    // Nothing is kept for it: a phone cannot grow the host's memory with chats that do not exist.
    QVERIFY(rig.bridge->push(
        HostBroadcast::events(subscribe.sessionID, {makeEvent(5, test::runEnded(1), subscribe.sessionID)})));
    QCOMPARE(phone.untilPong(), QStringList());
}

void TestConnectionHandler::undecodableFrameKeepsConnection()
{
    Rig rig;
    Phone phone = rig.welcomed(DeviceScope::view);
    // These bytes cannot be opened by the session. The failed attempt must also leave the
    // session's receiving state unchanged, or the next real message, the ping behind untilPong(),
    // would no longer decrypt.
    phone.channel->send(QByteArray(64, '\x07'));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("error malformed undecodable frame")});
    phone.send(ClientMsg(Hello{})); // a second hello: no reply, no change
    QCOMPARE(phone.untilPong(), QStringList());
    QVERIFY(!rig.hostEnds.last()->isClosed());
}

// ---- Delivery --------------------------------------------------------------------------------

namespace {

// Samples of the event kinds. Text and thinking come twice, partial and whole, because the filter
// treats the pieces of a stream differently from the finished block. verbosity_data() matches on
// these names, so renaming one here changes what it expects.
QList<std::pair<QString, AgentEvent::Kind>> kindSamples()
{
    ToolCall call{QStringLiteral("c1"), QStringLiteral("Bash"), JSONValue(), std::nullopt};
    ApprovalResolved resolved;
    resolved.id = ApprovalID(QStringLiteral("A1"));
    return {
        {QStringLiteral("sessionStarted"), AgentEvent::Kind::sessionStarted({})},
        {QStringLiteral("userText partial"), AgentEvent::Kind::userText(chunk(true))},
        {QStringLiteral("userText whole"), AgentEvent::Kind::userText(chunk(false))},
        {QStringLiteral("assistantText partial"), AgentEvent::Kind::assistantText(chunk(true))},
        {QStringLiteral("assistantText whole"), AgentEvent::Kind::assistantText(chunk(false))},
        {QStringLiteral("thinking partial"), AgentEvent::Kind::thinking(chunk(true))},
        {QStringLiteral("thinking whole"), AgentEvent::Kind::thinking(chunk(false))},
        {QStringLiteral("toolCallStarted"), AgentEvent::Kind::toolCallStarted(call)},
        {QStringLiteral("toolCallInputDelta"),
         AgentEvent::Kind::toolCallInputDelta({QStringLiteral("c1"), QStringLiteral("{")})},
        {QStringLiteral("toolCallCompleted"), AgentEvent::Kind::toolCallCompleted(call)},
        {QStringLiteral("toolResult"), AgentEvent::Kind::toolResult({QStringLiteral("c1"), JSONValue(), false})},
        {QStringLiteral("fileChange"), AgentEvent::Kind::fileChange({QStringLiteral("a.txt")})},
        {QStringLiteral("approvalRequested"), AgentEvent::Kind::approvalRequested(approval(kChat))},
        {QStringLiteral("approvalResolved"), AgentEvent::Kind::approvalResolved(resolved)},
        {QStringLiteral("usage"), AgentEvent::Kind::usage({})},
        {QStringLiteral("rateLimit"), AgentEvent::Kind::rateLimit({})},
        {QStringLiteral("turnCompleted"), AgentEvent::Kind::turnCompleted({})},
        {QStringLiteral("runFinished"), test::runEnded(5)},
        {QStringLiteral("error"), AgentEvent::Kind::error({false, QStringLiteral("boom"), std::nullopt})},
        {QStringLiteral("note"), AgentEvent::Kind::note({QStringLiteral("note")})},
        {QStringLiteral("raw"), AgentEvent::Kind::raw({JSONValue()})},
    };
}

} // namespace

void TestConnectionHandler::verbosity_data()
{
    QTest::addColumn<Verbosity>("verbosity");
    QTest::addColumn<AgentEvent>("event");
    QTest::addColumn<bool>("forwarded");

    // Only pieces that a later whole message makes up for are dropped. A partial user text is not
    // among them and still goes out at coalesced.
    const QSet<QString> droppedWhenCoalesced = {QStringLiteral("assistantText partial"),
                                                QStringLiteral("thinking partial"),
                                                QStringLiteral("toolCallInputDelta")};
    for (const auto &[name, kind] : kindSamples()) {
        for (const Verbosity v : {Verbosity::full, Verbosity::coalesced, Verbosity::statusOnly}) {
            // Full forwards everything, coalesced everything but the three kinds above, and
            // statusOnly just the end of a run. With 21 samples and 3 levels this makes 63 rows,
            // of which 21 + 18 + 1 = 40 are forwarded.
            const bool forwarded = v == Verbosity::full
                                   || (v == Verbosity::coalesced && !droppedWhenCoalesced.contains(name))
                                   || (v == Verbosity::statusOnly && name == QStringLiteral("runFinished"));
            QTest::addRow("%s at %s", qPrintable(name), qPrintable(toRawValue(v)))
                << v << makeEvent(7, kind) << forwarded;
        }
    }
}

void TestConnectionHandler::verbosity()
{
    QFETCH(Verbosity, verbosity);
    QFETCH(AgentEvent, event);
    QFETCH(bool, forwarded);

    Rig rig;
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    subscribe.verbosity = verbosity;
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("snapshot")});

    QVERIFY(rig.bridge->push(HostBroadcast::events(kChat, {event})));
    // The dashboard goes to this phone at any verbosity and so marks the end. If the event was
    // filtered out, the dashboard is the first thing to arrive, and the test need not wait for a
    // timeout to prove that something is missing.
    QVERIFY(rig.bridge->push(HostBroadcast::dashboard({})));
    const std::optional<HostMsg> first = phone.receive();
    QVERIFY(first);
    if (!forwarded) {
        QVERIFY(first->as<DashboardSnapshot>());
        return;
    }
    QVERIFY(first->as<EventBatch>());
    QCOMPARE(first->as<EventBatch>()->events, QList<AgentEvent>{event});
}

// Sends the same broadcasts to two phones. One has only view scope but watches the chat, at the
// lowest verbosity; the other has control scope and watches nothing. The difference between their
// lists shows that approval requests follow the subscription and not the scope.
void TestConnectionHandler::approvalsAndUpdatesReachWhom()
{
    Rig rig;
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone watching = rig.welcomed(DeviceScope::view, QStringLiteral("phone-1"));
    Phone other = rig.welcomed(DeviceScope::control, QStringLiteral("phone-2"));
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    subscribe.verbosity = Verbosity::statusOnly;
    watching.send(ClientMsg(subscribe));
    QCOMPARE(watching.untilPong(), QStringList{QStringLiteral("snapshot")});
    // Broadcasts go only to registered connections, so both must be registered before the first
    // push.
    rig.waitRegistered(2);

    ApprovalResolved resolved;
    resolved.id = ApprovalID(QStringLiteral("A1"));
    QVERIFY(
        rig.bridge->push(HostBroadcast::events(kChat, {makeEvent(1, AgentEvent::Kind::assistantText(chunk(true)))})));
    QVERIFY(rig.bridge->push(HostBroadcast::approvalRequested(approval(kChat))));
    // Nobody watches S2, so this request must show up in neither list. The one for the watched
    // chat goes to the first phone alone, while the resolution, the summary and the dashboard
    // reach both.
    QVERIFY(rig.bridge->push(HostBroadcast::approvalRequested(approval(SessionID(QStringLiteral("S2"))))));
    QVERIFY(rig.bridge->push(HostBroadcast::approvalResolved(resolved)));
    QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(1, SessionStatus::awaitingApproval))));
    QVERIFY(rig.bridge->push(HostBroadcast::dashboard({})));

    // A view connection still sees the approvals of the chat it watches; the filter emptied the
    // event list, so no events message.
    QCOMPARE(watching.untilPong(), (QStringList{QStringLiteral("approvalRequested"), QStringLiteral("approvalResolved"),
                                                QStringLiteral("sessionUpdated"), QStringLiteral("dashboard")}));
    QCOMPARE(other.untilPong(), (QStringList{QStringLiteral("approvalResolved"), QStringLiteral("sessionUpdated"),
                                             QStringLiteral("dashboard")}));
}

// The host must keep the order in which the store pushed things. One approval arrives twice on
// purpose, first as an event in the chat's history and then as a request of its own, and the phone
// should see the history first.
void TestConnectionHandler::pushOrderOfOneEvent()
{
    Rig rig;
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("snapshot")});

    // What the store pushes for one approval event and then a run end, in its order.
    const AgentEvent asked = makeEvent(1, AgentEvent::Kind::approvalRequested(approval(kChat)));
    const AgentEvent ended = makeEvent(2, test::runEnded(3));
    QVERIFY(rig.bridge->push(HostBroadcast::events(kChat, {asked})));
    QVERIFY(rig.bridge->push(HostBroadcast::approvalRequested(approval(kChat))));
    // Both summaries carry a new status, and a change of status goes out at once. A summary that
    // was held back would arrive late and break the expected order.
    QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(1, SessionStatus::awaitingApproval))));
    QVERIFY(rig.bridge->push(HostBroadcast::events(kChat, {ended})));
    QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(2, SessionStatus::finished))));
    QVERIFY(rig.bridge->push(HostBroadcast::dashboard({})));
    QCOMPARE(phone.untilPong(), (QStringList{QStringLiteral("events"), QStringLiteral("approvalRequested"),
                                             QStringLiteral("sessionUpdated"), QStringLiteral("events"),
                                             QStringLiteral("sessionUpdated"), QStringLiteral("dashboard")}));
}

void TestConnectionHandler::summariesCoalesced()
{
    ConnectionOptions options;
    // Both intervals get the same value, so the test does not depend on which of them applies to
    // the unwatched chat.
    options.coalescedSummaryInterval = 150ms;
    options.quietSummaryInterval = 150ms;
    Rig rig(options);
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    const SessionID watchedFull(QStringLiteral("S-full"));
    rig.bridge->snapshots.insert(watchedFull, snapshotOf(watchedFull));
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = watchedFull;
    subscribe.verbosity = Verbosity::full;
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("snapshot")});

    // A streaming chat the phone does not watch: progress only, in a burst.
    for (quint64 seq = 1; seq <= 5; ++seq)
        QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(seq))));
    // Every update of a chat watched in full goes out.
    for (quint64 seq = 1; seq <= 3; ++seq)
        QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(seq, SessionStatus::running, watchedFull))));
    QList<quint64> unwatched;
    QList<quint64> full;
    // Reads until nothing arrives for the given time. The updates are sorted by chat because the
    // two chats are treated differently and their messages may interleave.
    auto collect = [&](std::chrono::milliseconds limit) {
        while (auto message = phone.receive(limit)) {
            const auto *updated = message->as<HostMsg::SessionUpdated>();
            QVERIFY(updated);
            (updated->summary.sessionID == kChat ? unwatched : full).append(updated->summary.lastSeq);
        }
    };
    // Well over the interval of 150 ms, so a summary that was held back has gone out by the time
    // this returns.
    collect(400ms);
    QCOMPARE(full, (QList<quint64>{1, 2, 3}));
    // The first at once, the latest once the interval is over, none of those in between.
    QCOMPARE(unwatched, (QList<quint64>{1, 5}));

    // A change of state is not held back.
    unwatched.clear();
    // The quiet time before this is longer than the interval, so 6 goes out at once. 7 brings a
    // new status and goes at once too. 8 has the same status as 7 and must wait.
    QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(6))));
    QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(7, SessionStatus::awaitingApproval))));
    QVERIFY(rig.bridge->push(HostBroadcast::sessionUpdated(summary(8, SessionStatus::awaitingApproval))));
    // Shorter than the interval, so 8 cannot have been released yet; the longer reading after it
    // then picks it up.
    collect(50ms);
    QCOMPARE(unwatched, (QList<quint64>{6, 7}));
    collect(400ms);
    QCOMPARE(unwatched, (QList<quint64>{6, 7, 8}));
}

// A history too large for one frame is split: the snapshot takes the first events that fit, and
// the rest follow as event batches. Sixty texts of 100 characters are 6000 bytes before any
// framing, well above the limit of 4096.
void TestConnectionHandler::snapshotPagedToFrames()
{
    ConnectionOptions options;
    options.maxFrameSize = 4096;
    Rig rig(options);
    QList<AgentEvent> history;
    for (quint64 seq = 1; seq <= 60; ++seq) {
        TextChunk text = chunk(false);
        // Replies of their own: the blocks of one would travel joined.
        text.messageID = QStringLiteral("m%1").arg(seq);
        text.text = QString(100, QLatin1Char('a' + seq % 26));
        history.append(makeEvent(seq, AgentEvent::Kind::assistantText(text)));
    }
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat, history));
    Phone phone = rig.welcomed(DeviceScope::view);
    const qsizetype before = rig.hostEnds.last()->sent().size();
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    phone.send(ClientMsg(subscribe));

    QList<AgentEvent> received;
    const std::optional<HostMsg> first = phone.receive();
    QVERIFY(first && first->as<SessionSnapshot>());
    // The cursor names the end of the whole history, 60, although this frame holds fewer events;
    // the batches that follow fill the gap up to it.
    QCOMPARE(first->as<SessionSnapshot>()->cursor, quint64(60));
    received += first->as<SessionSnapshot>()->recentEvents;
    QVERIFY(received.size() < history.size());
    // The ping is queued behind the subscription, so its pong arrives after the last batch and
    // ends the loop.
    phone.send(ClientMsg(ClientMsg::Ping{}));
    int batches = 0;
    while (auto message = phone.receive()) {
        if (message->as<HostMsg::Pong>())
            break;
        QVERIFY(message->as<EventBatch>());
        received += message->as<EventBatch>()->events;
        ++batches;
    }
    QVERIFY(batches > 0);
    // The same history, in order, and no frame larger than the phone takes.
    QCOMPARE(received, history);
    const QList<QByteArray> sent = rig.hostEnds.last()->sent();
    // Counting the frames on the host's side shows that nothing else was sent. The sizes checked
    // next are those of the sealed frames, which is what the limit applies to.
    QCOMPARE(sent.size() - before, 1 + batches + 1); // snapshot, batches, pong
    for (qsizetype i = before; i < sent.size(); ++i)
        QVERIFY2(sent[i].size() <= options.maxFrameSize, qPrintable(QString::number(sent[i].size())));
}

void TestConnectionHandler::oversizeEventDropped()
{
    ConnectionOptions options;
    options.maxFrameSize = 2048;
    Rig rig(options);
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("snapshot")});

    TextChunk huge = chunk(false);
    // 5000 characters cannot fit into a frame of 2048 bytes however the batch is split. That event
    // alone is dropped: the small one pushed with it still arrives, and the connection stays open.
    huge.text = QString(5000, QLatin1Char('x'));
    const AgentEvent small = makeEvent(2, test::runEnded(1));
    QVERIFY(
        rig.bridge->push(HostBroadcast::events(kChat, {makeEvent(1, AgentEvent::Kind::assistantText(huge)), small})));
    const std::optional<HostMsg> batch = phone.receive();
    QVERIFY(batch && batch->as<EventBatch>());
    QCOMPARE(batch->as<EventBatch>()->events, QList<AgentEvent>{small});
    QVERIFY(!rig.hostEnds.last()->isClosed());
}

void TestConnectionHandler::eventAtTheFrameLimit()
{
    // A batch of one event needs a one-byte array head: an event that fills the frame to its
    // last byte still goes, in a batch of its own behind the one before it.
    ConnectionOptions options;
    options.maxFrameSize = 2048;
    Rig rig(options);
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("snapshot")});

    const AgentEvent before = makeEvent(1, test::runEnded(1));
    TextChunk text = chunk(false);
    // The size of the frame as it goes out: the encoded message with a batch of one event, plus
    // the tag that sealing adds.
    const auto sealedSize = [&](const AgentEvent &event) {
        return CBOREncoder().encode(HostMsg(EventBatch{kChat, {event}})).size() + CipherState::kTagSize;
    };
    text.text = QString(3000, QLatin1Char('x'));
    // Shortens the text one character at a time until the frame fits. Each is one byte in UTF-8,
    // and the CBOR length stays in its two-byte form over this range, so the size falls in steps
    // of one and stops exactly at 2048. The comparison below makes sure of that.
    while (sealedSize(makeEvent(2, AgentEvent::Kind::assistantText(text))) > options.maxFrameSize)
        text.text.chop(1);
    const AgentEvent full = makeEvent(2, AgentEvent::Kind::assistantText(text));
    QCOMPARE(sealedSize(full), options.maxFrameSize);
    // The first event leaves no room for the second in the same frame, so the host has to close
    // the batch and start another. An estimate that is one byte too careful would drop the second
    // event.
    QVERIFY(rig.bridge->push(HostBroadcast::events(kChat, {before, full})));
    QList<AgentEvent> received;
    while (auto message = phone.receive()) {
        QVERIFY2(message->as<EventBatch>(), qPrintable(describeMsg(*message)));
        received += message->as<EventBatch>()->events;
        if (received.size() >= 2)
            break;
    }
    QCOMPARE(received, (QList<AgentEvent>{before, full}));

    // The same for the events a snapshot carries beyond its own frame.
    const SessionID other(QStringLiteral("S2"));
    rig.bridge->snapshots.insert(other, snapshotOf(other, {makeEvent(1, test::runEnded(1), other),
                                                           makeEvent(2, AgentEvent::Kind::assistantText(text), other)}));
    subscribe.sessionID = other;
    phone.send(ClientMsg(subscribe));
    QList<AgentEvent> carried;
    // An event may travel in the snapshot or in a batch behind it; the test collects both and asks
    // only that the two arrive and that the large one comes last.
    while (auto message = phone.receive()) {
        if (const auto *snapshot = message->as<SessionSnapshot>())
            carried += snapshot->recentEvents;
        else if (const auto *batch = message->as<EventBatch>())
            carried += batch->events;
        if (carried.size() >= 2)
            break;
    }
    QCOMPARE(carried.size(), 2);
    QCOMPARE(carried.last().seq(), quint64(2));
}

void TestConnectionHandler::subscriptionsBounded()
{
    // A chat's later subscription replaces its earlier one; ids beyond a chat id's form and
    // chats past the cap are refused, so subscribes cannot grow the host's memory.
    Rig rig;
    rig.bridge->snapshots.insert(kChat, snapshotOf(kChat));
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    subscribe.verbosity = Verbosity::full;
    phone.send(ClientMsg(subscribe));
    subscribe.verbosity = Verbosity::statusOnly;
    phone.send(ClientMsg(subscribe));
    // Both subscriptions are answered with a snapshot, the replacing one as well, so the phone can
    // start over from a known state.
    QCOMPARE(phone.untilPong(), (QStringList{QStringLiteral("snapshot"), QStringLiteral("snapshot")}));
    // Watched at statusOnly now: a text event does not reach the phone, a run's end does.
    QVERIFY(rig.bridge->push(HostBroadcast::events(kChat, {makeEvent(1, AgentEvent::Kind::assistantText(chunk(false))),
                                                           makeEvent(2, test::runEnded(1))})));
    const std::optional<HostMsg> batch = phone.receive();
    QVERIFY(batch && batch->as<EventBatch>());
    QCOMPARE(batch->as<EventBatch>()->events.size(), 1);

    Subscribe huge;
    // An id of 200,000 characters is refused by its form alone. The error does not repeat the id,
    // and the call log checked below shows that the bridge was not asked for a snapshot of it.
    huge.sessionID = SessionID(QString(200'000, QLatin1Char('s')));
    phone.send(ClientMsg(huge));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("error unknownSession no such session")});
    QVERIFY(!rig.bridge->calls.last().startsWith(QStringLiteral("snapshot sss")));

    for (int i = 0; i < 512; ++i) {
        const SessionID chat(QStringLiteral("C%1").arg(i));
        rig.bridge->snapshots.insert(chat, snapshotOf(chat));
    }
    // Watching kChat and C0 to C510 makes 1 + 511 = 512, the most a connection may hold. C511 has
    // a snapshot like the others, so its refusal can only be due to the cap.
    for (int i = 0; i < 511; ++i) { // with kChat, 512
        subscribe.sessionID = SessionID(QStringLiteral("C%1").arg(i));
        phone.send(ClientMsg(subscribe));
    }
    QCOMPARE(phone.untilPong().size(), 511);
    subscribe.sessionID = SessionID(QStringLiteral("C511"));
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("error backpressure too many subscriptions C511")});
    // Once one goes, another may come.
    phone.send(ClientMsg(ClientMsg::Unsubscribe{kChat}));
    phone.send(ClientMsg(subscribe));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("snapshot")});
}

void TestConnectionHandler::answersLargerThanAFrame()
{
    // A chat list or dashboard too large for one frame gets an error the phone can show,
    // never silence.
    ConnectionOptions options;
    options.maxFrameSize = 2048;
    Rig rig(options);
    for (int i = 0; i < 100; ++i)
        rig.bridge->summaries.append(summary(quint64(i), SessionStatus::idle, SessionID(QStringLiteral("C%1").arg(i))));
    for (int i = 0; i < 100; ++i) {
        WireTodo todo;
        todo.id = TodoID(QStringLiteral("T%1").arg(i));
        todo.text = QStringLiteral("an idea of some length");
        rig.bridge->dashboard.todos.append(todo);
    }
    Phone phone = rig.welcomed(DeviceScope::view);
    phone.send(ClientMsg(ClientMsg::ListSessions{}));
    phone.send(ClientMsg(ClientMsg::ListDashboard{}));
    QCOMPARE(phone.untilPong(), (QStringList{QStringLiteral("error backpressure too many chats to list"),
                                            QStringLiteral("error backpressure the dashboard is too large to send")}));
    // With two chats left the list fits, and the same connection serves it, so the earlier refusal
    // left nothing behind.
    rig.bridge->summaries = rig.bridge->summaries.mid(0, 2);
    phone.send(ClientMsg(ClientMsg::ListSessions{}));
    QCOMPARE(phone.untilPong(), QStringList{QStringLiteral("sessionList")});
}

// Ids that are empty or only spaces, and names that already stand for something on the host's
// side. An approval records the device that decided it, so a phone with such an id could not be
// told apart from the host itself.
void TestConnectionHandler::reservedDeviceIDs_data()
{
    QTest::addColumn<QString>("deviceID");
    QTest::newRow("empty") << QString();
    QTest::newRow("blank") << QStringLiteral("  ");
    QTest::newRow("this machine's user") << QStringLiteral("mac-ui");
    QTest::newRow("a remembered rule") << QStringLiteral("always-rule");
    QTest::newRow("the system") << QStringLiteral("system");
}

void TestConnectionHandler::reservedDeviceIDs()
{
    // A device cannot take one of the names this machine records its own answers under.
    QFETCH(QString, deviceID);
    Rig rig;
    const SecretBytes secret = rig.beginPairing();
    Phone phone = rig.connect();
    phone.preamble(HandshakeMode::pair, deviceID);
    // The secret is the right one, so the refusal can only come from the id in the preamble. The
    // host hangs up before it answers the handshake, as the empty list of sent frames confirms,
    // and the code stays pending for another phone.
    QVERIFY(!phone.handshake(rig.hostIdentity.staticPublicKey(), secret));
    QVERIFY(phone.ended());
    QCOMPARE(rig.hostEnds.last()->sent().size(), 0);
    QVERIFY(!rig.record(deviceID));
    QVERIFY(rig.host->activePairingSecret());
}

// Supplies main() with an event loop but no GUI, which the host's asynchronous work needs. The moc
// output follows because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestConnectionHandler)
#include "tst_connectionhandler.moc"
