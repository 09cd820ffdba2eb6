#include "Await.h"
#include "OciTestImages.h"
#include "RuncTestRig.h"
#include "FreeSpaceSampler.h"
#include "Process/ProcessHandle.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/InstanceDisk.h"
#include "Sandbox/RegistryClient.h"
#include "Sandbox/SandboxContainerManager.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <csignal>
#include <limits>
#include <optional>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const SessionID kKept(QStringLiteral("AAAA0001-0000-0000-0000-000000000000"));
const SessionID kGone(QStringLiteral("BBBB0002-0000-0000-0000-000000000000"));

ContainerEngine::Options engineOptions(const QString &store, const QString &run, const QString &image)
{
    ContainerEngine::Options options = loopbackEngineOptions(QString(), image);
    options.storageRoot = store;
    options.runtimeFolder = run;
    return options;
}

// The container's cgroup folders on whichever hierarchy this kernel mounts: one on the unified
// one, one per controller on v1.
QStringList cgroupFoldersOf(const QString &name)
{
    const QString mount = QStringLiteral("/sys/fs/cgroup");
    if (QFileInfo::exists(mount + QStringLiteral("/cgroup.controllers")))
        return {mount + QStringLiteral("/kelvane/") + name};
    QStringList folders;
    for (const QString &controller : QDir(mount).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        folders << mount + QLatin1Char('/') + controller + QStringLiteral("/kelvane/") + name;
    return folders;
}

// The disks the store's engines made ahead for their next new containers.
[[nodiscard]] QStringList sparesIn(const QString &store)
{
    return QDir(store + QStringLiteral("/instances"))
        .entryList({QStringLiteral(".spare-*")}, QDir::Files | QDir::Hidden);
}

// Where an engine of the store binds the container's root for its guest (the engine's own rule).
[[nodiscard]] QString guestRootOf(const QString &store, const QString &name)
{
    const QByteArray key = QCryptographicHash::hash(QFile::encodeName(store), QCryptographicHash::Sha256).toHex();
    return "/run/kelvane-guests/" + QString::fromLatin1(key.left(16)) + '/' + name;
}


[[nodiscard]] QStringList existing(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths)
        if (QFileInfo::exists(path))
            out << path;
    return out;
}

// An engine and a manager over the containers' storage at small/store (its runtime folder
// beside), whose containers are killed with it, and a worktree any guest user writes beside it.
struct StorageRig final
{
    StorageRig(const QString &small, const QString &image, std::optional<quint64> diskBytes)
        : run(small + "-run")
        , worktree(small + "/worktree")
    {
        QDir().mkpath(worktree);
        QFile::setPermissions(worktree, QFileDevice::Permissions(0x7777));
        ContainerEngine::Options setup = engineOptions(small + "/store", run, image);
        if (diskBytes)
            setup.instanceDiskBytes = *diskBytes;
        engine = std::make_shared<ContainerEngine>(setup);
        SandboxContainerManager::Options options;
        options.guardedFolders = {small + "/store"};
        manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine), options);
    }
    StorageRig(const StorageRig &) = delete;
    StorageRig &operator=(const StorageRig &) = delete;
    ~StorageRig() { killAllContainers(run + "/state"); }

    QString run;
    QString worktree;
    std::shared_ptr<ContainerEngine> engine;
    std::shared_ptr<SandboxContainerManager> manager;
};

} // namespace

class tst_ContainerManagerRuntime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void leftoversOfAKilledRunGo();
    void startBesideTheLaunchCleanUp();
    void guestFillingTheDiskIsStopped();
    void disksNeverTakeTheFloor_data();
    void disksNeverTakeTheFloor();
    void stopNamesWhatLiesOnItsDisk();
    void oneWriteNeverPassesTheFloor();
    void worktreeThenDiskKeepTheFloor();
    void stoppedSandboxStartsAgain_data();
    void stoppedSandboxStartsAgain();
    void liveOwnersContainersStay();
    void networkHelperEndsWithTheApplication();
    void quitRightAfterAnIdleStop();
    void manualRemovalCommandWorks();
    void startTwoAndWait(); // the child's part of the cases above

private:
    // Starts a child that starts both chats' containers under store and run; returns once they
    // run.
    std::unique_ptr<QProcess> startHolder(const QString &store, const QString &run);
    // A file system of 3 GiB (its floor 1 GiB) mounted at a folder of the name; empty, and why
    // in skip, where this system cannot make one. Unmounted by unmountSmall().
    [[nodiscard]] QString smallStorage(const QString &name, QString *skip, quint64 bytes = quint64(3) << 30);
    void unmountSmall(const QString &mount);

    // Made by the parent only: the child is killed, and its folder would stay behind.
    std::optional<QTemporaryDir> m_temp;
    LoopbackRegistry m_registry;
    QString m_image;
};

void tst_ContainerManagerRuntime::initTestCase()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        return; // the parent made the image
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    m_temp.emplace();
    QVERIFY(m_temp->isValid());
    QVERIFY(QDir().mkpath(m_temp->filePath("registry")));
    const QString problem = m_registry.start(m_temp->filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const TestImage image = TestImage::of({busyboxEntries()}, LayerCompression::gzip, RegistryClient::hostArchitecture());
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/busybox", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/busybox:v1";
}

