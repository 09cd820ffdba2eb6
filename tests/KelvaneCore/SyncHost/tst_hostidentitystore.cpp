/*
 * Checks which identity HostIdentityStore::loadOrCreate ends up with, and which source it reports,
 * when the secret store is empty, holds a usable item, holds a damaged one, cannot be read or
 * refuses a write. Four of the tests run in process on fake stores, finishing the coroutine with
 * test::await and then comparing the returned identity with the bytes held under kService and
 * kAccount. The last test runs a probe program against a real keyring daemon on a private D-Bus
 * session and judges the lines it prints. The rule behind them is that a good stored identity must
 * survive, since a new one would have another fingerprint.
 */
#include "Await.h"
#include "Platform/InMemorySecretStore.h"
#include "RunProcess.h"
#include "SyncHost/HostIdentityStore.h"
#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

using namespace kelvane;
using Source = HostIdentityStore::Loaded::Source;

namespace {

// Converted once, so that the tests plant and inspect the very item that loadOrCreate looks up.
const QString kService = QString::fromLatin1(HostIdentityStore::kService);
const QString kAccount = QString::fromLatin1(HostIdentityStore::kAccount);

// Reads answer as the inner store does; every write fails.
class ReadOnlyStore final : public SecretStore
{
public:
    QCoro::Task<SecretRead> read(QString service, QString account) override
    {
        // With nothing in the inner store this is an empty value without an error, which means "no
        // item yet" and not "unreadable". That difference is what lets loadOrCreate go on to its
        // write.
        co_return SecretRead{inner.value(service, account), std::nullopt};
    }
    QCoro::Task<std::optional<SecretStoreError>> write(QString, QString, QByteArray) override
    {
        // Counted before the refusal, so a test can tell one attempt from none and from a retry.
        ++writes;
        co_return SecretStoreError(SecretStoreError::Kind::Denied, QStringLiteral("no"));
    }
    QCoro::Task<std::optional<SecretStoreError>> remove(QString, QString) override { co_return std::nullopt; }

    InMemorySecretStore inner;
    int writes = 0;
};

} // namespace

// QtTest runs the private slots in the order declared here and calls the slot ending in _data
// first to collect the rows for its namesake.
class TestHostIdentityStore final : public QObject
{
    Q_OBJECT

private slots:
    void keptAcrossStarts();
    void unusableBlobIsReplaced_data();
    void unusableBlobIsReplaced();
    void unreadableStoreWritesNothing();
    void refusedWrite();
    void realSecretService();
};

void TestHostIdentityStore::keptAcrossStarts()
{
    InMemorySecretStore store;
    const HostIdentityStore::Loaded first = test::await(HostIdentityStore::loadOrCreate(store));
    QCOMPARE(first.source, Source::created);
    // The stored item is the raw export itself, byte for byte, with no wrapping around it.
    QCOMPARE(store.value(kService, kAccount), std::optional<QByteArray>(first.identity.exportRaw().toByteArray()));
    // A second load on the same store plays the part of the next program start.
    const HostIdentityStore::Loaded second = test::await(HostIdentityStore::loadOrCreate(store));
    QCOMPARE(second.source, Source::stored);
    QCOMPARE(second.identity.staticPublicKey(), first.identity.staticPublicKey());
    QCOMPARE(second.identity.fingerprint(), first.identity.fingerprint());
    // A count of one shows that the second load added no further item beside the first.
    QCOMPARE(store.count(), 1);
}

void TestHostIdentityStore::unusableBlobIsReplaced_data()
{
    QTest::addColumn<int>("size");
    // The sizes lie on either side of the 64 bytes that exportRaw gives, so one byte too few and
    // one too many are both covered. Size 0 is an item that exists but is empty, which differs
    // from having no item.
    QTest::newRow("63") << 63;
    QTest::newRow("65") << 65;
    QTest::newRow("empty") << 0;
}

void TestHostIdentityStore::unusableBlobIsReplaced()
{
    QFETCH(int, size);
    InMemorySecretStore store;
    store.setValue(kService, kAccount, QByteArray(size, 1));
    const HostIdentityStore::Loaded loaded = test::await(HostIdentityStore::loadOrCreate(store));
    QCOMPARE(loaded.source, Source::created);
    // The new identity has taken the place of the bad bytes under the same key, so the next start
    // would find a usable item.
    QCOMPARE(store.value(kService, kAccount), std::optional<QByteArray>(loaded.identity.exportRaw().toByteArray()));
}

