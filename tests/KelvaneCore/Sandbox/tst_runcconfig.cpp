#include "Sandbox/GuestUsers.h"
#include "Sandbox/RuncConfig.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <unistd.h>

using namespace kelvane;

namespace {

QJsonObject configOf(const RuncConfigInputs &inputs)
{
    return QJsonDocument::fromJson(runcConfig(inputs)).object();
}

// The binds after the fixed file systems, as (destination, options).
QList<std::pair<QString, QStringList>> binds(const QJsonObject &config)
{
    QList<std::pair<QString, QStringList>> out;
    for (const QJsonValue &m : config["mounts"].toArray()) {
        const QJsonObject mount = m.toObject();
        if (mount["type"].toString() == "bind")
            out.append({mount["destination"].toString(), mount["options"].toVariant().toStringList()});
    }
    return out;
}

} // namespace

class tst_RuncConfig : public QObject
{
    Q_OBJECT

private slots:
    void initAndBinds_data();
    void initAndBinds();
    void limitsAndNamespaces();
    void rootlessRunsAsMappedRoot();
};

void tst_RuncConfig::initAndBinds_data()
{
    QTest::addColumn<QString>("socketFolder");
    QTest::newRow("no socket") << QString();
    QTest::newRow("socket") << QString("/run/user/0/k");
}

void tst_RuncConfig::initAndBinds()
{
    QFETCH(QString, socketFolder);
    RuncConfigInputs inputs;
    inputs.root = "/store/instances/a/rootfs";
    inputs.mounts = {{"/w", "/workspace", false}, {"/h", "/home/x", true}, {"/c", "/workspace/.git/config", true}};
    inputs.socketFolder = socketFolder;
    inputs.resolvConf = "/b/resolv.conf";
    inputs.cgroupsPath = "/kelvane/a";
    inputs.guestHelper = "/build/libexec/kelvane-guest";
    const QJsonObject config = configOf(inputs);
    // Nothing of the guest's stands between its agents and the socket: this process holds
    // the port, and the init only reaps, from a read-only copy of the engine's own helper.
    QCOMPARE(config["process"].toObject()["args"].toVariant().toStringList(),
             (QStringList{"/usr/local/lib/kelvane/kelvane-guest", "init"}));
    QCOMPARE(config["root"].toObject()["path"].toString(), inputs.root);
    QList<std::pair<QString, QStringList>> expected{
        {"/etc/resolv.conf", {"rbind", "rprivate", "ro"}},
        {"/workspace", {"rbind", "rprivate"}},
        {"/home/x", {"rbind", "rprivate", "ro"}},
        {"/workspace/.git/config", {"rbind", "rprivate", "ro"}},
    };
    if (!socketFolder.isEmpty())
        expected.append({"/run/kelvane", {"rbind", "rprivate"}});
    expected.append({"/usr/local/lib/kelvane/kelvane-guest", {"rbind", "rprivate", "ro"}});
    QCOMPARE(binds(config), expected);

    // The places made in the guest's root before the start: none below another mount.
    QList<std::pair<QString, QString>> points;
    for (const MountPoint &point : mountPoints(inputs))
        points.append({point.guestPath, point.hostSource});
    QList<std::pair<QString, QString>> expectedPoints{{"/proc", ""},
                                                      {"/dev", ""},
                                                      {"/sys", ""},
                                                      {"/etc/resolv.conf", "/b/resolv.conf"},
                                                      {"/workspace", "/w"},
                                                      {"/home/x", "/h"}};
    if (!socketFolder.isEmpty())
        expectedPoints.append({"/run/kelvane", socketFolder});
    expectedPoints.append(std::pair<QString, QString>{"/usr/local/lib/kelvane/kelvane-guest", "/build/libexec/kelvane-guest"});
    QCOMPARE(points, expectedPoints);
}