void tst_ContainerManagerRuntime::cleanupTestCase()
{
    if (!m_temp || !m_temp->isValid())
        return;
    killAllContainers(m_temp->filePath("run/state"));
    unmountBelow(m_temp->path());
    m_registry.stop();
}

void tst_ContainerManagerRuntime::startTwoAndWait()
{
    if (!qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("run by the cases that kill or outlive it, in a process of its own");
    const auto engine = std::make_shared<ContainerEngine>(
        engineOptions(qEnvironmentVariable("KELVANE_LEFTOVER_STORE"), qEnvironmentVariable("KELVANE_LEFTOVER_RUN"),
                      qEnvironmentVariable("KELVANE_LEFTOVER_IMAGE")));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    for (const SessionID &chat : {kKept, kGone}) {
        const ContainerSpec spec({.name = SandboxContainerManager::containerName(chat),
                                  .image = engine->defaultImage()});
        await(manager->ensureRunning(spec));
    }
    // With disks of their own, also the next container's, made ahead.
    if (!engine->instanceDiskProblem() && !QTest::qWaitFor([&] { return engine->spareDiskReady(); }, 30000))
        QFAIL("no disk was made ahead");
    QTextStream(stdout) << "ready" << Qt::endl;
    // Killed by the parent long before this ends.
    QTest::qWait(int(kAwaitLimit.count()));
    QFAIL("the parent did not kill this process");
}

std::unique_ptr<QProcess> tst_ContainerManagerRuntime::startHolder(const QString &store, const QString &run)
{
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELVANE_LEFTOVER_CHILD", "1");
    env.insert("KELVANE_LEFTOVER_STORE", store);
    env.insert("KELVANE_LEFTOVER_RUN", run);
    env.insert("KELVANE_LEFTOVER_IMAGE", m_image);
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = QCoreApplication::arguments().mid(1, 1); // the suite's class argument
    if (args.isEmpty() || args.first().startsWith('-'))
        args = {"tst_containermanagerruntime"};
    child->start(QCoreApplication::applicationFilePath(), args + QStringList{"startTwoAndWait"});
    if (!child->waitForStarted())
        return nullptr;
    // Its test log comes first.
    bool ready = false;
    const auto readyLine = [&] {
        while (!ready && child->canReadLine())
            ready = child->readLine().trimmed() == "ready";
        return ready || child->state() == QProcess::NotRunning;
    };
    if (!QTest::qWaitFor(readyLine, 120000) || !ready) {
        qWarning("%s", child->readAll().constData());
        return nullptr;
    }
    return child;
}

void tst_ContainerManagerRuntime::leftoversOfAKilledRunGo()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp->filePath("store");
    const QString run = m_temp->filePath("run");
    const QString kept = SandboxContainerManager::containerName(kKept);
    const QString gone = SandboxContainerManager::containerName(kGone);

    const std::unique_ptr<QProcess> child = startHolder(store, run);
    QVERIFY(child);
    // What the run leaves: both containers, their network helpers, the overlays.
    const QHash<QString, qint32> left = runcContainers(run + "/state");
    QCOMPARE(QSet<QString>(left.keyBegin(), left.keyEnd()), (QSet<QString>{kept, gone}));
    QList<qint32> helpers;
    for (const qint32 pid : left)
        helpers << networkHelpersOf(pid);
    QCOMPARE(helpers.size(), 2);
    const bool overlays = !mountsBelow(store).isEmpty();
    // And the disk made ahead for the next container: attached and mounted in no folder.
    if (QFileInfo::exists(store + "/instances/" + kept + "/disk.ext4"))
        QCOMPARE(sparesIn(store).size(), 1);
    const QStringList cgroups = existing(cgroupFoldersOf(kept) + cgroupFoldersOf(gone));
    ::kill(pid_t(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished());

    // A new manager's launch clean-up with one chat still there.
    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    await(manager->reconcile({kKept}));

    QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
    for (const qint32 pid : left)
        QVERIFY2(!processAlive(pid), qPrintable(QString::number(pid)));
    // Killed: gone once the signal is handled.
    for (const qint32 pid : helpers)
        QTRY_VERIFY2_WITH_TIMEOUT(!processAlive(pid), "a network helper of a leftover still runs", 10000);
    if (overlays)
        QCOMPARE(mountsBelow(store), QStringList{});
    // Their own disks too: no loop device stays bound to one, and the one made ahead is gone.
    QTRY_COMPARE(loopDevicesBacking(store), QStringList{});
    QCOMPARE(sparesIn(store), QStringList{});
    // As many as the kernel made (none without a writable cgroup), and none is left.
    QCOMPARE(existing(cgroups), QStringList{});
    QVERIFY(QFileInfo(store + "/instances/" + kept).isDir());
    QVERIFY(!QFileInfo::exists(store + "/instances/" + gone));

    // The kept chat's container starts again from its disk.
    const ContainerSpec spec({.name = kept, .image = m_image});
    await(manager->ensureRunning(spec));
    QVERIFY(engine->isRunning(kept));
    await(manager->teardown(kKept, false));
    QVERIFY(!QFileInfo::exists(store + "/instances/" + kept));
}

// The launch clean-up runs beside the rest of the launch: a start of a leftover's name made
// meanwhile waits for that name's clean-up, and the clean-up does not unmount what it started.
void tst_ContainerManagerRuntime::startBesideTheLaunchCleanUp()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp->filePath("beside-store");
    const QString run = m_temp->filePath("beside-run");
    const QString kept = SandboxContainerManager::containerName(kKept);
    const QString gone = SandboxContainerManager::containerName(kGone);
    const std::unique_ptr<QProcess> child = startHolder(store, run);
    QVERIFY(child);
    ::kill(pid_t(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished());

    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    const auto both = [&]() -> QCoro::Task<void> {
        // Both under way at once: each runs until it first waits.
        QCoro::Task<RunningContainer> starting = manager->ensureRunning(ContainerSpec({.name = kept, .image = m_image}));
        QCoro::Task<void> reconciling = manager->reconcile({kKept});
        co_await std::move(reconciling);
        co_await std::move(starting);
    };
    await(both());
    QCOMPARE(QSet<QString>(runcContainers(run + "/state").keyBegin(), runcContainers(run + "/state").keyEnd()),
             QSet<QString>{kept});
    QVERIFY(!QFileInfo::exists(store + "/instances/" + gone));
    // Its root is still there for the processes started in it.
    const std::shared_ptr<ProcessHandle> probe =
        await(manager->exec(kept, "/", {}, {"/bin/sh", "-c", "test -x /bin/busybox"}, {}, {}));
    QCOMPARE(await(probe->wait()), 0);
    manager->finished(kept);
    await(manager->teardown(kKept, false));
    QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
    QCOMPARE(mountsBelow(store), QStringList{});
}

// A guest writing into its worktree until the disk is full is stopped with the reason before
// the file system falls far under the floor; the host keeps what lies beneath, and the reason
// names the file the guest filled it with.
void tst_ContainerManagerRuntime::guestFillingTheDiskIsStopped()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    // A small file system of its own as the worktree's place.
    const QString disk = m_temp->filePath("small-disk");
    const QString image = m_temp->filePath("small-disk.ext4");
    QVERIFY(QDir().mkpath(disk));
    if (const QString problem = InstanceDisk::ensureTemplate(image, 256 << 20); !problem.isEmpty())
        QSKIP(qPrintable("cannot make a small file system here: " + problem));
    if (const QString problem = InstanceDisk::mount(image, disk); !problem.isEmpty())
        QSKIP(qPrintable("cannot mount a small file system here: " + problem));
    const auto unmount = qScopeGuard([&] { InstanceDisk::unmount(disk); });
    QVERIFY(QFile::setPermissions(disk, QFileDevice::Permissions(0x7777)));
    // A committed file of the project's, larger than what the run writes: the host's grant of
    // access to it as the run starts changes its change time, and it is still not the run's.
    {
        QFile asset(disk + "/asset.bin");
        QVERIFY(asset.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'a');
        for (int i = 0; i < 96; ++i)
            QCOMPARE(asset.write(block), qint64(block.size()));
    }
    const auto used = [&] {
        struct statvfs info {};
        ::statvfs(QFile::encodeName(disk).constData(), &info);
        return quint64(info.f_blocks - info.f_bfree) * info.f_frsize;
    };
    const quint64 before = used();
    // The floor (1 GiB) is reached once the guest has written 64 MiB: the small disk is told to
    // have 1 GiB - 64 MiB more free than it has.
    constexpr quint64 kMiB = 1 << 20;
    SandboxContainerManager::Options options;
    options.guardedFolders = {m_temp->filePath("store")};
    const quint64 freeAtFirst = DiskFloor::systemFreeSpace(disk).value_or(DiskSpace{}).freeBytes;
    options.freeSpace = [freeAtFirst](const QString &path) -> std::optional<DiskSpace> {
        std::optional<DiskSpace> space = DiskFloor::systemFreeSpace(path);
        if (space && path.endsWith("/small-disk"))
            space->freeBytes = space->freeBytes + DiskFloor::kMinimumBytes + 64 * kMiB - freeAtFirst;
        return space;
    };
    const QString store = m_temp->filePath("disk-store");
    const QString run = m_temp->filePath("disk-run");
    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine), options);
    const QString name = SandboxContainerManager::containerName(kGone);
    QVERIFY(QFile::setPermissions(disk + "/asset.bin", QFileDevice::Permissions(0x6664)));
    await(manager->ensureRunning(
        ContainerSpec({.name = name, .image = m_image, .mounts = {{disk, "/workspace", false}}})));
    // 200 MiB at about 20 MiB a second, into 8 MiB files (no file may outgrow the room above the
    // floor): all of it fits when nothing stops the guest.
    const std::shared_ptr<ProcessHandle> writer = await(manager->exec(
        name, "/", {},
        {"/bin/sh", "-c",
         "echo note > /workspace/small.txt; i=0; while [ $i -lt 200 ]; do /bin/busybox dd if=/dev/zero "
         "of=/workspace/big-$((i/8)).bin bs=1M count=1 seek=$((i%8)) conv=notrunc 2>/dev/null || exit 3; "
         "i=$((i+1)); sleep 0.05; done"},
        {}, {}));
    const qint32 status = await(writer->wait());
    QVERIFY2(status != 0, qPrintable(QString::number(used() / kMiB) + " MiB written, exit " + QString::number(status)));
    QVERIFY(!engine->isRunning(name));
    const ContainerKillDiagnosis diagnosis = await(manager->diagnoseContainerKill(name));
    const QString reason = diagnosis.stopReason.value_or("<none>");
    const QString floor = "The sandbox was stopped: less than 1.0 GiB is free on " + disk + ".";
    QVERIFY2(reason.startsWith(floor + " Largest files it left: " + disk + "/big-"), qPrintable(reason));
    QVERIFY2(reason.endsWith(")."), qPrintable(reason));
    QVERIFY2(!reason.contains("asset.bin"), qPrintable(reason));
    // Stopped within a look or two of the floor.
    QVERIFY2(used() - before < 128 * kMiB, qPrintable(QString::number((used() - before) / kMiB) + " MiB written"));
    manager->finished(name);
    await(manager->teardown(kGone, false));
}

