#include "RunProcess.h"
#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

using namespace kelvane;

// The keyring-backed store against a real Secret Service: each case runs the probe helper on a
// private session bus of its own (dbus-run-session), with gnome-keyring's secret component
// started and unlocked with a password on standard input, or with no service at all.
class TestKeychainSecretStore final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void roundTrip();
    void lockedCollection();
    void missingService();

private:
    // The probe's lines for the steps, on a fresh bus; with a keyring daemon unless noService.
    [[nodiscard]] QByteArrayList probe(const QStringList &steps, bool withService = true);

    std::unique_ptr<test::TestEnvironment> m_env;
    QString m_busConfig;
};

void TestKeychainSecretStore::initTestCase()
{
    for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(
                QStringLiteral("%1 is not installed (packages dbus-daemon, gnome-keyring)").arg(QLatin1String(tool))));
    }
}

void TestKeychainSecretStore::init()
{
    m_env = std::make_unique<test::TestEnvironment>();
    QDir().mkpath(m_env->path(QStringLiteral("runtime")));
    QFile::setPermissions(m_env->path(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A session bus that activates nothing: with no daemon started, no Secret Service exists.
    m_busConfig = m_env->path(QStringLiteral("bus.conf"));
    QFile conf(m_busConfig);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
}

void TestKeychainSecretStore::cleanup()
{
    m_env.reset();
}

QByteArrayList TestKeychainSecretStore::probe(const QStringList &steps, bool withService)
{
    const QString script =
        withService ? QStringLiteral(
            "printf %s kelvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
            // The daemon takes its name on the bus after the command returns: wait for it (ten
            // seconds at most).
            "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; "
            "do i=$((i+1)); [ $i -lt 200 ] || exit 91; sleep 0.05; done\n"
            "exec \"$@\"")
                    : QStringLiteral("exec \"$@\"");
    QStringList args{QStringLiteral("--config-file=") + m_busConfig,
                     QStringLiteral("--"),
                     QStringLiteral("/bin/sh"),
                     QStringLiteral("-c"),
                     script,
                     QStringLiteral("sh"),
                     test::helperPath(QStringLiteral("secret_store_probe"))};
    args += steps;
    const test::ProcessRun run = test::runProcess(
        ProcessSpec(QStringLiteral("dbus-run-session"), args, m_env->root(), {}, StdinMode::closed), 60000);
    if (!run.finished || run.status != 0)
        qWarning() << "probe ended" << run.finished << run.status << run.stderrLines;
    return run.stdoutLines;
}

void TestKeychainSecretStore::roundTrip()
{
    const QByteArrayList lines =
        probe({QStringLiteral("read:svc:acct"), QStringLiteral("write:svc:acct:first value"),
               QStringLiteral("write:svc:other:another"), QStringLiteral("write:svc:acct:second: value"),
               QStringLiteral("read:svc:acct"), QStringLiteral("read:svc:other"), QStringLiteral("read:elsewhere:acct"),
               QStringLiteral("remove:svc:acct"), QStringLiteral("read:svc:acct"), QStringLiteral("remove:svc:acct")});
    QCOMPARE(lines, (QByteArrayList{"absent", "ok", "ok", "ok", "value second: value", "value another", "absent", "ok",
                                    "absent", "ok"}));
}

void TestKeychainSecretStore::lockedCollection()
{
    // An item in a locked collection is not reported missing, and nothing is written into it.
    const QByteArrayList lines = probe({QStringLiteral("write:svc:acct:secret"), QStringLiteral("lock"),
                                        QStringLiteral("read:svc:acct"), QStringLiteral("write:svc:acct:new"),
                                        QStringLiteral("remove:svc:acct"), QStringLiteral("search:svc:acct")});
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.mid(0, 2), (QByteArrayList{"ok", "locked"}));
    QCOMPARE(lines[2], QByteArray("error locked The secret store is locked: unlock the keyring and try again"));
    QVERIFY2(lines[3].startsWith("error "), lines[3].constData());
    // qtkeychain reports the removal of a locked item as done while the item stays.
    QCOMPARE(lines[4], QByteArray("error locked The secret store is locked: unlock the keyring and try again"));
    QCOMPARE(lines[5], QByteArray("unlocked 0 locked 1"));
}

void TestKeychainSecretStore::missingService()
{
    const QByteArrayList lines =
        probe({QStringLiteral("read:svc:acct"), QStringLiteral("write:svc:acct:x"), QStringLiteral("remove:svc:acct")},
              false);
    QCOMPARE(lines.size(), 3);
    for (const QByteArray &line : lines)
        QVERIFY2(line.startsWith("error unavailable No keyring is running (Secret Service). "), line.constData());
}

QTEST_GUILESS_MAIN(TestKeychainSecretStore)
#include "tst_keychainsecretstore.moc"