void tst_RuncConfig::limitsAndNamespaces()
{
    RuncConfigInputs inputs;
    inputs.root = "/r";
    inputs.cgroupsPath = "/kelvane/a";
    QJsonObject config = configOf(inputs);
    QCOMPARE(config["linux"].toObject()["cgroupsPath"].toString(), QString("/kelvane/a"));
    QVERIFY(!config["linux"].toObject()["resources"].toObject().contains("memory"));
    QStringList types;
    for (const QJsonValue &n : config["linux"].toObject()["namespaces"].toArray())
        types << n.toObject()["type"].toString();
    QVERIFY(types.contains("network"));
    QVERIFY(types.contains("cgroup"));
    // As root the guest's root is an id of no account here, and the agents' ids are their own.
    QVERIFY(types.contains("user"));
    const auto mapping = [](qint64 guest, qint64 host, qint64 size) {
        return QJsonObject{{"containerID", double(guest)}, {"hostID", double(host)}, {"size", double(size)}};
    };
    const QJsonArray asRoot{mapping(0, GuestUsers::kGuestRoot, 1),
                            mapping(GuestUsers::kSharedGroup, GuestUsers::kSharedGroup, GuestUsers::kRange)};
    QCOMPARE(config["linux"].toObject()["uidMappings"].toArray(), asRoot);
    QCOMPARE(config["linux"].toObject()["gidMappings"].toArray(), asRoot);

    QVERIFY(!config["linux"].toObject()["resources"].toObject().contains("cpu"));
    QVERIFY(!config["linux"].toObject()["resources"].toObject().contains("pids"));
    inputs.pidsLimit = kContainerPidsLimit;
    QCOMPARE(configOf(inputs)["linux"].toObject()["resources"].toObject()["pids"].toObject()["limit"].toInteger(),
             4096);

    inputs.memoryLimitBytes = quint64(1) << 30;
    inputs.cpus = 3;
    config = configOf(inputs);
    const QJsonObject resources = config["linux"].toObject()["resources"].toObject();
    QCOMPARE(resources["memory"].toObject()["limit"].toDouble(), double(quint64(1) << 30));
    QVERIFY(!resources["memory"].toObject().contains("swap"));
    inputs.limitSwap = true;
    QCOMPARE(configOf(inputs)["linux"].toObject()["resources"].toObject()["memory"].toObject()["swap"].toDouble(),
             double(quint64(1) << 30));
    // Three CPUs' worth of time in every 100 ms period.
    QCOMPARE(resources["cpu"].toObject()["quota"].toInteger(), 300000);
    QCOMPARE(resources["cpu"].toObject()["period"].toInteger(), 100000);
    inputs.cpus = 0;
    QCOMPARE(configOf(inputs)["linux"].toObject()["resources"].toObject()["cpu"].toObject()["quota"].toInteger(),
             100000);

    // Rootless: this user is root inside, and there is no cgroup to set.
    inputs.rootless = true;
    config = configOf(inputs);
    types.clear();
    for (const QJsonValue &n : config["linux"].toObject()["namespaces"].toArray())
        types << n.toObject()["type"].toString();
    QVERIFY(types.contains("user"));
    QCOMPARE(config["linux"].toObject()["uidMappings"].toArray(), QJsonArray{mapping(0, ::geteuid(), 1)});
    QVERIFY(!config["linux"].toObject().contains("resources"));
    QVERIFY(!config["process"].toObject().contains("rlimits"));

    // With subordinate ids the guest's ids are those, root still this user; without a cgroup
    // the processes are bounded by their count.
    inputs.subordinates = SubordinateIds{200000, 65536, 300000, 5000};
    inputs.processLimit = 4096;
    config = configOf(inputs);
    QCOMPARE(config["linux"].toObject()["uidMappings"].toArray(),
             (QJsonArray{mapping(0, ::geteuid(), 1), mapping(SubordinateIds::kRootlessGuest, 200000, 65536)}));
    QCOMPARE(config["linux"].toObject()["gidMappings"].toArray(),
             (QJsonArray{mapping(0, ::getegid(), 1), mapping(SubordinateIds::kRootlessGuest, 300000, 5000)}));
    const QJsonArray rlimits = config["process"].toObject()["rlimits"].toArray();
    QCOMPARE(rlimits.size(), 1);
    QCOMPARE(rlimits[0].toObject()["type"].toString(), QStringLiteral("RLIMIT_NPROC"));
    QCOMPARE(rlimits[0].toObject()["hard"].toInteger(), 4096);
    QCOMPARE(rlimits[0].toObject()["soft"].toInteger(), 4096);

    // An exec's limits are set one by one: a later one keeps the earlier.
    QJsonObject process;
    limitProcesses(process, 4096);
    limitProcessFileSize(process, quint64(1) << 30);
    QStringList limitTypes;
    for (const QJsonValue &limit : process["rlimits"].toArray())
        limitTypes << limit.toObject()["type"].toString();
    QCOMPARE(limitTypes, (QStringList{"RLIMIT_NPROC", "RLIMIT_FSIZE"}));
}

// The rootless form as an unprivileged user (nobody, through setpriv) really starts, and the
// user is root inside.
void tst_RuncConfig::rootlessRunsAsMappedRoot()
{
    if (::geteuid() != 0)
        QSKIP("switching to another user needs root");
    const QString runc = QStandardPaths::findExecutable("runc", {"/usr/sbin", "/sbin", "/usr/bin"});
    const QString busybox = QStandardPaths::findExecutable("busybox");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (runc.isEmpty() || busybox.isEmpty() || setpriv.isEmpty())
        QSKIP("needs runc, busybox and setpriv");
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString rootfs = temp.filePath("bundle/rootfs");
    for (const char *folder : {"bin", "proc", "dev", "sys", "etc", "tmp"})
        QVERIFY(QDir().mkpath(rootfs + "/" + folder));
    QVERIFY(QFile::copy(busybox, rootfs + "/bin/busybox"));
    QVERIFY(QFile::link("busybox", rootfs + "/bin/sh"));
    QVERIFY(QFile::link("busybox", rootfs + "/bin/id"));
    RuncConfigInputs inputs;
    inputs.root = rootfs;
    inputs.rootless = true;
    inputs.hostUID = 65534;
    inputs.hostGID = 65534;
    QJsonObject config = configOf(inputs);
    QJsonObject process = config["process"].toObject();
    process["args"] = QJsonArray{"/bin/sh", "-c", "id -u; id -g"};
    config["process"] = process;
    QFile file(temp.filePath("bundle/config.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(config).toJson());
    file.close();
    QCOMPARE(QProcess::execute("chown", {"-R", "65534:65534", temp.path()}), 0);
    QFile::setPermissions(temp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ReadOther | QFileDevice::ExeOther);
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", temp.path());
    run.setProcessEnvironment(env);
    run.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", runc, "--root", temp.filePath("state"),
                        "run", "--bundle", temp.filePath("bundle"), "rootless-" + QString::number(::getpid())});
    QVERIFY(run.waitForFinished(60000));
    const QByteArray err = run.readAllStandardError();
    QVERIFY2(run.exitCode() == 0, err.constData());
    QCOMPARE(run.readAllStandardOutput(), QByteArray("0\n0\n"));
}

QTEST_MAIN(tst_RuncConfig)
#include "tst_runcconfig.moc"