QString tst_ContainerManagerRuntime::smallStorage(const QString &name, QString *skip, quint64 bytes)
{
    const QString small = m_temp->filePath(name);
    if (!QDir().mkpath(small)) {
        *skip = "cannot create " + small;
        return {};
    }
    if (const QString problem = InstanceDisk::ensureTemplate(small + ".ext4", bytes); !problem.isEmpty()) {
        *skip = "cannot make a small file system here: " + problem;
        return {};
    }
    if (const QString problem = InstanceDisk::mount(small + ".ext4", small); !problem.isEmpty()) {
        *skip = "cannot mount a small file system here: " + problem;
        QFile::remove(small + ".ext4");
        return {};
    }
    return small;
}

void tst_ContainerManagerRuntime::unmountSmall(const QString &mount)
{
    unmountBelow(mount);
    InstanceDisk::unmount(mount);
    QFile::remove(mount + ".ext4");
}

void tst_ContainerManagerRuntime::disksNeverTakeTheFloor_data()
{
    QTest::addColumn<quint64>("diskBytes"); // the engine's disk size
    QTest::addColumn<int>("guests");
    QTest::addColumn<bool>("pastHalf"); // each writes past half the free space, else past all of it
    constexpr quint64 kMiB = 1 << 20;
    QTest::newRow("one guest writes more than is free") << InstanceDisk::kDefaultBytes << 1 << false;
    QTest::newRow("two guests write past half each") << 896 * kMiB << 2 << true;
}

