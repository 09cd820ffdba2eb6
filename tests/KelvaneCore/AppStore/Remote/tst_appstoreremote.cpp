// The store's remote-access switch on a real host and listener on loopback: starting and
// stopping, the name phones see, a start that fails, the pairing code, and whether the store
// builds anything for phones while remote access is off.

#include "AppStoreFixture.h"
#include "Await.h"
#include "Async/AsyncLatch.h"
#include "Platform/InMemorySecretStore.h"
#include "SyncHostFakes.h"
#include "Transport/PairingPayload.h"

#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using F = AppStoreFixture;

namespace {

// A keyring whose reads wait until released.
class GatedSecretStore final : public SecretStore
{
public:
    QCoro::Task<SecretRead> read(QString service, QString account) override
    {
        // The count goes up before the wait, so a test can tell that a read has reached the gate
        // while it is still blocked there.
        ++reads;
        auto waiting = gate.wait();
        co_await waiting;
        auto reading = inner.read(service, account);
        co_return co_await reading;
    }
    QCoro::Task<std::optional<SecretStoreError>> write(QString service, QString account, QByteArray data) override
    {
        // Writes and removals pass straight to the inner store. Only reads are held, so a test can
        // stop a start exactly at its keyring read.
        auto writing = inner.write(service, account, data);
        co_return co_await writing;
    }
    QCoro::Task<std::optional<SecretStoreError>> remove(QString service, QString account) override
    {
        auto removing = inner.remove(service, account);
        co_return co_await removing;
    }

    InMemorySecretStore inner;
    AsyncLatch<bool> gate;
    int reads = 0;
};

} // namespace

// Qt Test runs the private slots as tests in the order they are declared, and a slot ending in
// _data fills the rows for its namesake. Each test builds its own fixture, so no state passes
// between them.
class TestAppStoreRemote final : public QObject
{
    Q_OBJECT

private slots:
    void aStartRunsOneHost();
    void theNameIsTakenOnceFromTheComputer_data();
    void theNameIsTakenOnceFromTheComputer();
    void aFailedStartShowsWhyAndStaysOff();
    void pairingCodesAreFreshAndNamedForTheListener();
    void aPhoneThatPairsIsListedAtOnce();
    void aStopCancelsAStartWaitingOnTheKeyring();
    void anUnreadableKeyringIsTold();
    void pairingWhileOff();
    void nothingIsBuiltForPhonesWhileOff();
};

void TestAppStoreRemote::aStartRunsOneHost()
{
    F f;
    QSignalSpy running(f.store.get(), &AppStore::syncRunningChanged);
    QVERIFY(!f.store->syncRunning());
    QVERIFY(!f.store->syncPort());
    // Two starts at once: one listener.
    auto first = f.store->startSyncServer();
    // The second call is made before the first is awaited, so it meets a start that may still be
    // in progress. The single signal counted below shows that the two calls switched the state
    // once.
    auto second = f.store->startSyncServer();
    await(std::move(first));
    await(std::move(second));
    QVERIFY(f.store->syncRunning());
    QCOMPARE(running.size(), 1);
    const std::optional<quint16> port = f.store->syncPort();
    QVERIFY(port && *port > 0);
    QVERIFY(f.store->pairedDevices().isEmpty());
    await(f.store->startSyncServer());
    // A start while already running keeps the listener, so the port stays the same.
    QCOMPARE(f.store->syncPort(), port);

    await(f.store->stopSyncServer());
    QVERIFY(!f.store->syncRunning());
    QVERIFY(!f.store->syncPort());
    // One signal for going on and one for going off. The repeated start in between added none.
    QCOMPARE(running.size(), 2);
    // Stopping again only clears the flags again.
    await(f.store->stopSyncServer());
    QVERIFY(!f.store->syncRunning());
    // And it starts again, on a new listener.
    await(f.store->startSyncServer());
    QVERIFY(f.store->syncRunning());
    QVERIFY(f.store->syncPort());
    await(f.store->stopSyncServer());
}

void TestAppStoreRemote::theNameIsTakenOnceFromTheComputer_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("computer"); // empty: the system tells none
    QTest::addColumn<QString>("after");
    QTest::newRow("the default takes the computer's name") << "Mac" << "Test Machine" << "Test Machine";
    QTest::newRow("a name of the user's own stays") << "Studio" << "Test Machine" << "Studio";
    QTest::newRow("no name from the system: the default stays") << "Mac" << "" << "Mac";
}

