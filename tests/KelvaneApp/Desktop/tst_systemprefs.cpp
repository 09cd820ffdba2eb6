/*
 * Checks the rule that decides between dark and light, and then how SystemPrefs reads the
 * desktop's colour scheme over D-Bus and follows its changes. The tests run a dbus-daemon of their
 * own, so the portal of the real session plays no part. FakePortal answers on one connection while
 * SystemPrefs asks on another, and both need the address that initTestCase reads from the daemon.
 * After each test cleanup takes the portal off the bus, so that the last test finds none.
 */
#include "Desktop/SystemPrefs.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// The portal's Settings interface, answering color-scheme with a value the test sets.
class FakePortal final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // Sent as an unsigned number: 1 asks for dark, 2 for light, and 0 states no preference.
    QVariant scheme = QVariant::fromValue(uint(1));
    // When false, ReadOne answers as an unknown method, like a portal that offers only Read.
    bool readOneKnown = true;
    // Counts calls to both methods, so a fall back from ReadOne to Read shows up as 2.
    int reads = 0;

public slots:
    // Qt fills in the trailing message itself; it is not an argument of the D-Bus call. The slot
    // needs it to build an error reply.
    QDBusVariant ReadOne(const QString &ns, const QString &key, const QDBusMessage &message)
    {
        ++reads;
        if (!readOneKnown) {
            // Keeps Qt from sending the return value as the answer. The error sent by hand is then
            // the only reply, and the empty value returned below goes nowhere.
            message.setDelayedReply(true);
            m_bus->send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                 QStringLiteral("no ReadOne")));
            return {};
        }
        if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant());
        return QDBusVariant(scheme);
    }
    QDBusVariant Read(const QString &, const QString &)
    {
        ++reads;
        // Read wraps the value in one more variant than ReadOne does, so a caller has to unwrap it
        // twice.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }

public:
    // Not owned. It must be set before a call comes in, because the error reply is sent through
    // it.
    QDBusConnection *m_bus = nullptr;
};

} // namespace

