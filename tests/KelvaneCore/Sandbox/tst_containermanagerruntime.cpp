#include "Await.h"
#include "OciTestImages.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/RegistryClient.h"
#include "Sandbox/SandboxContainerManager.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const SessionID kKept(QStringLiteral("AAAA0001-0000-0000-0000-000000000000"));
const SessionID kGone(QStringLiteral("BBBB0002-0000-0000-0000-000000000000"));

QString runcBinary()
{
    return QStandardPaths::findExecutable("runc", {"/usr/sbin", "/sbin", "/usr/bin"});
}

// The containers runc knows under the state folder: id and init pid.
QHash<QString, qint32> runcContainers(const QString &state)
{
    QHash<QString, qint32> found;
    QProcess list;
    list.start(runcBinary(), {"--root", state, "list", "--format", "json"});
    list.waitForFinished(30000);
    for (const QJsonValue &value : QJsonDocument::fromJson(list.readAllStandardOutput()).array())
        found.insert(value["id"].toString(), qint32(value["pid"].toInteger()));
    return found;
}

QStringList mountsBelow(const QString &folder)
{
    QStringList found;
    QFile mounts("/proc/self/mountinfo");
    if (!mounts.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && QString::fromUtf8(fields[4]).startsWith(folder))
            found << QString::fromUtf8(fields[4]);
    }
    return found;
}

bool alive(qint32 pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
}

// slirp4netns processes that name the pid among their arguments.
QList<qint32> helpersOf(qint32 initPID)
{
    QList<qint32> found;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (entry.toInt() <= 0 || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        if (!argv.isEmpty() && argv.first().endsWith("slirp4netns") && argv.contains(QByteArray::number(initPID))
            && alive(entry.toInt()))
            found << entry.toInt();
    }
    return found;
}

ContainerEngine::Options engineOptions(const QString &store, const QString &run, const QString &image)
{
    ContainerEngine::Options options;
    options.storageRoot = store;
    options.runtimeFolder = run;
    options.defaultImage = image;
    options.allowPlainHttpLoopback = true;
    options.authInputs = [image]() -> QCoro::Task<RegistryAuthInputs> {
        co_return RegistryAuthInputs{image, {}, {}, {}, {}};
    };
    return options;
}

} // namespace

class tst_ContainerManagerRuntime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void leftoversOfAKilledRunGo();
    void manualRemovalCommandWorks();
    void startTwoAndWait(); // the child's part of the case above

private:
    void killAll();

    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    QString m_image;
};

void tst_ContainerManagerRuntime::initTestCase()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        return; // the parent made the image
    if (::geteuid() != 0)
        QSKIP("these cases run containers as root");
    if (runcBinary().isEmpty())
        QSKIP("runc is not installed (Debian package runc)");
    if (QStandardPaths::findExecutable("slirp4netns").isEmpty())
        QSKIP("slirp4netns is not installed (Debian package slirp4netns)");
    if (!LoopbackRegistry::installed())
        QSKIP("docker-registry is not installed (Debian package docker-registry)");
    if (QStandardPaths::findExecutable("busybox").isEmpty())
        QSKIP("busybox is not installed (Debian package busybox-static)");
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    const QString problem = m_registry.start(m_temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const TestImage image = TestImage::of({busyboxEntries()}, LayerCompression::gzip, RegistryClient::hostArchitecture());
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/busybox", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/busybox:v1";
}

void tst_ContainerManagerRuntime::killAll()
{
    const QString state = m_temp.filePath("run/state");
    for (const QString &id : runcContainers(state).keys()) {
        QProcess::execute(runcBinary(), {"--root", state, "kill", id, "KILL"});
        QProcess::execute(runcBinary(), {"--root", state, "delete", "--force", id});
    }
}

void tst_ContainerManagerRuntime::cleanupTestCase()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD") || !m_temp.isValid())
        return;
    killAll();
    unmountBelow(m_temp.path());
    m_registry.stop();
}