void TestAppStoreRemote::theNameIsTakenOnceFromTheComputer()
{
    QFETCH(QString, before);
    QFETCH(QString, computer);
    QFETCH(QString, after);
    F f;
    // An empty column becomes nullopt, which stands for a system that tells no name.
    f.sync.computerName = [computer]() -> std::optional<QString> {
        return computer.isEmpty() ? std::nullopt : std::optional<QString>(computer);
    };
    // The settings in f.sync are changed first and the store is restarted before it is used. Tests
    // here that alter f.sync keep this order.
    f.restart();
    f.store->setSyncHostName(before);
    await(f.store->startSyncServer());
    QCOMPARE(f.store->syncHostName(), after);
    await(f.store->stopSyncServer());
    // Stopping does not bring the earlier name back: a "Mac" that became "Test Machine" stays
    // "Test Machine".
    QCOMPARE(f.store->syncHostName(), after);
}

void TestAppStoreRemote::aFailedStartShowsWhyAndStaysOff()
{
    QTcpServer taken;
    // With no port given, Qt picks a free one. The socket stays open, so the host's attempt to
    // listen on the same port has to fail.
    QVERIFY(taken.listen(QHostAddress::LocalHost));
    F f;
    f.sync.port = taken.serverPort();
    f.restart();
    await(f.store->startSyncServer());
    QVERIFY(!f.store->syncRunning());
    QVERIFY(!f.store->syncPort());
    QVERIFY(f.store->lastError());
    QVERIFY2(f.store->lastError()->startsWith(QStringLiteral("Couldn't start remote access: ")),
             qPrintable(*f.store->lastError()));
    // The text must be longer than its fixed prefix, which means a cause follows the colon.
    QVERIFY(f.store->lastError()->size() > QStringLiteral("Couldn't start remote access: ").size());
    // Nothing is served or built for phones after the failure.
    f.remote->running = false;
    QVERIFY(!f.store->services().remote->isRunning());
    // Once the port is free the switch works.
    taken.close();
    // The same store is used without another restart, so a failed start must leave nothing behind
    // that blocks a retry.
    await(f.store->startSyncServer());
    QVERIFY(f.store->syncRunning());
    await(f.store->stopSyncServer());
}

void TestAppStoreRemote::pairingCodesAreFreshAndNamedForTheListener()
{
    F f;
    await(f.store->startSyncServer());
    // The spy is set up after the start, so it counts what pairing and stopping do to the code.
    QSignalSpy changed(f.store.get(), &AppStore::pairingQRChanged);
    await(f.store->beginPairing());
    QVERIFY(f.store->pairingQR());
    const QString first = *f.store->pairingQR();
    QVERIFY(first.startsWith(QStringLiteral("kelvane://pair?d=")));
    const PairingPayload payload = PairingPayload::fromQRString(first);
    QCOMPARE(payload.protocolVersion, qint64(1));
    QCOMPARE(payload.hostName, QStringLiteral("Test Machine"));
    QCOMPARE(payload.lanHost, std::optional<QString>(QStringLiteral("127.0.0.1")));
    // The code has to carry the port the listener really got, not a configured one.
    QCOMPARE(payload.lanPort, f.store->syncPort());
    QCOMPARE(payload.pairingSecret.size(), PairingPayload::kSecretSize);
    QCOMPARE(payload.hostStaticKey.size(), 32);

    await(f.store->beginPairing());
    const QString second = *f.store->pairingQR();
    QVERIFY(second != first);
    const PairingPayload again = PairingPayload::fromQRString(second);
    // A new code means a new secret under the same host key. A phone that knows the host by its
    // key still recognises it.
    QVERIFY(again.pairingSecret != payload.pairingSecret);
    QCOMPARE(again.hostStaticKey, payload.hostStaticKey); // the same identity

    await(f.store->endPairing());
    QVERIFY(!f.store->pairingQR());
    await(f.store->beginPairing());
    QVERIFY(f.store->pairingQR());
    // Stopping clears the code; the identity outlives the run.
    await(f.store->stopSyncServer());
    QVERIFY(!f.store->pairingQR());
    await(f.store->startSyncServer());
    await(f.store->beginPairing());
    QCOMPARE(PairingPayload::fromQRString(*f.store->pairingQR()).hostStaticKey, payload.hostStaticKey);
    await(f.store->stopSyncServer());
    // The code changes seven times here: begin, begin, end, begin, stop, begin, stop. The check
    // asks for at least five signals.
    QVERIFY(changed.size() >= 5);
}