// The containers' storage on a small file system of its own (3 GiB, its floor 1 GiB): a guest's
// disk is sized to what lies above the floor, less what the other live disks may still take, so
// that whatever the guests write (and however their stop writes it out) the free space never goes
// below the floor. A start that cannot get a useful disk then is refused in words.
void tst_ContainerManagerRuntime::disksNeverTakeTheFloor()
{
    QFETCH(quint64, diskBytes);
    QFETCH(int, guests);
    QFETCH(bool, pastHalf);
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    constexpr quint64 kMiB = 1 << 20;
    QString skip;
    const QString small = smallStorage(QStringLiteral("storage-%1").arg(QTest::currentDataTag()).replace(' ', '-'), &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const auto unmount = qScopeGuard([&] { unmountSmall(small); });
    const std::optional<DiskSpace> space = DiskFloor::systemFreeSpace(small);
    QVERIFY(space);
    const quint64 floor = DiskFloor::floorFor(space->totalBytes);

    // The runtime folder stays on the big one: runc binds files from it into the guest.
    const StorageRig rig(small, m_image, diskBytes);
    const auto &engine = rig.engine;
    const auto &manager = rig.manager;
    QStringList names;
    for (int i = 0; i < guests; ++i) {
        const QString name = QStringLiteral("kelvane-dd%1-beta").arg(i);
        const AwaitOutcome started = awaitWithin(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image})),
                                                 int(kAwaitLimit.count()));
        QVERIFY2(!started.error, qPrintable(describe(started.error)));
        if (engine->instanceDiskProblem())
            QSKIP(qPrintable("containers get no disk of their own here: " + *engine->instanceDiskProblem()));
        names << name;
    }
    const quint64 freeBefore = DiskFloor::systemFreeSpace(small).value_or(DiskSpace{}).freeBytes;
    const quint64 writeMiB = (pastHalf ? freeBefore / 2 : freeBefore) / kMiB + 64;
    FreeSpaceSampler sampler(small);
    QList<std::shared_ptr<ProcessHandle>> writers;
    for (const QString &name : std::as_const(names))
        writers << await(manager->exec(name, "/", {},
                                       {"/bin/busybox", "dd", "if=/dev/zero", "of=/tmp/fill", "bs=1M",
                                        "count=" + QString::number(writeMiB), "conv=fsync"},
                                       {}, {}));
    // Each ends on its own disk's end, not on the watch.
    for (const std::shared_ptr<ProcessHandle> &writer : std::as_const(writers))
        QVERIFY(await(writer->wait()) != 0);
    for (const QString &name : std::as_const(names))
        QVERIFY2(engine->isRunning(name), qPrintable(name + " was stopped"));
    // A further start gets a share of what is left, or is refused in words when that is of no use.
    const AwaitOutcome late = awaitWithin(
        manager->ensureRunning(ContainerSpec({.name = QStringLiteral("kelvane-late-beta"), .image = m_image})),
        int(kAwaitLimit.count()));
    if (late.error) {
        const QString words = describe(late.error);
        QVERIFY2(words.contains("this computer's disk is too full for a new sandbox: its own disk needs at least 256 MiB")
                     && words.contains(" kept free on " + small + "/store. Free some space there"),
                 qPrintable(words));
    } else {
        names << QStringLiteral("kelvane-late-beta");
        const std::shared_ptr<ProcessHandle> filler = await(manager->exec(
            names.last(), "/", {}, {"/bin/busybox", "dd", "if=/dev/zero", "of=/tmp/fill", "bs=1M", "count=4096", "conv=fsync"},
            {}, {}));
        QVERIFY(await(filler->wait()) != 0);
    }
    // The stops write out what the guests left in memory.
    for (const QString &name : std::as_const(names)) {
        manager->finished(name);
        await(engine->stop(name));
    }
    ::sync();
    sampler.sample();
    sampler.stop();
    QVERIFY2(sampler.lowest() >= floor,
             qPrintable(QStringLiteral("%1 MiB free at the lowest, the floor %2 MiB (%3 MiB free before, %4 MiB written "
                                       "by each of %5)")
                            .arg(sampler.lowest() / kMiB)
                            .arg(floor / kMiB)
                            .arg(freeBefore / kMiB)
                            .arg(writeMiB)
                            .arg(guests)));
    for (const QString &name : std::as_const(names))
        QVERIFY(await(engine->remove(name)));
}

