#include "Sandbox/ContainerCgroups.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace std::chrono_literals;

// The clean-up of a container's cgroup folders against a folder laid out as the kernel's
// hierarchies are: only the container's own leaves go, never through a link, never by a name
// that is a path.
class tst_ContainerCgroups final : public QObject
{
    Q_OBJECT

private slots:
    void removesOnlyTheContainersLeaves_data();
    void removesOnlyTheContainersLeaves();
};

void tst_ContainerCgroups::removesOnlyTheContainersLeaves_data()
{
    QTest::addColumn<bool>("unified");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    QTest::newRow("v1, every controller") << false << "kelvane-aaaa-beta" << true;
    QTest::newRow("v2") << true << "kelvane-aaaa-beta" << true;
    QTest::newRow("a name that climbs") << false << "../kelvane-aaaa-beta" << false;
    QTest::newRow("a name with a folder") << false << "x/kelvane-aaaa-beta" << false;
}

void tst_ContainerCgroups::removesOnlyTheContainersLeaves()
{
    QFETCH(bool, unified);
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QTemporaryDir mount;
    QVERIFY(mount.isValid());
    const QString own = QStringLiteral("kelvane-aaaa-beta");
    QStringList leaves;
    if (unified) {
        QFile controllers(mount.filePath("cgroup.controllers"));
        QVERIFY(controllers.open(QIODevice::WriteOnly));
        leaves << mount.filePath("kelvane/" + own);
    } else {
        for (const char *controller : {"memory", "pids", "cpu,cpuacct"})
            leaves << mount.filePath(QLatin1String(controller) + "/kelvane/" + own);
    }
    for (const QString &leaf : std::as_const(leaves))
        QVERIFY(QDir().mkpath(leaf));
    // A link among the hierarchies, to a folder elsewhere holding the same name: never entered.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString linked = elsewhere.filePath("kelvane/" + own);
    QVERIFY(QDir().mkpath(linked));
    if (!unified)
        QVERIFY(QFile::link(elsewhere.path(), mount.filePath("cpu")));
    // Another container's folder beside it, and a folder one level up named as the climbing
    // names would reach.
    const QString other = mount.filePath(unified ? "kelvane/kelvane-bbbb-beta" : "memory/kelvane/kelvane-bbbb-beta");
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QDir().mkpath(mount.filePath("memory/" + own)));

    const QStringList stayed = removeContainerCgroups(name, 100ms, mount.path());
    QCOMPARE(stayed, QStringList{});
    for (const QString &leaf : std::as_const(leaves))
        QCOMPARE(QFileInfo::exists(leaf), !removed);
    QVERIFY(QFileInfo(other).isDir());
    QVERIFY(QFileInfo(mount.filePath("memory/" + own)).isDir());
    QVERIFY(QFileInfo(linked).isDir());
}

QTEST_GUILESS_MAIN(tst_ContainerCgroups)
#include "tst_containercgroups.moc"
