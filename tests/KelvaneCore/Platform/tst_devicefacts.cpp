#include "Platform/DeviceFacts.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// A power-supply tree as the kernel lays it out: one folder per supply, one file per
// attribute, "name/attribute=value" per entry.
using Tree = QStringList;

QString writeTree(const QTemporaryDir &dir, const Tree &tree)
{
    const QString root = dir.filePath(QStringLiteral("power_supply"));
    QDir().mkpath(root);
    for (const QString &entry : tree) {
        const QString path = entry.section(QLatin1Char('='), 0, 0);
        const QString value = entry.section(QLatin1Char('='), 1);
        QDir().mkpath(root + QLatin1Char('/') + path.section(QLatin1Char('/'), 0, 0));
        QFile file(root + QLatin1Char('/') + path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write the fixture");
        file.write(value.toUtf8() + '\n');
    }
    return root;
}

} // namespace

class TestDeviceFacts final : public QObject
{
    Q_OBJECT

private slots:
    void powerSource_data();
    void powerSource();
    void unreadableFolder();
    void processorName_data();
    void processorName();
};

void TestDeviceFacts::powerSource_data()
{
    QTest::addColumn<Tree>("tree");
    QTest::addColumn<QString>("battery"); // its name, "" for none
    QTest::addColumn<bool>("onAC");

    QTest::newRow("desktop without supplies") << Tree{} << "" << true;
    QTest::newRow("desktop with a mains entry") << Tree{"AC/type=Mains", "AC/online=1"} << "" << true;
    QTest::newRow("laptop plugged in") << Tree{"AC/type=Mains", "AC/online=1", "BAT0/type=Battery", "BAT0/present=1",
                                               "BAT0/status=Charging"}
                                       << "BAT0" << true;
    QTest::newRow("laptop on battery") << Tree{"ACAD/type=Mains", "ACAD/online=0", "BAT1/type=Battery",
                                               "BAT1/status=Discharging"}
                                       << "BAT1" << false;
    QTest::newRow("usb-c charger online")
        << Tree{"ucsi-source-psy-1/type=USB", "ucsi-source-psy-1/online=1", "ucsi-source-psy-1/scope=System",
                "BAT0/type=Battery", "BAT0/status=Discharging"}
        << "BAT0" << true;
    QTest::newRow("no mains entry, battery full") << Tree{"BAT0/type=Battery", "BAT0/status=Full"} << "BAT0" << true;
    QTest::newRow("no mains entry, battery discharging")
        << Tree{"BAT0/type=Battery", "BAT0/status=Discharging"} << "BAT0" << false;
    QTest::newRow("no mains entry, battery without a status") << Tree{"BAT0/type=Battery"} << "BAT0" << false;
    // A wireless mouse's battery is not the machine's.
    QTest::newRow("only a peripheral's battery")
        << Tree{"hidpp_battery_0/type=Battery", "hidpp_battery_0/scope=Device", "hidpp_battery_0/status=Discharging"}
        << "" << true;
    QTest::newRow("peripheral charging does not count as mains")
        << Tree{"hid-dock/type=USB", "hid-dock/scope=Device", "hid-dock/online=1", "BAT0/type=Battery",
                "BAT0/status=Discharging"}
        << "BAT0" << false;
    QTest::newRow("battery bay empty") << Tree{"BAT0/type=Battery", "BAT0/present=0"} << "" << true;
}

void TestDeviceFacts::powerSource()
{
    QFETCH(Tree, tree);
    QFETCH(QString, battery);
    QFETCH(bool, onAC);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const DeviceFacts facts(DeviceFacts::Roots{writeTree(dir, tree), dir.filePath(QStringLiteral("cpuinfo"))});
    const std::optional<DeviceFacts::PowerSupply> found = facts.internalBattery();
    QCOMPARE(found ? found->name : QString(), battery);
    QCOMPARE(facts.hasInternalBattery(), !battery.isEmpty());
    QCOMPARE(facts.onACPower(), onAC);
}

void TestDeviceFacts::unreadableFolder()
{
    const DeviceFacts facts(
        DeviceFacts::Roots{QStringLiteral("/nonexistent/power_supply"), QStringLiteral("/nonexistent/cpuinfo")});
    QVERIFY(facts.powerSupplies().isEmpty());
    QVERIFY(!facts.hasInternalBattery());
    QVERIFY(facts.onACPower());
    QCOMPARE(facts.processorName(), QString());
}

void TestDeviceFacts::processorName_data()
{
    QTest::addColumn<QByteArray>("cpuinfo");
    QTest::addColumn<QString>("name");
    QTest::newRow("x86") << QByteArray("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: 13th Gen Intel(R) "
                                       "Core(TM) i7-1365U  \nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: other\n")
                         << "13th Gen Intel(R) Core(TM) i7-1365U";
    QTest::newRow("arm with hardware line")
        << QByteArray("processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n\nHardware\t: BCM2835\n")
        << "BCM2835";
    QTest::newRow("old arm processor line")
        << QByteArray("Processor\t: ARMv7 Processor rev 4 (v7l)\n") << "ARMv7 Processor rev 4 (v7l)";
    QTest::newRow("nothing named") << QByteArray("processor\t: 0\nBogoMIPS\t: 48.00\n") << "";
    QTest::newRow("empty model name") << QByteArray("model name\t:\n") << "";
}

void TestDeviceFacts::processorName()
{
    QFETCH(QByteArray, cpuinfo);
    QFETCH(QString, name);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("cpuinfo")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(cpuinfo);
    file.close();
    const DeviceFacts facts(DeviceFacts::Roots{dir.filePath(QStringLiteral("none")), file.fileName()});
    QCOMPARE(facts.processorName(), name);
}

QTEST_GUILESS_MAIN(TestDeviceFacts)
#include "tst_devicefacts.moc"