// The storage and the worktree on one small file system: the guest fills its own disk, then the
// worktree past the floor, and the watch stops it. The reason names the files on its disk too,
// since that disk lies on the file system it filled, and says how the space comes back.
void tst_ContainerManagerRuntime::stopNamesWhatLiesOnItsDisk()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    constexpr quint64 kMiB = 1 << 20;
    QString skip;
    const QString small = smallStorage("storage-and-worktree", &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const auto unmount = qScopeGuard([&] { unmountSmall(small); });
    const StorageRig rig(small, m_image, 1024 * kMiB);
    const auto &engine = rig.engine;
    const auto &manager = rig.manager;
    const QString &worktree = rig.worktree;
    const QString name = SandboxContainerManager::containerName(kGone);
    await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = {{worktree, "/workspace", false}}})));
    if (engine->instanceDiskProblem())
        QSKIP(qPrintable("containers get no disk of their own here: " + *engine->instanceDiskProblem()));
    // 800 MiB on its disk, then a MiB at a time into the worktree (a new file every 8 MiB: none
    // may outgrow the room above the floor) until it is stopped.
    const std::shared_ptr<ProcessHandle> writer = await(manager->exec(
        name, "/", {},
        {"/bin/sh", "-c",
         "/bin/busybox dd if=/dev/zero of=/tmp/scratch.bin bs=1M count=800 conv=fsync 2>/dev/null || exit 2; i=0; "
         "while [ $i -lt 3000 ]; do /bin/busybox dd if=/dev/zero of=/workspace/big-$((i/8)).bin bs=1M count=1 "
         "seek=$((i%8)) conv=notrunc,fsync 2>/dev/null || exit 3; i=$((i+1)); done"},
        {}, {}));
    QVERIFY(await(writer->wait()) != 0);
    QVERIFY(!engine->isRunning(name));
    const QString reason = await(manager->diagnoseContainerKill(name)).stopReason.value_or("<none>");
    QVERIFY2(reason.startsWith("The sandbox was stopped: less than 1.0 GiB is free on " + small + "/store")
                 && reason.contains(". Largest files it left: " + worktree + "/big-"),
             qPrintable(reason));
    QVERIFY2(reason.contains(" Its own disk takes ") && reason.contains(" of this computer's disk, the largest files on "
                                                                          "it /tmp/scratch.bin (800 MiB)")
                 && reason.endsWith("; archiving or deleting the chat gives that space back."),
             qPrintable(reason));

    // The same files as data, for the chat to remove: those in the worktree by the host's path,
    // the one on its own disk as the guest names it.
    const std::optional<SpaceStop> stop = manager->spaceStop(name);
    QVERIFY(stop);
    qsizetype onDisk = -1;
    qsizetype inWorktree = -1;
    for (qsizetype i = 0; i < stop->files.size(); ++i) {
        const LeftFile &file = stop->files.at(i);
        if (file.place == LeftFile::Place::ownDisk && file.path == "/tmp/scratch.bin")
            onDisk = i;
        else if (file.place == LeftFile::Place::hostFolder && file.path.startsWith(worktree + "/big-") && inWorktree < 0)
            inWorktree = i;
    }
    QVERIFY2(onDisk >= 0 && inWorktree >= 0, qPrintable(reason));
    const QString inWorktreePath = stop->files.at(inWorktree).path;
    LeftFileRemoval removal = await(manager->removeLeftFile(name, stop->id, inWorktree));
    QCOMPARE(removal.kind, LeftFileRemoval::Kind::removed);
    QVERIFY(removal.freedBytes >= 8 * kMiB);
    QVERIFY(!QFileInfo::exists(inWorktreePath));
    QCOMPARE(await(manager->removeLeftFile(name, stop->id, inWorktree)).kind, LeftFileRemoval::Kind::gone);

    // Started again (the rest of the worktree's files gone by hand), its disk is the guest's:
    // the file there is not touched.
    for (const QString &big : QDir(worktree).entryList({"big-*"}, QDir::Files))
        QVERIFY(QFile::remove(worktree + '/' + big));
    const QString image = small + "/store/instances/" + name + "/disk.ext4";
    const auto blocksOf = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_blocks) * 512 : 0;
    };
    const quint64 before = blocksOf(image);
    QVERIFY(before >= 800 * kMiB);
    manager->finished(name);
    await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = {{worktree, "/workspace", false}}})));
    removal = await(manager->removeLeftFile(name, stop->id, onDisk));
    QCOMPARE(removal.kind, LeftFileRemoval::Kind::sandboxRunning);
    const std::shared_ptr<ProcessHandle> looker =
        await(manager->exec(name, "/", {}, {"/bin/busybox", "test", "-f", "/tmp/scratch.bin"}, {}, {}));
    QCOMPARE(await(looker->wait()), 0);
    // Stopped, the file goes, and the image gives its blocks back.
    manager->finished(name);
    await(engine->stop(name));
    removal = await(manager->removeLeftFile(name, stop->id, onDisk));
    QCOMPARE(removal.kind, LeftFileRemoval::Kind::removed);
    QVERIFY2(removal.freedBytes >= 800 * kMiB, qPrintable(QString::number(removal.freedBytes)));
    QVERIFY2(blocksOf(image) + 700 * kMiB <= before,
             qPrintable(QString("%1 -> %2").arg(before).arg(blocksOf(image))));
    QVERIFY(!manager->spaceStop(name)->files.at(onDisk).path.isEmpty());
    QVERIFY(manager->spaceStop(name)->files.at(onDisk).removed);
    await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = {{worktree, "/workspace", false}}})));
    const std::shared_ptr<ProcessHandle> again =
        await(manager->exec(name, "/", {}, {"/bin/busybox", "test", "-e", "/tmp/scratch.bin"}, {}, {}));
    QCOMPARE(await(again->wait()), 1);
    manager->finished(name);
    await(manager->teardown(kGone, false));
}