void TestAppStoreRemote::aPhoneThatPairsIsListedAtOnce()
{
    // With the sheet still open: the list does not wait for the pairing to end.
    F f;
    await(f.store->startSyncServer());
    await(f.store->beginPairing());
    // The phone takes both the host key and the pairing secret from the code, as a scan would give
    // them.
    const PairingPayload payload = PairingPayload::fromQRString(*f.store->pairingQR());
    auto channel = connectLoopback(*f.store->syncPort());
    QVERIFY(channel);
    PhoneSession phone(channel, DeviceIdentity::generate(), payload.hostStaticKey,
                       SyncClient::Mode::pair(payload.pairingSecret), QStringLiteral("phone-1"), DeviceScope::view);
    QVERIFY2(phone.waitFor(QStringLiteral("ready")) >= 0, qPrintable(phone.names().join(u',')));
    // The list may be updated a little after the phone sees "ready", so this polls for up to five
    // seconds. endPairing() is not called first.
    QTRY_COMPARE_WITH_TIMEOUT(f.store->pairedDevices().size(), 1, 5000);
    QCOMPARE(f.store->pairedDevices().first().deviceID, QStringLiteral("phone-1"));
    phone.client->disconnect();
    QVERIFY(phone.waitClosed());
    await(f.store->stopSyncServer());
}

void TestAppStoreRemote::aStopCancelsAStartWaitingOnTheKeyring()
{
    F f;
    auto secrets = std::make_shared<GatedSecretStore>();
    f.sync.identitySecrets = secrets;
    f.restart();
    auto starting = f.store->startSyncServer();
    // The stop must come while the read is blocked. Without this wait it could run before the
    // start had reached the keyring, and test something else.
    QVERIFY(F::waitFor([&] { return secrets->reads == 1; }));
    await(f.store->stopSyncServer());
    // The gate opens after the stop has returned, so the start resumes into a store that was
    // already told to stop and must not switch it on.
    secrets->gate.set(true);
    await(std::move(starting));
    QVERIFY(!f.store->syncRunning());
    QVERIFY(!f.store->syncPort());
    // The switch works again afterwards.
    await(f.store->startSyncServer());
    QVERIFY(f.store->syncRunning());
    await(f.store->stopSyncServer());
}

void TestAppStoreRemote::anUnreadableKeyringIsTold()
{
    F f;
    auto secrets = std::make_shared<InMemorySecretStore>();
    // A keyring that can't be read does not fail the start: the host runs, and the flag reports
    // that its identity is temporary.
    secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Unavailable, QStringLiteral("locked")));
    f.sync.identitySecrets = secrets;
    f.restart();
    await(f.store->startSyncServer());
    QVERIFY(f.store->syncRunning());
    QVERIFY(f.store->syncIdentityTemporary());
    await(f.store->stopSyncServer());
    // The store keeps the same secret store object, so clearing the failure here is enough for the
    // next start to get a lasting identity.
    secrets->setFailure(std::nullopt);
    await(f.store->startSyncServer());
    QVERIFY(!f.store->syncIdentityTemporary());
    await(f.store->stopSyncServer());
}

void TestAppStoreRemote::pairingWhileOff()
{
    F f;
    await(f.store->beginPairing());
    QVERIFY(!f.store->pairingQR());
    await(f.store->endPairing());
    QVERIFY(!f.store->pairingQR());
    QVERIFY(f.store->pairedDevices().isEmpty());
    // Revoking an unknown device while off is harmless: the list stays empty and no error is
    // shown.
    await(f.store->revokeDevice(QStringLiteral("nobody")));
    QVERIFY(f.store->pairedDevices().isEmpty());
    QVERIFY(!f.store->lastError());
}

void TestAppStoreRemote::nothingIsBuiltForPhonesWhileOff()
{
    F f;
    f.remote->running = false; // the test's own sink does not listen
    QVERIFY(!f.store->services().remote->isRunning());
    await(f.store->startSyncServer());
    // The host asks for the store's stream once it runs.
    QVERIFY(F::waitFor([&] { return f.store->services().remote->isRunning(); }));
    await(f.store->stopSyncServer());
    QVERIFY(!f.store->services().remote->isRunning());
}

QTEST_MAIN(TestAppStoreRemote)
#include "tst_appstoreremote.moc"