class TestSystemPrefs final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        // A skip in initTestCase skips all the tests of the class, as none can connect without a
        // bus.
        if (daemon.isEmpty())
            QSKIP("dbus-daemon is not installed");
        // --nofork keeps the daemon as the child process that cleanupTestCase can stop, and
        // --print-address makes it write the address read below.
        m_daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        QVERIFY(m_daemon.waitForStarted());
        // readLine does not wait, so without this the address could still be empty.
        QVERIFY(m_daemon.waitForReadyRead(5000));
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            m_daemon.waitForFinished(5000);
        }
    }

    void decision_data()
    {
        QTest::addColumn<int>("scheme"); // -1: none
        QTest::addColumn<QColor>("window");
        QTest::addColumn<bool>("dark");
        QTest::newRow("portal dark over a light palette") << 1 << QColor(Qt::white) << true;
        QTest::newRow("portal light over a dark palette") << 2 << QColor(Qt::black) << false;
        QTest::newRow("no preference, dark palette") << 0 << QColor(40, 40, 40) << true;
        QTest::newRow("no preference, light palette") << 0 << QColor(239, 239, 239) << false;
        QTest::newRow("no portal, dark palette") << -1 << QColor(20, 20, 30) << true;
        // The edge of the rule: a window of 128 already counts as light, while 40 in the row above
        // still counts as dark.
        QTest::newRow("middle grey is light") << -1 << QColor(128, 128, 128) << false;
    }
    void decision()
    {
        QFETCH(int, scheme);
        QFETCH(QColor, window);
        QFETCH(bool, dark);
        // The table uses a signed column so that -1 can mean no answer; darkFrom gets an empty
        // optional for it.
        const std::optional<uint> value = scheme < 0 ? std::nullopt : std::optional<uint>(uint(scheme));
        QCOMPARE(SystemPrefs::darkFrom(value, window), dark);
    }

    void readsAndFollowsThePortal_data()
    {
        QTest::addColumn<bool>("readOneKnown");
        QTest::newRow("ReadOne") << true;
        QTest::newRow("only Read") << false;
    }
    void readsAndFollowsThePortal()
    {
        QFETCH(bool, readOneKnown);
        // Gives "portal-ReadOne" or "portal-only Read". cleanup closes the connections by these
        // very names, so a new row must be added there too.
        const QString name = QStringLiteral("portal-") + QString::fromLatin1(QTest::currentDataTag());
        QDBusConnection portalBus = QDBusConnection::connectToBus(m_address, name);
        QVERIFY(portalBus.isConnected());
        FakePortal portal;
        portal.m_bus = &portalBus;
        portal.readOneKnown = readOneKnown;
        // The object is in place before the service name is taken, so whoever finds the name also
        // finds the object.
        QVERIFY(portalBus.registerObject(QString::fromLatin1(SystemPrefs::kPortalPath), &portal,
                                         QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(QString::fromLatin1(SystemPrefs::kPortalService)));

        QDBusConnection clientBus = QDBusConnection::connectToBus(m_address, name + QStringLiteral("-client"));
        // The offscreen palette is light, so the portal's dark answer is what turns it dark.
        QGuiApplication::setPalette(QPalette(QColor(Qt::white)));
        SystemPrefs prefs(clientBus, nullptr);
        QVERIFY(!prefs.prefersDark());
        // Set up before start, so that the first change is counted.
        QSignalSpy changed(&prefs, &SystemPrefs::changed);
        prefs.start();
        // The portal's slots run in this same thread, so the answer can come only while the wait
        // lets events through.
        QTRY_VERIFY(prefs.prefersDark());
        QCOMPARE(changed.count(), 1);
        // With ReadOne one call is enough; otherwise the failed ReadOne and the Read after it make
        // two.
        QCOMPARE(portal.reads, readOneKnown ? 1 : 2);

        // Sends what a portal sends on a change: namespace, key and the value inside a variant. It
        // goes out on the connection that owns the service name.
        const auto emitSetting = [&](const QString &ns, const QString &key, uint value) {
            QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(SystemPrefs::kPortalPath),
                                                             QString::fromLatin1(SystemPrefs::kSettingsInterface),
                                                             QStringLiteral("SettingChanged"));
            signal << ns << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
            QVERIFY(portalBus.send(signal));
        };
        emitSetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2);
        emitSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2);
        QTRY_VERIFY(!prefs.prefersDark());
        // One change to dark from the first answer and one to light from the signal.
        QCOMPARE(changed.count(), 2);
        // No preference: the palette decides again.
        QGuiApplication::setPalette(QPalette(QColor(Qt::black)));
        // The black palette is set before this signal, so it is already there to decide when the 0
        // arrives.
        emitSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 0);
        QTRY_VERIFY(prefs.prefersDark());

    }

    // Runs after every test and row, also after a failed one that returned early. A name that was
    // not used gives an unconnected bus, which is passed over.
    void cleanup()
    {
        for (const QString &name : QStringList{QStringLiteral("portal-ReadOne"), QStringLiteral("portal-only Read")}) {
            QDBusConnection bus(name);
            if (bus.isConnected())
                bus.unregisterService(QString::fromLatin1(SystemPrefs::kPortalService));
            // Qt keeps a named connection open beyond the variables that refer to it, so it has to
            // be closed by name.
            QDBusConnection::disconnectFromBus(name);
            QDBusConnection::disconnectFromBus(name + QStringLiteral("-client"));
        }
    }

    void withoutAPortalThePaletteDecides()
    {
        QDBusConnection clientBus = QDBusConnection::connectToBus(m_address, QStringLiteral("lonely"));
        QGuiApplication::setPalette(QPalette(QColor(Qt::white)));
        SystemPrefs prefs(clientBus, nullptr);
        prefs.start();
        QSignalSpy changed(&prefs, &SystemPrefs::changed);
        QTest::qWait(200); // the portal call fails: no service
        QVERIFY(!prefs.prefersDark());
        QGuiApplication::setPalette(QPalette(QColor(Qt::black)));
        QTRY_VERIFY(prefs.prefersDark());
        // The failed portal call caused no change; only the switch from white to black did.
        QCOMPARE(changed.count(), 1);
        // cleanup does not list this name, so the test closes it itself.
        QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
    }

private:
    QProcess m_daemon;
    QString m_address;
};

// The palette belongs to QGuiApplication, so the main without a GUI would not do here.
QTEST_MAIN(TestSystemPrefs)
#include "tst_systemprefs.moc"