// The worktree alone on a small file system (1.5 GiB, its floor 1 GiB): one fallocate of all
// that is free there fails in the guest (no file of its may outgrow the room above the floor),
// and the free space never goes below the floor, during the run or after its stop.
void tst_ContainerManagerRuntime::oneWriteNeverPassesTheFloor()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    constexpr quint64 kMiB = 1 << 20;
    QString skip;
    const QString small = smallStorage("worktree-alone", &skip, quint64(1536) << 20);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const auto unmount = qScopeGuard([&] { unmountSmall(small); });
    QVERIFY(QFile::setPermissions(small, QFileDevice::Permissions(0x7777)));
    const quint64 floor = DiskFloor::floorFor(DiskFloor::systemFreeSpace(small).value_or(DiskSpace{}).totalBytes);
    const QString run = m_temp->filePath("fallocate-run");
    const auto engine = std::make_shared<ContainerEngine>(engineOptions(m_temp->filePath("fallocate-store"), run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine), {});
    const auto cleanUp = qScopeGuard([&] { killAllContainers(run + "/state"); });
    const QString name = SandboxContainerManager::containerName(kGone);
    await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = {{small, "/workspace", false}}})));
    FreeSpaceSampler sampler(small);
    const quint64 free = DiskFloor::systemFreeSpace(small).value_or(DiskSpace{}).freeBytes;
    const std::shared_ptr<ProcessHandle> writer = await(manager->exec(
        name, "/", {}, {"/bin/busybox", "fallocate", "-l", QString::number(free), "/workspace/all.bin"}, {}, {}));
    QVERIFY(await(writer->wait()) != 0);
    // A file as large as the room itself still fits.
    const quint64 room = DiskFloor::systemFreeSpace(small).value_or(DiskSpace{}).freeBytes - floor;
    const std::shared_ptr<ProcessHandle> fitting = await(manager->exec(
        name, "/", {}, {"/bin/busybox", "fallocate", "-l", QString::number(room / 2), "/workspace/half.bin"}, {}, {}));
    QCOMPARE(await(fitting->wait()), 0);
    manager->finished(name);
    await(manager->teardown(kGone, false));
    ::sync();
    sampler.stop();
    QVERIFY2(sampler.lowest() >= floor, qPrintable(QStringLiteral("%1 MiB free at the lowest, the floor %2 MiB")
                                                       .arg(sampler.lowest() / kMiB)
                                                       .arg(floor / kMiB)));
}