void TestHostIdentityStore::unreadableStoreWritesNothing()
{
    InMemorySecretStore store;
    const DeviceIdentity paired = DeviceIdentity::generate();
    // A good identity is in the store before it starts failing, so there is something to lose if
    // the load were to write.
    store.setValue(kService, kAccount, paired.exportRaw().toByteArray());
    const SecretStoreError locked(SecretStoreError::Kind::Locked, QStringLiteral("locked"));
    store.setFailure(locked);
    const HostIdentityStore::Loaded loaded = test::await(HostIdentityStore::loadOrCreate(store));
    QCOMPARE(loaded.source, Source::memoryOnly);
    QCOMPARE(loaded.error, std::optional<SecretStoreError>(locked));
    // The host still gets a working identity, but a freshly generated one that lives for this run
    // alone.
    QVERIFY(loaded.identity.fingerprint() != paired.fingerprint());
    // The log must hold exactly one read. A write here would replace an identity that is merely
    // out of reach for now, and phones paired with it would no longer recognise the host.
    QCOMPARE(store.log(), QStringList{QStringLiteral("read ") + kService + QLatin1Char(' ') + kAccount});
    // Once the store answers again, the identity the phones know is back.
    store.setFailure(std::nullopt);
    const HostIdentityStore::Loaded later = test::await(HostIdentityStore::loadOrCreate(store));
    QCOMPARE(later.source, Source::stored);
    QCOMPARE(later.identity.fingerprint(), paired.fingerprint());
}

void TestHostIdentityStore::refusedWrite()
{
    // The inner store is left empty, so the read finds nothing and the load has to create an
    // identity and try to save it.
    ReadOnlyStore store;
    const HostIdentityStore::Loaded loaded = test::await(HostIdentityStore::loadOrCreate(store));
    QCOMPARE(loaded.source, Source::unsaved);
    QVERIFY(loaded.error);
    QCOMPARE(store.writes, 1);
    // A failed save does not cost the caller its identity: the full 64 bytes are there to use, and
    // only the source and the error tell that they were not kept.
    QCOMPARE(loaded.identity.exportRaw().size(), 64);
}

void TestHostIdentityStore::realSecretService()
{
    for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP("dbus-run-session or gnome-keyring-daemon is not installed (packages dbus-daemon, gnome-keyring)");
    }
    test::TestEnvironment env;
    QDir().mkpath(env.path(QStringLiteral("runtime")));
    const QString busConfig = env.path(QStringLiteral("bus.conf"));
    QFile conf(busConfig);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // The policy lets any client own any name on this bus, which the keyring daemon needs to claim
    // its own.
    conf.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Closing flushes the text to disk before another process opens the file by its path.
    conf.close();
    // Two starts, then a start with the keyring locked, on one private bus.
    const QStringList args{QStringLiteral("--config-file=") + busConfig,
                           QStringLiteral("--"),
                           QStringLiteral("/bin/sh"),
                           QStringLiteral("-c"),
                           QStringLiteral("printf %s kelvane-test | gnome-keyring-daemon --unlock --components=secrets "
                                          ">/dev/null || exit 90\nexec \"$@\""),
                           QStringLiteral("sh"),
                           test::helperPath(QStringLiteral("secret_store_probe")),
                           QStringLiteral("wait"),
                           QStringLiteral("identity"),
                           QStringLiteral("identity"),
                           QStringLiteral("lock"),
                           QStringLiteral("identity"),
                           QStringLiteral("search:") + kService + QLatin1Char(':') + kAccount};
    // The pipeline's status is the keyring daemon's, so a daemon that fails ends the shell with 90
    // before the probe runs. The lone "sh" after the script becomes $0, which leaves "$@" to begin
    // with the probe's path.
    const test::ProcessRun run = test::runProcess(
        ProcessSpec(QStringLiteral("dbus-run-session"), args, env.root(), {}, StdinMode::closed), 60000);
    QVERIFY2(run.finished && run.status == 0, qPrintable(run.stderrLines.join('\n')));
    QByteArrayList lines = run.stdoutLines;
    // value(0) gives an empty array when nothing was printed, so a silent probe fails here and
    // removeFirst is not reached on an empty list.
    QCOMPARE(lines.value(0), QByteArray("ready"));
    lines.removeFirst();
    // One line for each step after "wait": identity, identity, lock, identity and search.
    QCOMPARE(lines.size(), 5);
    const QByteArrayList first = lines[0].split(' ');
    QVERIFY2(first.value(0) == "created", lines[0].constData());
    // The whole line is compared: the second start must report the same second word as the first,
    // now under "stored".
    QCOMPARE(lines[1], "stored " + first.value(1));
    QCOMPARE(lines[2], QByteArray("locked"));
    const QByteArrayList third = lines[3].split(' ');
    QCOMPARE(third.value(0), QByteArray("memoryOnly"));
    // With the keyring locked, the third start runs on another identity than the one stored.
    QVERIFY(third.value(1) != first.value(1));
    QCOMPARE(third.value(3), QByteArray("locked"));
    // The stored item is untouched.
    QCOMPARE(lines[4], QByteArray("unlocked 0 locked 1"));
}

QTEST_GUILESS_MAIN(TestHostIdentityStore)
#include "tst_hostidentitystore.moc"