void tst_ContainerManagerRuntime::startTwoAndWait()
{
    if (!qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("run by leftoversOfAKilledRunGo in a process of its own");
    const auto engine = std::make_shared<ContainerEngine>(
        engineOptions(qEnvironmentVariable("KELVANE_LEFTOVER_STORE"), qEnvironmentVariable("KELVANE_LEFTOVER_RUN"),
                      qEnvironmentVariable("KELVANE_LEFTOVER_IMAGE")));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    for (const SessionID &chat : {kKept, kGone}) {
        const ContainerSpec spec({.name = SandboxContainerManager::containerName(chat),
                                  .image = engine->defaultImage()});
        await(manager->ensureRunning(spec));
    }
    QTextStream(stdout) << "ready" << Qt::endl;
    // Killed by the parent long before this ends.
    QTest::qWait(int(kAwaitLimit.count()));
    QFAIL("the parent did not kill this process");
}

void tst_ContainerManagerRuntime::leftoversOfAKilledRunGo()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp.filePath("store");
    const QString run = m_temp.filePath("run");
    const QString kept = SandboxContainerManager::containerName(kKept);
    const QString gone = SandboxContainerManager::containerName(kGone);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELVANE_LEFTOVER_CHILD", "1");
    env.insert("KELVANE_LEFTOVER_STORE", store);
    env.insert("KELVANE_LEFTOVER_RUN", run);
    env.insert("KELVANE_LEFTOVER_IMAGE", m_image);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = QCoreApplication::arguments().mid(1, 1); // the suite's class argument
    if (args.isEmpty() || args.first().startsWith('-'))
        args = {"tst_containermanagerruntime"};
    child.start(QCoreApplication::applicationFilePath(), args + QStringList{"startTwoAndWait"});
    QVERIFY(child.waitForStarted());
    // Its test log comes first.
    bool ready = false;
    const auto readyLine = [&] {
        while (!ready && child.canReadLine())
            ready = child.readLine().trimmed() == "ready";
        return ready || child.state() == QProcess::NotRunning;
    };
    QTRY_VERIFY_WITH_TIMEOUT(readyLine(), 120000);
    QVERIFY2(ready, child.readAll().constData());
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished());

    // What the killed run left: both containers, their network helpers, the overlays.
    const QHash<QString, qint32> left = runcContainers(run + "/state");
    QCOMPARE(QSet<QString>(left.keyBegin(), left.keyEnd()), (QSet<QString>{kept, gone}));
    QList<qint32> helpers;
    for (const qint32 pid : left)
        helpers << helpersOf(pid);
    QCOMPARE(helpers.size(), 2);
    const bool overlays = !mountsBelow(store).isEmpty();

    // A new manager's launch clean-up with one chat still there.
    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    await(manager->reconcile({kKept}));

    QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
    for (const qint32 pid : left)
        QVERIFY2(!alive(pid), qPrintable(QString::number(pid)));
    // Killed: gone once the signal is handled.
    for (const qint32 pid : helpers)
        QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid), "a network helper of a leftover still runs", 10000);
    if (overlays)
        QCOMPARE(mountsBelow(store), QStringList{});
    for (const QString &name : {kept, gone})
        QVERIFY(!QFileInfo::exists("/sys/fs/cgroup/kelvane/" + name));
    QVERIFY(QFileInfo(store + "/instances/" + kept).isDir());
    QVERIFY(!QFileInfo::exists(store + "/instances/" + gone));

    // The kept chat's container starts again from its disk.
    const ContainerSpec spec({.name = kept, .image = m_image});
    await(manager->ensureRunning(spec));
    QVERIFY(engine->isRunning(kept));
    await(manager->teardown(kKept, false));
    QVERIFY(!QFileInfo::exists(store + "/instances/" + kept));
}

// What the banner tells the user to run removes a running container and its disk.
void tst_ContainerManagerRuntime::manualRemovalCommandWorks()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp.filePath("store");
    const QString run = m_temp.filePath("run");
    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto operations = std::make_shared<RuncEngineOperations>(engine);
    const auto manager = SandboxContainerManager::create(operations);
    const QString name = SandboxContainerManager::containerName(kGone);
    await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image})));
    QVERIFY(runcContainers(run + "/state").contains(name));

    const QString command = manager->manualRemovalCommand({name});
    QVERIFY2(command.contains(run + "/state") && command.contains(store + "/instances/" + name), qPrintable(command));
    QProcess shell;
    shell.start("/bin/sh", {"-c", command});
    QVERIFY(shell.waitForFinished(60000));
    QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
    QCOMPARE(mountsBelow(store + "/instances/" + name), QStringList{});
    QVERIFY(!QFileInfo::exists(store + "/instances/" + name));
}

QTEST_MAIN(tst_ContainerManagerRuntime)
#include "tst_containermanagerruntime.moc"