// The storage and the worktree on one small file system: the guest fills the worktree to just
// above the floor, then its own disk. What its disk may still take counts as taken for the
// worktree's floor, so the free space never goes below the floor, also after the stop.
void tst_ContainerManagerRuntime::worktreeThenDiskKeepTheFloor()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    constexpr quint64 kMiB = 1 << 20;
    QString skip;
    const QString small = smallStorage("worktree-then-disk", &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const auto unmount = qScopeGuard([&] { unmountSmall(small); });
    const StorageRig rig(small, m_image, std::nullopt);
    const auto &engine = rig.engine;
    const auto &manager = rig.manager;
    const QString &worktree = rig.worktree;
    const QString name = SandboxContainerManager::containerName(kGone);
    await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = {{worktree, "/workspace", false}}})));
    if (engine->instanceDiskProblem())
        QSKIP(qPrintable("containers get no disk of their own here: " + *engine->instanceDiskProblem()));
    const DiskSpace space = DiskFloor::systemFreeSpace(small).value_or(DiskSpace{});
    const quint64 floor = DiskFloor::floorFor(space.totalBytes);
    const quint64 aboveMiB = (space.freeBytes - floor) / kMiB;
    FreeSpaceSampler sampler(small);
    const std::shared_ptr<ProcessHandle> writer = await(manager->exec(
        name, "/", {},
        {"/bin/sh", "-c",
         QStringLiteral("i=0; while [ $i -lt %1 ]; do /bin/busybox dd if=/dev/zero of=/workspace/w-$i bs=1M count=8 "
                        "conv=fsync 2>/dev/null || break; i=$((i+1)); done; /bin/busybox dd if=/dev/zero of=/tmp/fill "
                        "bs=1M count=8192 conv=fsync 2>/dev/null; exit 3")
             .arg((aboveMiB - 16) / 8)},
        {}, {}));
    QVERIFY(await(writer->wait()) != 0);
    manager->finished(name);
    await(engine->stop(name));
    ::sync();
    sampler.stop();
    QVERIFY2(sampler.lowest() >= floor, qPrintable(QStringLiteral("%1 MiB free at the lowest, the floor %2 MiB (%3 MiB "
                                                                  "above it at first)")
                                                       .arg(sampler.lowest() / kMiB)
                                                       .arg(floor / kMiB)
                                                       .arg(aboveMiB)));
    QVERIFY(await(engine->remove(name)));
}

void tst_ContainerManagerRuntime::stoppedSandboxStartsAgain_data()
{
    QTest::addColumn<quint64>("otherMiB"); // the user's own files written while it is stopped
    QTest::addColumn<bool>("shrunk");
    QTest::newRow("100 MiB of other files") << quint64(100) << false;
    QTest::newRow("so many that its growth no longer fits") << quint64(1100) << true;
}

// The storage on a small file system: a chat's sandbox runs once, holds 200 MiB on its own disk
// and stops; the user's files take some of the room; its next start succeeds, with what it held,
// its disk shrunk where what it may still take no longer fits.
void tst_ContainerManagerRuntime::stoppedSandboxStartsAgain()
{
    QFETCH(quint64, otherMiB);
    QFETCH(bool, shrunk);
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    constexpr quint64 kMiB = 1 << 20;
    QString skip;
    const QString small =
        smallStorage(QStringLiteral("restart-%1").arg(QTest::currentDataTag()).replace(' ', '-').left(40), &skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    const auto unmount = qScopeGuard([&] { unmountSmall(small); });
    const StorageRig rig(small, m_image, std::nullopt);
    const auto &engine = rig.engine;
    const auto &manager = rig.manager;
    const QString name = SandboxContainerManager::containerName(kGone);
    const ContainerSpec spec({.name = name, .image = m_image});
    await(manager->ensureRunning(spec));
    if (engine->instanceDiskProblem())
        QSKIP(qPrintable("containers get no disk of their own here: " + *engine->instanceDiskProblem()));
    const std::shared_ptr<ProcessHandle> keeper = await(manager->exec(
        name, "/", {}, {"/bin/busybox", "dd", "if=/dev/zero", "of=/tmp/kept.bin", "bs=1M", "count=200", "conv=fsync"}, {}, {}));
    QCOMPARE(await(keeper->wait()), 0);
    manager->finished(name);
    await(engine->stop(name));
    const QString image = small + "/store/instances/" + name + "/disk.ext4";
    const qint64 sizeBefore = QFileInfo(image).size();
    QVERIFY(sizeBefore > 0);
    {
        QFile other(small + "/other.bin");
        QVERIFY(other.open(QIODevice::WriteOnly));
        const QByteArray block(int(kMiB), 'o');
        for (quint64 i = 0; i < otherMiB; ++i)
            QCOMPARE(other.write(block), qint64(block.size()));
    }
    ::sync();
    const quint64 floor = DiskFloor::floorFor(DiskFloor::systemFreeSpace(small).value_or(DiskSpace{}).totalBytes);
    FreeSpaceSampler sampler(small);
    const AwaitOutcome started = awaitWithin(manager->ensureRunning(spec), int(kAwaitLimit.count()));
    QVERIFY2(!started.error, qPrintable(describe(started.error)));
    const std::shared_ptr<ProcessHandle> looking =
        await(manager->exec(name, "/", {}, {"/bin/busybox", "test", "-s", "/tmp/kept.bin"}, {}, {}));
    QCOMPARE(await(looking->wait()), 0);
    QCOMPARE(QFileInfo(image).size() < sizeBefore, shrunk);
    // It fills what it was given: the floor holds.
    const std::shared_ptr<ProcessHandle> filler = await(manager->exec(
        name, "/", {}, {"/bin/busybox", "dd", "if=/dev/zero", "of=/tmp/fill.bin", "bs=1M", "count=8192", "conv=fsync"}, {}, {}));
    QVERIFY(await(filler->wait()) != 0);
    manager->finished(name);
    await(engine->stop(name));
    ::sync();
    sampler.stop();
    QVERIFY2(sampler.lowest() >= floor, qPrintable(QStringLiteral("%1 MiB free at the lowest, the floor %2 MiB")
                                                       .arg(sampler.lowest() / kMiB)
                                                       .arg(floor / kMiB)));
    QVERIFY(await(engine->remove(name)));
}

// A second application (here a second manager) over the same folders while the first one's
// containers run: its launch clean-up leaves them running and their disks in place, and a start
// of one of them is refused instead of deleting it.
void tst_ContainerManagerRuntime::liveOwnersContainersStay()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp->filePath("owned-store");
    const QString run = m_temp->filePath("owned-run");
    const std::unique_ptr<QProcess> child = startHolder(store, run);
    QVERIFY(child);
    const QStringList guestRoots{guestRootOf(store, SandboxContainerManager::containerName(kKept)),
                                 guestRootOf(store, SandboxContainerManager::containerName(kGone))};
    const auto endChild = [&] {
        ::kill(pid_t(child->processId()), SIGKILL);
        child->waitForFinished();
        killAllContainers(run + "/state");
        // The killed child's guest roots: this test's engine leaves them to their live owner.
        for (const QString &root : guestRoots)
            ContainerEngine::unbindGuestRootAt(root);
        unmountBelow(store);
    };
    auto stopChild = qScopeGuard(endChild);
    const QHash<QString, qint32> running = runcContainers(run + "/state");
    QCOMPARE(running.size(), 2);
    QCOMPARE(existing(guestRoots), guestRoots);
    const QStringList spares = sparesIn(store);

    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    await(manager->reconcile({}));
    QCOMPARE(runcContainers(run + "/state"), running);
    QCOMPARE(sparesIn(store), spares); // the disk it made ahead stays the live one's
    for (const qint32 pid : running)
        QVERIFY(processAlive(pid));
    for (const QString &name : running.keys())
        QVERIFY(QFileInfo(store + "/instances/" + name).isDir());

    const QString kept = SandboxContainerManager::containerName(kKept);
    const AwaitOutcome start =
        awaitWithin(manager->ensureRunning(ContainerSpec({.name = kept, .image = m_image})), int(kAwaitLimit.count()));
    QVERIFY(start.error);
    try {
        std::rethrow_exception(start.error);
    } catch (const ContainerError &error) {
        QVERIFY2(error.description().contains("in use by another Kelvane"), qPrintable(error.description()));
    }
    QCOMPARE(runcContainers(run + "/state"), running);
    stopChild.dismiss();
    endChild();
    QCOMPARE(existing(guestRoots), QStringList());
}

// A network helper ends with the application, and one whose container's init died too leaves
// nothing behind: after the next launch no helper of those containers runs.
void tst_ContainerManagerRuntime::networkHelperEndsWithTheApplication()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp->filePath("helper-store");
    const QString run = m_temp->filePath("helper-run");
    const std::unique_ptr<QProcess> child = startHolder(store, run);
    QVERIFY(child);
    const QHash<QString, qint32> left = runcContainers(run + "/state");
    QList<qint32> helpers;
    for (const qint32 pid : left)
        helpers << networkHelpersOf(pid);
    QCOMPARE(helpers.size(), 2);
    ::kill(pid_t(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished());
    for (const qint32 pid : left)
        ::kill(pid, SIGKILL);
    for (const qint32 pid : left)
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);

    const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    await(manager->reconcile({}));
    for (const qint32 pid : helpers)
        QTRY_VERIFY2_WITH_TIMEOUT(!processAlive(pid), "a network helper outlived its container", 10000);
    QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
    unmountBelow(store);
}

// A run with a 0 s idle timeout, then the quit at once, again and again: when the quit returns
// no container of the folder is left and no overlay stays mounted, also when the idle stop
// was under way.
void tst_ContainerManagerRuntime::quitRightAfterAnIdleStop()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp->filePath("quit-store");
    const QString run = m_temp->filePath("quit-run");
    const QString name = SandboxContainerManager::containerName(kKept);
    for (int round = 0; round < 5; ++round) {
        const auto engine = std::make_shared<ContainerEngine>(engineOptions(store, run, m_image));
        const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
        await(manager->ensureRunning(ContainerSpec({.name = name, .image = m_image, .idleTimeout = 0})));
        manager->finished(name);
        // The idle stop begins: the engine no longer reports the container running.
        QTRY_VERIFY_WITH_TIMEOUT(!engine->isRunning(name), 10000);
        await(manager->stopAll());
        QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
        QCOMPARE(mountsBelow(store), QStringList{});
    }
}

// What the banner tells the user to run removes a running container and its disk.
void tst_ContainerManagerRuntime::manualRemovalCommandWorks()
{
    if (qEnvironmentVariableIsSet("KELVANE_LEFTOVER_CHILD"))
        QSKIP("the parent's case");
    const QString store = m_temp->filePath("store");
    const QString run = m_temp->filePath("run");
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
