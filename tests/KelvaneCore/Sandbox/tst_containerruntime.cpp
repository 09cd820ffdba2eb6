#include "Await.h"
#include "OciTestImages.h"
#include "Process/BackendError.h"
#include "RootlessUser.h"
#include "RootlessUser.h"
#include "RuncTestRig.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ContainerizedProcessHandle.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/RegistryClient.h"
#include "Sandbox/RuncConfig.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct GuestRun
{
    qint32 status = -1;
    QByteArrayList out;
    QByteArrayList err;
};

QCoro::Task<GuestRun> runToEnd(std::shared_ptr<ProcessHandle> handle, QByteArrayList input)
{
    for (const QByteArray &line : input)
        handle->writeLine(line);
    handle->closeStdin();
    GuestRun run;
    while (std::optional<QByteArray> line = co_await handle->stdoutLines().next())
        run.out << *line;
    while (std::optional<QByteArray> line = co_await handle->stderrLines().next())
        run.err << *line;
    run.status = co_await handle->wait();
    co_return run;
}

QString randomName()
{
    return QStringLiteral("t%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
}

// This process's slirp4netns children still running (a zombie counts as gone).
int networkHelpersRunning()
{
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (line.contains("(slirp4netns)") && fields.size() > 1 && fields[0] != "Z"
            && fields[1].toLongLong() == ::getpid())
            ++count;
    }
    return count;
}

ino_t diskInode(const QString &image)
{
    struct stat st {};
    return ::stat(QFile::encodeName(image).constData(), &st) == 0 ? st.st_ino : 0;
}

// A zombie counts as gone.
bool processExists(qint32 pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
}

} // namespace

class tst_ContainerRuntime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void execRuns_data();
    void execRuns();
    void mountsAndNetwork();
    void guestGainsNoPrivileges_data();
    void guestGainsNoPrivileges();
    void signalsEndTheGuest_data();
    void signalsEndTheGuest();
    void stopRestartRemove();
    void ownDiskBoundsTheGuestsWrites_data();
    void ownDiskBoundsTheGuestsWrites();
    void aDiskHeldElsewhereIsMountedOnce();
    void newContainersTakeTheDiskMadeAhead_data();
    void newContainersTakeTheDiskMadeAhead();
    void aMountItLacksStartsItAgain();
    // The walls a new checkout needs, made in a container while a run goes on in it: they hold
    // as walls made at its start do, and one a guest's link would misplace is not made.
    void mountsAddedWhileItRuns_data();
    void mountsAddedWhileItRuns();
    // A wall whose folder this computer removed and made anew (a worktree discarded, its path
    // taken by a new one) is made again at the next run's start.
    void aWallWhoseFolderWentIsMadeAgain();
    void concurrentStartsShareOne();
    void containerOfACrashedRunGoes();
    void runtimeFolderIsProvenPrivate_data();
    void runtimeFolderIsProvenPrivate();
    void deadInitIsNotRunning();
    void outOfMemoryKillIsDiagnosed();
    void busyLoopIsSampled();
    void limitsSitInTheOwnCgroup();
    void forkBombStopsAtThePidsLimit();
    void runsEndWithEveryThreadOfTheirUser();
    void initReapsWhatRunsLeave_data();
    void initReapsWhatRunsLeave();
    void rootlessShowsNoFiguresOfItsStarter();
    void rootlessRunsEndApartFromOtherChats_data();
    void rootlessRunsEndApartFromOtherChats();
    void rootlessGuestIsBounded_data();
    void rootlessGuestIsBounded();
    void seedsOnceKeptByRestart();
    void seedsAfterAFailedStart();
    void guestWithoutNodeStaysUnseeded();
    void unwritableSeedFailsTheStart();
    void networkOrStartFailingBesideTheOtherCleansUp_data();
    void networkOrStartFailingBesideTheOtherCleansUp();

private:
    [[nodiscard]] ContainerSpec spec(const QString &name, QList<ContainerSpec::Mount> mounts = {},
                                     std::optional<QString> socket = std::nullopt) const;
    [[nodiscard]] GuestRun run(const QString &name, QStringList argv, QByteArrayList input = {}, Environment env = {});
    [[nodiscard]] ContainerEngine::Options diskEngineOptions(quint64 diskBytes) const;
    // m_engine anew, its containers on disks of their own of that size, and the named one
    // started; why there are none here (for the case to skip), if so.
    [[nodiscard]] std::optional<QString> startOnOwnDisk(const QString &name, quint64 diskBytes);
    void killAll();

    // A container whose mounts include the workload program, at kWorkload.
    [[nodiscard]] ContainerSpec workloadSpec(const QString &name, const QString &writable) const;
    [[nodiscard]] GuestRun runAs(const QString &name, qint64 uid, QStringList argv);

    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    QList<qint64> m_endingMilliseconds; // each run's end, for the figures
    std::unique_ptr<ContainerEngine> m_engine;
    QString m_image;
};

ContainerSpec tst_ContainerRuntime::spec(const QString &name, QList<ContainerSpec::Mount> mounts,
                                         std::optional<QString> socket) const
{
    return ContainerSpec(
        {.name = name, .image = m_image, .mounts = std::move(mounts), .controlSocketHostPath = socket});
}

GuestRun tst_ContainerRuntime::run(const QString &name, QStringList argv, QByteArrayList input, Environment env)
{
    std::shared_ptr<ProcessHandle> handle = await(m_engine->exec(name, "/", std::move(env), std::move(argv), {}, {}));
    return await(runToEnd(handle, std::move(input)));
}

ContainerEngine::Options tst_ContainerRuntime::diskEngineOptions(quint64 diskBytes) const
{
    ContainerEngine::Options options = loopbackEngineOptions(m_temp.path(), m_image);
    options.instanceDiskBytes = diskBytes;
    return options;
}

std::optional<QString> tst_ContainerRuntime::startOnOwnDisk(const QString &name, quint64 diskBytes)
{
    m_engine = std::make_unique<ContainerEngine>(diskEngineOptions(diskBytes));
    await(m_engine->ensureRunning(spec(name)));
    if (const std::optional<QString> problem = m_engine->instanceDiskProblem())
        return QString("no disks of their own here: " + *problem);
    return std::nullopt;
}

ContainerSpec tst_ContainerRuntime::workloadSpec(const QString &name, const QString &writable) const
{
    return spec(name, {{QStringLiteral(KELVANE_TEST_BIN_DIR) + "/guest_workload", "/opt/guest_workload", true},
                       {writable, "/work", false}});
}

GuestRun tst_ContainerRuntime::runAs(const QString &name, qint64 uid, QStringList argv)
{
    std::shared_ptr<ProcessHandle> handle = await(m_engine->exec(name, "/", {}, std::move(argv), uid, uid));
    return await(runToEnd(handle, {}));
}

void tst_ContainerRuntime::initTestCase()
{
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    const QString problem = m_registry.start(m_temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QList<LayerEntry> extra;
    for (const char *applet : {"dd", "id", "kill", "touch", "rm", "mkdir", "stat", "readlink", "grep", "base64",
                               "printf", "chmod", "wc", "unshare", "fallocate", "mv", "rmdir", "ln", "cat"})
        extra << LayerEntry::symlink(QByteArray("bin/") + applet, "busybox");
    extra << LayerEntry::folder("root", 0700) << LayerEntry::folder("mnt") << LayerEntry::folder("mnt/rw")
          << LayerEntry::folder("mnt/ro");
    const QString host = RegistryClient::hostArchitecture();
    // util-linux's fallocate, for the flags busybox's lacks.
    const QString fallocate = QStandardPaths::findExecutable("fallocate");
    const TestImage image = TestImage::of(
        {busyboxEntries(), extra, fallocate.isEmpty() ? QList<LayerEntry>{} : programEntries({fallocate})},
        LayerCompression::gzip, host);
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/busybox", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/busybox:v1";
}

void tst_ContainerRuntime::init()
{
    m_engine = std::make_unique<ContainerEngine>(loopbackEngineOptions(m_temp.path(), m_image));
}

// Whatever a case left running goes, by id, also when the case failed half way.
void tst_ContainerRuntime::killAll()
{
    killAllContainers(m_temp.filePath("run/state"));
}

void tst_ContainerRuntime::cleanup()
{
    m_engine.reset(); // its slirp4netns children go with it
    killAll();
    unmountBelow(m_temp.filePath("store"));
}

void tst_ContainerRuntime::cleanupTestCase()
{
    if (!m_endingMilliseconds.isEmpty()) {
        QList<qint64> sorted = m_endingMilliseconds;
        std::sort(sorted.begin(), sorted.end());
        qInfo("a run's end over %lld cases: min %lld ms, median %lld ms, max %lld ms", qlonglong(sorted.size()),
              sorted.first(), sorted.at(sorted.size() / 2), sorted.last());
    }
    killAll();
    if (m_temp.isValid())
        unmountBelow(m_temp.path());
    m_registry.stop();
}

void tst_ContainerRuntime::execRuns_data()
{
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<QByteArrayList>("input");
    QTest::addColumn<QByteArrayList>("out");
    QTest::addColumn<qint32>("status");

    QTest::newRow("lines") << QStringList{"/bin/sh", "-c", "echo one; echo two; printf tail"} << QByteArrayList{}
                           << QByteArrayList{"one", "two", "tail"} << 0;
    QTest::newRow("input") << QStringList{"cat"} << QByteArrayList{"a", "b"} << QByteArrayList{"a", "b"} << 0;
    QTest::newRow("image env under the caller's") << QStringList{"/bin/sh", "-c", "echo $PATH $EXTRA"}
                                                  << QByteArrayList{} << QByteArrayList{"/usr/bin:/bin x"} << 0;
    QTest::newRow("as root") << QStringList{"id", "-u"} << QByteArrayList{} << QByteArrayList{"0"} << 0;
    QTest::newRow("exit 7") << QStringList{"/bin/sh", "-c", "exit 7"} << QByteArrayList{} << QByteArrayList{} << 7;
    QTest::newRow("killed") << QStringList{"/bin/sh", "-c", "kill -9 $$"} << QByteArrayList{} << QByteArrayList{}
                            << 137;
    QTest::newRow("missing program") << QStringList{"/no/such/program"} << QByteArrayList{} << QByteArrayList{} << 255;
}

void tst_ContainerRuntime::execRuns()
{
    QFETCH(QStringList, argv);
    QFETCH(QByteArrayList, input);
    QFETCH(QByteArrayList, out);
    QFETCH(qint32, status);
    const QString name = randomName();
    const RunningContainer running = await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(running.name, name);
    QCOMPARE(running.hostGateway, QString("10.0.2.2"));
    const GuestRun result = run(name, argv, input, {{"EXTRA", "x"}});
    QCOMPARE(result.out, out);
    QCOMPARE(result.status, status);
    // The process file with the environment is gone once the handle is.
    const QStringList left = QDir(m_engine->runtimeFolder() + "/bundles/" + name).entryList({"exec-*"});
    QCOMPARE(left, QStringList());
    await(m_engine->stop(name));
}

void tst_ContainerRuntime::mountsAndNetwork()
{
    QTemporaryDir rw, ro;
    QVERIFY(rw.isValid() && ro.isValid());
    {
        QFile f(ro.filePath("given"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("from host\n");
    }
    // One open to every user, one given to the guest's root, which is nobody else here.
    QVERIFY(QFile::setPermissions(ro.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                 | QFileDevice::ReadOther | QFileDevice::ExeOther));
    QCOMPARE(::chown(QFile::encodeName(rw.path()).constData(), uid_t(GuestUsers::kGuestRoot),
                     gid_t(GuestUsers::kGuestRoot)),
             0);
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name, {{rw.path(), "/mnt/rw", false}, {ro.path(), "/mnt/ro", true}})));
    QCOMPARE(run(name, {"/bin/sh", "-c", "echo guest > /mnt/rw/made"}).status, 0);
    QFile made(rw.filePath("made"));
    QVERIFY(made.open(QIODevice::ReadOnly));
    QCOMPARE(made.readAll(), QByteArray("guest\n"));
    // What the guest's root makes is not this computer's root's.
    struct stat madeInfo {};
    QCOMPARE(::stat(QFile::encodeName(made.fileName()).constData(), &madeInfo), 0);
    QCOMPARE(qint64(madeInfo.st_uid), GuestUsers::kGuestRoot);
    QCOMPARE(qint64(madeInfo.st_gid), GuestUsers::kGuestRoot);
    QCOMPARE(run(name, {"cat", "/mnt/ro/given"}).out, QByteArrayList{"from host"});
    QVERIFY(run(name, {"/bin/sh", "-c", "echo x > /mnt/ro/given"}).status != 0);
    QVERIFY(!QFileInfo::exists(ro.filePath("x")));

    // Its own network: slirp4netns's tap device with the default route through 10.0.2.2.
    const GuestRun routes = run(name, {"cat", "/proc/net/route"});
    QVERIFY(std::any_of(routes.out.cbegin(), routes.out.cend(),
                        [](const QByteArray &l) { return l.startsWith("tap0") && l.contains("0202000A"); }));
    QCOMPARE(run(name, {"cat", "/etc/resolv.conf"}).out, QByteArrayList{"nameserver 10.0.2.3"});
    await(m_engine->stop(name));
}

void tst_ContainerRuntime::guestGainsNoPrivileges_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArrayList>("out");
    // A user namespace of its own would give the guest every capability over what it made.
    QTest::newRow("user namespace") << "unshare -U true && echo made" << QByteArrayList{};
    QTest::newRow("user and network namespaces") << "unshare -U -n true && echo made" << QByteArrayList{};
    QTest::newRow("no new privileges") << "grep NoNewPrivs /proc/self/status" << QByteArrayList{"NoNewPrivs:\t1"};
    QTest::newRow("filtered") << "grep '^Seccomp:' /proc/self/status" << QByteArrayList{"Seccomp:\t2"};
    QTest::newRow("no capabilities") << "grep CapBnd /proc/self/status" << QByteArrayList{"CapBnd:\t0000000000000000"};
    // Its own cgroup is the root of what it sees: no host path to climb from.
    QTest::newRow("cgroup namespace") << "grep -v ':/$' /proc/self/cgroup" << QByteArrayList{};
    // Its root is an id of no account here; the agents' ids are their own.
    const QByteArrayList mapped{QByteArray("0 ") + QByteArray::number(GuestUsers::kGuestRoot) + " 1",
                                QByteArray::number(GuestUsers::kSharedGroup) + ' '
                                    + QByteArray::number(GuestUsers::kSharedGroup) + ' '
                                    + QByteArray::number(GuestUsers::kRange)};
    QTest::newRow("user ids mapped") << "while read a b c; do echo $a $b $c; done < /proc/self/uid_map" << mapped;
    QTest::newRow("group ids mapped") << "while read a b c; do echo $a $b $c; done < /proc/self/gid_map" << mapped;
    // In a folder it may write, this computer's root's files are still closed to it.
    QTest::newRow("a file of this computer's root")
        << "echo x >> /mnt/rw/root-file || echo refused; chmod 666 /mnt/rw/root-file || echo refused; "
           "cat /mnt/rw/secret || echo refused"
        << QByteArrayList{"refused", "refused", "refused"};
    QTest::newRow("a folder of this computer's root")
        << "echo x > /mnt/ro/made || echo refused; rm -f /mnt/ro/root-file || echo refused; ls /mnt/ro"
        << QByteArrayList{"refused", "refused", "root-file"};
    QTest::newRow("the sockets' folder") << "ls /run/kelvane || echo refused" << QByteArrayList{"refused"};
    // Blocks past a file's end, which no file size limit bounds; punching holes is left alone.
    QTest::newRow("fallocate keeping the size")
        << "/usr/bin/fallocate -n -l 1M /tmp/kept 2>/dev/null || echo refused; echo x > /tmp/punched; "
           "/usr/bin/fallocate -p -o 0 -l 1 /tmp/punched && echo punched"
        << QByteArrayList{"refused", "punched"};
}

// What a hostile guest program tries first, run as the agents are. It has a folder of its
// own (/mnt/rw) holding a file of this computer's root, a folder of that root (/mnt/ro, bound
// writable) and the sockets' folder, private as the approval servers keep it.
void tst_ContainerRuntime::guestGainsNoPrivileges()
{
    QFETCH(QString, script);
    QFETCH(QByteArrayList, out);
    QTemporaryDir own, hosts, sockets;
    QVERIFY(own.isValid() && hosts.isValid() && sockets.isValid());
    const auto hostFile = [](const QString &path, QFileDevice::Permissions mode) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write("host\n") == 5 && f.setPermissions(mode);
    };
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                          | QFileDevice::ReadOther;
    QVERIFY(hostFile(own.filePath("root-file"), readable));
    QVERIFY(hostFile(own.filePath("secret"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(hostFile(hosts.filePath("root-file"), readable));
    for (const QString &folder : {own.path(), hosts.path()})
        QVERIFY(QFile::setPermissions(folder, readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                                  | QFileDevice::ExeOther));
    QCOMPARE(::chown(QFile::encodeName(own.path()).constData(), uid_t(GuestUsers::kGuestRoot),
                     gid_t(GuestUsers::kGuestRoot)),
             0);
    QVERIFY(hostFile(sockets.filePath("control.sock"), readable));
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name, {{own.path(), "/mnt/rw", false}, {hosts.path(), "/mnt/ro", false}},
                                       sockets.filePath("control.sock"))));
    const GuestRun result = run(name, {"/bin/sh", "-c", script});
    QVERIFY2(result.out == out, (result.out.join('|') + " / " + result.err.join('|')).constData());
    await(m_engine->stop(name));
    for (const QString &file : {own.filePath("root-file"), own.filePath("secret"), hosts.filePath("root-file")}) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("host\n"));
    }
    QCOMPARE(QDir(hosts.path()).entryList(QDir::Files), QStringList{"root-file"});
}

void tst_ContainerRuntime::signalsEndTheGuest_data()
{
    QTest::addColumn<bool>("terminate");
    QTest::newRow("interrupt") << false;
    QTest::newRow("terminate") << true;
}

void tst_ContainerRuntime::signalsEndTheGuest()
{
    QFETCH(bool, terminate);
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name)));
    std::shared_ptr<ProcessHandle> handle =
        await(m_engine->exec(name, "/", {}, {"/bin/sh", "-c", "echo up; exec sleep 1000"}, {}, {}));
    auto firstLine = [](std::shared_ptr<ProcessHandle> h) -> QCoro::Task<std::optional<QByteArray>> {
        co_return co_await h->stdoutLines().next();
    };
    const std::optional<QByteArray> up = await(firstLine(handle));
    QCOMPARE(up, std::optional<QByteArray>("up"));
    const qint32 guest = handle->processID();
    QVERIFY(processExists(guest));
    if (terminate) {
        await(handle->terminate(std::chrono::seconds(5)));
    } else {
        handle->interruptThenKill(std::chrono::seconds(30));
    }
    const qint32 status = await(handle->wait());
    QVERIFY2(status == 128 + SIGINT || status == 128 + SIGTERM || status == 128 + SIGKILL,
             qPrintable(QString::number(status)));
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(guest), 10000);
    // One contract with a local child: writing after closing input fails.
    handle->closeStdin();
    QVERIFY_THROWS_EXCEPTION(BackendError, handle->writeLine("late"));
    await(m_engine->stop(name));
}

void tst_ContainerRuntime::ownDiskBoundsTheGuestsWrites_data()
{
    QTest::addColumn<QString>("write");
    QTest::newRow("fallocate") << "fallocate -l 96M /tmp/big";
    QTest::newRow("dd") << "dd if=/dev/zero of=/tmp/big bs=1M count=96";
}

// The guest's root lies on a disk of its own: a write past its size fails in the guest, as the
// chat's agent user, and this computer gives no more than the disk's size. The disk goes with
// the container's stop (unmounted, its loop device detached) and its file with the removal.
void tst_ContainerRuntime::ownDiskBoundsTheGuestsWrites()
{
    QFETCH(QString, write);
    constexpr quint64 kDisk = 48 << 20;
    const QString name = randomName();
    if (const std::optional<QString> skip = startOnOwnDisk(name, kDisk))
        QSKIP(qPrintable(*skip));
    const QString folder = m_temp.filePath("store/instances/" + name);
    const QString image = folder + "/disk.ext4";
    QVERIFY(QFileInfo(image).isFile());
    QCOMPARE(QFileInfo(image).size(), qint64(kDisk));

    const qint64 agent = GuestUsers::kSharedGroup + 4242;
    const GuestRun filled = await(runToEnd(
        await(m_engine->exec(name, "/", {}, {"/bin/sh", "-c", write + "; echo $?"}, agent, agent)), {}));
    QVERIFY2(filled.out.size() == 1 && filled.out.first() != "0",
             qPrintable(filled.out.join('|') + filled.err.join('|')));
    QVERIFY2(filled.err.join('\n').contains("No space left on device"), qPrintable(filled.err.join('\n')));
    // What it wrote lies in the disk's file, which takes no more than its size here.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(image).constData(), &st), 0);
    QVERIFY2(quint64(st.st_blocks) * 512 <= kDisk, qPrintable(QString::number(st.st_blocks * 512)));
    QVERIFY(!QFileInfo::exists(folder + "/upper"));
    // Freed in the guest, freed here.
    const qint64 written = qint64(st.st_blocks) * 512;
    const GuestRun freed = await(runToEnd(
        await(m_engine->exec(name, "/", {}, {"/bin/sh", "-c", "rm /tmp/big && echo kept > /tmp/small"}, agent, agent)),
        {}));
    QVERIFY2(freed.status == 0, freed.err.join('\n').constData());

    await(m_engine->stop(name));
    QCOMPARE(mountsBelow(folder), QStringList{});
    QTRY_COMPARE(loopDevicesBacking(folder), QStringList{});
    const auto allocated = [&] {
        struct stat now {};
        return ::stat(QFile::encodeName(image).constData(), &now) == 0 ? qint64(now.st_blocks) * 512 : -1;
    };
    QTRY_VERIFY2(allocated() < written || written < (8 << 20),
                 qPrintable(QString::number(allocated()) + " of " + QString::number(written)));
    // Started again from the same disk.
    await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(run(name, {"cat", "/tmp/small"}).out, QByteArrayList{"kept"});
    QVERIFY(await(m_engine->remove(name)));
    QVERIFY(!QFileInfo::exists(folder));
    QTRY_COMPARE(loopDevicesBacking(folder), QStringList{});
}

// A mount namespace made while a disk is mounted (every container's start makes one) holds a
// copy of it, and its file system lives on after the stop's unmount. The next start mounts that
// one again, not a second file system on the same image that would see a stale disk.
void tst_ContainerRuntime::aDiskHeldElsewhereIsMountedOnce()
{
    const QString unshare = QStandardPaths::findExecutable("unshare");
    if (unshare.isEmpty())
        QSKIP("unshare (util-linux) is not installed");
    const QString name = randomName();
    if (const std::optional<QString> skip = startOnOwnDisk(name, 48 << 20))
        QSKIP(qPrintable(*skip));
    const QString folder = m_temp.filePath("store/instances/" + name);
    QCOMPARE(run(name, {"/bin/sh", "-c", "echo before > /tmp/mark"}).status, 0);

    QProcess holder;
    holder.start(unshare, {"--mount", "--propagation", "private", "sleep", "120"});
    QVERIFY(holder.waitForStarted());
    const auto ends = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    const auto mountNamespace = [](qint64 pid) {
        return QFileInfo(QStringLiteral("/proc/%1/ns/mnt").arg(pid)).symLinkTarget();
    };
    QTRY_VERIFY(mountNamespace(holder.processId()) != mountNamespace(::getpid()));
    await(m_engine->stop(name));
    QCOMPARE(mountsBelow(folder), QStringList{});
    QCOMPARE(loopDevicesBacking(folder).size(), 1); // the held copy's

    await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(loopDevicesBacking(folder).size(), 1);
    QCOMPARE(run(name, {"cat", "/tmp/mark"}).out, QByteArrayList{"before"});
    await(m_engine->stop(name));
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QTRY_COMPARE(loopDevicesBacking(folder), QStringList{});
}

void tst_ContainerRuntime::newContainersTakeTheDiskMadeAhead_data()
{
    QTest::addColumn<int>("starts");
    QTest::addColumn<quint64>("otherEngineBytes"); // starts of another engine on the store; 0: none
    QTest::newRow("one start") << 1 << quint64(0);
    QTest::newRow("two starts at once") << 2 << quint64(0);
    QTest::newRow("an engine of another size") << 1 << quint64(64 << 20);
}

// Once a new container got its disk, the next one's is made ahead, and the next new container
// takes it: of two starting at once only one does, the other makes its own; an engine of another
// disk size on the same store makes its own of its size and leaves the other one's alone. Each
// container's writes land on its own disk. The disk made ahead goes with its engine.
void tst_ContainerRuntime::newContainersTakeTheDiskMadeAhead()
{
    QFETCH(int, starts);
    QFETCH(quint64, otherEngineBytes);
    constexpr quint64 kDisk = 48 << 20;
    if (const std::optional<QString> skip = startOnOwnDisk(randomName(), kDisk))
        QSKIP(qPrintable(*skip));
    const QString instances = m_temp.filePath("store/instances");
    const auto spares = [&] { return QDir(instances).entryList({".spare-*"}, QDir::Files | QDir::Hidden); };
    QTRY_VERIFY(m_engine->spareDiskReady());
    QCOMPARE(spares().size(), 1);
    const QString spare = instances + '/' + spares().first();
    const ino_t spareInode = diskInode(spare);
    // Mounted nowhere in this namespace.
    QCOMPARE(mountsBelow(instances + "/.spare-"), QStringList{});

    std::unique_ptr<ContainerEngine> other;
    ContainerEngine *engine = m_engine.get();
    if (otherEngineBytes) {
        other = std::make_unique<ContainerEngine>(diskEngineOptions(otherEngineBytes));
        engine = other.get();
    }
    QStringList names;
    for (int i = 0; i < starts; ++i)
        names << randomName();
    const auto startAll = [&]() -> QCoro::Task<void> {
        // All under way at once: each runs until it first waits.
        std::vector<QCoro::Task<RunningContainer>> starting;
        for (const QString &name : std::as_const(names))
            starting.push_back(engine->ensureRunning(spec(name)));
        for (QCoro::Task<RunningContainer> &start : starting)
            co_await std::move(start);
    };
    await(startAll());

    QList<ino_t> disks;
    for (const QString &name : std::as_const(names)) {
        const QString folder = instances + '/' + name;
        QCOMPARE(QFileInfo(folder + "/disk.ext4").size(), qint64(otherEngineBytes ? otherEngineBytes : kDisk));
        disks << diskInode(folder + "/disk.ext4");
        const GuestRun wrote = await(runToEnd(
            await(engine->exec(name, "/", {}, {"/bin/sh", "-c", "echo " + name + " > /tmp/mark"}, {}, {})), {}));
        QCOMPARE(wrote.status, 0);
        QFile mark(folder + "/disk/upper/tmp/mark");
        QVERIFY(mark.open(QIODevice::ReadOnly));
        QCOMPARE(mark.readAll(), name.toUtf8() + '\n');
    }
    QCOMPARE(QSet<ino_t>(disks.cbegin(), disks.cend()).size(), starts);
    QCOMPARE(disks.count(spareInode), otherEngineBytes ? 0 : 1);
    if (otherEngineBytes) {
        QCOMPARE(diskInode(spare), spareInode);
    } else {
        // The next one, again only one.
        QTRY_VERIFY(m_engine->spareDiskReady());
        QCOMPARE(spares().size(), 1);
    }

    other.reset();
    m_engine.reset();
    QCOMPARE(spares(), QStringList{});
    QTRY_COMPARE(loopDevicesBacking(instances + "/.spare-"), QStringList{});
}

// A live container never runs a process without a mount its run asks for: once nothing
// runs in it, it starts again with the mount; while something does, the run is refused.
void tst_ContainerRuntime::aMountItLacksStartsItAgain()
{
    QTemporaryDir first, second;
    QVERIFY(first.isValid() && second.isValid());
    const QString name = randomName();
    const QList<ContainerSpec::Mount> one{{first.path(), "/mnt/a", false}};
    const QList<ContainerSpec::Mount> both{{first.path(), "/mnt/a", false}, {second.path(), "/mnt/b", false}};
    await(m_engine->ensureRunning(spec(name, both)));
    // Fewer mounts than it has: the same container.
    await(m_engine->ensureRunning(spec(name, one)));
    QCOMPARE(run(name, {"/bin/sh", "-c", "test -d /mnt/b && echo there"}).out, QByteArrayList{"there"});
    await(m_engine->stop(name));

    await(m_engine->ensureRunning(spec(name, one)));
    std::shared_ptr<ProcessHandle> busy = await(m_engine->exec(name, "/", {}, {"/bin/sleep", "60"}, {}, {}));
    try {
        (void)await(m_engine->ensureRunning(spec(name, both)));
        QFAIL("a run without /mnt/b");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::startFailed);
        QVERIFY2(error.description().contains(QLatin1String("/mnt/b")), qPrintable(error.description()));
    }
    busy->sendSignal(SIGKILL);
    (void)await(busy->wait());
    busy.reset();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            try {
                (void)await(m_engine->ensureRunning(spec(name, both)));
                return true;
            } catch (const ContainerError &) {
                return false;
            }
        }(),
        30000);
    QCOMPARE(run(name, {"/bin/sh", "-c", "test -d /mnt/b && echo there"}).out, QByteArrayList{"there"});
    await(m_engine->stop(name));
}

void tst_ContainerRuntime::mountsAddedWhileItRuns_data()
{
    // before: what the guest does ahead of the new mounts; command: after them, its status
    // telling whether the guest got through. {w} is a folder the guest writes, sub a folder in
    // it made a mount point with its .git read-only, lib one covered by an empty folder.
    // rootless: the engine runs as an unprivileged user (RootlessUser).
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("added");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("rootless");

    const QList<std::tuple<const char *, QString, QString, bool, bool>> rows{
        {"a file in the folder made a mount point", "", "echo x > {w}/sub/f", true, true},
        {"that folder moved away", "", "mv {w}/sub {w}/away", true, false},
        {"that folder removed", "", "rm -rf {w}/sub; test ! -e {w}/sub/.git", true, false},
        {"its read-only .git written", "", "echo x >> {w}/sub/.git", true, false},
        {"its read-only .git replaced", "", "rm -f {w}/sub/.git && exit 0; mv {w}/sub/.git {w}/g", true, false},
        {"a repository in the empty folder", "", "mkdir {w}/lib/.git", true, false},
        {"the empty folder removed", "", "rmdir {w}/lib || mv {w}/lib {w}/away", true, false},
        {"a link in the empty folder's place", "rmdir {w}/lib && mkdir {w}/elsewhere && ln -s elsewhere {w}/lib", "",
         false, false},
        {"a link on the way", "mv {w}/sub {w}/real && ln -s real {w}/sub", "", false, false},
        {"a file in the empty folder's place", "rmdir {w}/lib && echo x > {w}/lib", "", false, false},
    };
    for (const bool rootless : {false, true}) {
        for (const auto &[name, before, command, added, succeeds] : rows)
            QTest::addRow("%s%s", name, rootless ? ", rootless" : "") << before << command << added << succeeds << rootless;
    }
}

void tst_ContainerRuntime::mountsAddedWhileItRuns()
{
    QFETCH(QString, before);
    QFETCH(QString, command);
    QFETCH(bool, added);
    QFETCH(bool, succeeds);
    QFETCH(bool, rootless);
    if (rootless) {
        if (const QString why = RootlessUser::skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    QTemporaryDir work, empty, users;
    QVERIFY(work.isValid() && empty.isValid() && users.isValid());
    const QString w = work.path();
    QVERIFY(QDir().mkpath(w + "/sub") && QDir().mkpath(w + "/lib"));
    {
        QFile git(w + "/sub/.git");
        QVERIFY(git.open(QIODevice::WriteOnly));
        git.write("gitdir: /the/users/own\n");
    }
    std::optional<RootlessUser> user;
    if (rootless) {
        user.emplace(users.path());
        user->handOver(w);
        user->handOver(empty.path());
    } else {
        for (const QString &path : {w, w + "/sub", w + "/lib", w + "/sub/.git"})
            QCOMPARE(::chown(QFile::encodeName(path).constData(), uid_t(GuestUsers::kGuestRoot), gid_t(GuestUsers::kGuestRoot)), 0);
    }
    QCOMPARE(::chmod(QFile::encodeName(empty.path()).constData(), 0555), 0);
    const QList<ContainerSpec::Mount> first{{w, w, false}};
    const QList<ContainerSpec::Mount> walls{{w + "/sub", w + "/sub", false},
                                            {w + "/sub/.git", w + "/sub/.git", true},
                                            {empty.path(), w + "/lib", true}};
    const auto in = [&](QString line) { return line.replace("{w}", w); };
    const QString after = command.isEmpty() ? QStringLiteral("true") : in(command);
    const QString check = "cat " + w + "/sub/.git";

    QString refusal;
    int status = -1;
    QByteArray gitFile;
    if (rootless) {
        RootlessUser::ContainerRun run{.image = m_image, .mounts = first, .workdir = "/", .addedMounts = walls};
        run.commands = {{{"/bin/sh", "-c", before.isEmpty() ? QStringLiteral("true") : in(before)}},
                        {{"/bin/sh", "-c", after}},
                        {{"/bin/sh", "-c", check}}};
        const QList<RootlessUser::CommandOutcome> outcomes = user->runInContainer(run, &refusal);
        if (outcomes.size() == 3) {
            QCOMPARE(outcomes[0].exitCode, 0);
            status = outcomes[1].exitCode;
            gitFile = outcomes[2].output.trimmed();
        }
    } else {
        const QString name = randomName();
        QList<ContainerSpec::Mount> all = first;
        all << walls;
        await(m_engine->ensureRunning(spec(name, first)));
        std::shared_ptr<ProcessHandle> busy = await(m_engine->exec(name, "/", {}, {"/bin/sleep", "60"}, {}, {}));
        const auto ended = qScopeGuard([&] {
            busy->sendSignal(SIGKILL);
            (void)await(busy->wait());
        });
        if (!before.isEmpty())
            QCOMPARE(run(name, {"/bin/sh", "-c", in(before)}).status, 0);
        try {
            (void)await(m_engine->ensureRunning(spec(name, all)));
            status = run(name, {"/bin/sh", "-c", after}).status;
            gitFile = run(name, {"/bin/sh", "-c", check}).out.join('\n');
            // The next run of the same spec finds them there.
            (void)await(m_engine->ensureRunning(spec(name, all)));
        } catch (const ContainerError &error) {
            refusal = error.description();
            // Nothing was mounted where the link led: what it names is as writable as before.
            QCOMPARE(run(name, {"/bin/sh", "-c",
                                in("for d in {w}/elsewhere {w}/real; do [ ! -d $d ] || touch $d/x || exit 1; done; "
                                   "[ ! -e {w}/real/.git ] || echo y >> {w}/real/.git")})
                         .status,
                     0);
        }
    }
    QVERIFY2(refusal.isEmpty() == added, qPrintable(refusal));
    if (!added) {
        QVERIFY2(refusal.contains(w), qPrintable(refusal));
        return;
    }
    QCOMPARE(status == 0, succeeds);
    QCOMPARE(gitFile, QByteArray("gitdir: /the/users/own"));
    QVERIFY(!QFileInfo::exists(w + "/lib/.git") && !QFileInfo::exists(w + "/away"));
}

void tst_ContainerRuntime::aWallWhoseFolderWentIsMadeAgain()
{
    QTemporaryDir work, empty;
    QVERIFY(work.isValid() && empty.isValid());
    const QString w = work.path();
    QVERIFY(QDir().mkpath(w + "/lib"));
    QCOMPARE(::chmod(QFile::encodeName(empty.path()).constData(), 0555), 0);
    const auto givenToTheGuest = [&] {
        for (const QString &path : {w, w + "/lib"})
            QCOMPARE(::chown(QFile::encodeName(path).constData(), uid_t(GuestUsers::kGuestRoot), gid_t(GuestUsers::kGuestRoot)), 0);
    };
    givenToTheGuest();
    const QList<ContainerSpec::Mount> first{{w, w, false}};
    const QList<ContainerSpec::Mount> all{{w, w, false}, {empty.path(), w + "/lib", true}};
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name, first)));
    std::shared_ptr<ProcessHandle> busy = await(m_engine->exec(name, "/", {}, {"/bin/sleep", "60"}, {}, {}));
    const auto ended = qScopeGuard([&] {
        busy->sendSignal(SIGKILL);
        (void)await(busy->wait());
    });
    (void)await(m_engine->ensureRunning(spec(name, all)));
    const QStringList probe{"/bin/sh", "-c", "touch " + w + "/lib/probe && rm " + w + "/lib/probe"};
    QVERIFY(run(name, probe).status != 0);

    QVERIFY(QDir(w + "/lib").removeRecursively() && QDir().mkpath(w + "/lib"));
    givenToTheGuest();
    QCOMPARE(run(name, probe).status, 0); // the folder is the new one, with no wall
    (void)await(m_engine->ensureRunning(spec(name, all)));
    QVERIFY(run(name, probe).status != 0);
    QVERIFY(run(name, {"/bin/sh", "-c", "mkdir " + w + "/lib/.git"}).status != 0);
}

void tst_ContainerRuntime::stopRestartRemove()
{
    const QString name = randomName();
    QVERIFY(!m_engine->containerExists(name));
    await(m_engine->stop(name)); // unknown: nothing happens
    await(m_engine->ensureRunning(spec(name)));
    QVERIFY(m_engine->isRunning(name));
    QCOMPARE(m_engine->list(), QStringList{name});
    QCOMPARE(run(name, {"/bin/sh", "-c", "echo kept > /tmp/file"}).status, 0);

    await(m_engine->restart(name));
    QVERIFY(m_engine->isRunning(name));
    QCOMPARE(run(name, {"cat", "/tmp/file"}).out, QByteArrayList{"kept"});

    await(m_engine->stop(name));
    await(m_engine->stop(name));
    QVERIFY(!m_engine->isRunning(name));
    QVERIFY(m_engine->containerExists(name));
    QVERIFY(m_engine->lastSpec(name).has_value());
    try {
        (void)await(m_engine->exec(name, "/", {}, {"true"}, {}, {}));
        QFAIL("exec into a stopped container");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::notRunning);
        QCOMPARE(error.name(), name);
    }
    // Started again, the disk's files are back.
    await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(run(name, {"cat", "/tmp/file"}).out, QByteArrayList{"kept"});

    QVERIFY(await(m_engine->remove(name)));
    QVERIFY(!m_engine->isRunning(name));
    QVERIFY(!m_engine->containerExists(name));
    QVERIFY(!m_engine->lastSpec(name).has_value());
    QVERIFY(await(m_engine->remove(randomName())));
}

void tst_ContainerRuntime::concurrentStartsShareOne()
{
    const QString name = randomName();
    auto both = [](ContainerEngine *engine, ContainerSpec spec) -> QCoro::Task<QList<RunningContainer>> {
        QCoro::Task<RunningContainer> first = engine->ensureRunning(spec);
        QCoro::Task<RunningContainer> second = engine->ensureRunning(spec);
        RunningContainer a = co_await first;
        RunningContainer b = co_await second;
        co_return QList<RunningContainer>{a, b};
    };
    const QList<RunningContainer> started = await(both(m_engine.get(), spec(name)));
    QCOMPARE(started.size(), 2);
    QCOMPARE(started[0], started[1]);
    QCOMPARE(m_engine->list(), QStringList{name});
    QCOMPARE(run(name, {"true"}).status, 0);
    await(m_engine->stop(name));
}

// An engine that went away without stopping leaves runc's container under the id: the next
// start of the name removes it rather than failing on "already exists".
void tst_ContainerRuntime::containerOfACrashedRunGoes()
{
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(run(name, {"/bin/sh", "-c", "echo before > /tmp/mark"}).status, 0);
    init(); // a new engine over the same folders
    QVERIFY(QFileInfo::exists(m_temp.filePath("run/state/") + name));
    QVERIFY(!m_engine->isRunning(name));
    await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(run(name, {"cat", "/tmp/mark"}).out, QByteArrayList{"before"});
    await(m_engine->stop(name));
    QVERIFY(!QFileInfo::exists(m_temp.filePath("run/state/") + name));
}

void tst_ContainerRuntime::runtimeFolderIsProvenPrivate_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("refusal"); // in the error's text
    QTest::newRow("another user's folder") << "foreign" << "is not a folder owned by this user";
    QTest::newRow("a link to a folder") << "link" << "is not a folder owned by this user";
    QTest::newRow("a link for config.json") << "config.json" << "refusing to write";
    QTest::newRow("a link for resolv.conf") << "resolv.conf" << "refusing to write";
    QTest::newRow("a link for the owner record") << "owner.json" << "refusing to write";
}

// The runc folder is checked before use: another user's folder or a link is refused, and no
// file of it is written through a link; nothing outside is written.
void tst_ContainerRuntime::runtimeFolderIsProvenPrivate()
{
    QFETCH(QString, layout);
    QFETCH(QString, refusal);
    const QString name = randomName();
    const QString run = m_temp.filePath("private-" + name);
    const QString outside = m_temp.filePath("outside-" + name);
    QVERIFY(QDir().mkpath(outside));
    QFile target(outside + "/target");
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write("root's own file");
    target.close();
    if (layout == "foreign") {
        QVERIFY(QDir().mkpath(run));
        QCOMPARE(::chown(QFile::encodeName(run).constData(), 65534, 65534), 0);
        QVERIFY(QFile::setPermissions(run, QFileDevice::Permissions(0x7777)));
    } else if (layout == "link") {
        QVERIFY(QFile::link(outside, run));
    } else {
        QVERIFY(QDir().mkpath(run + "/bundles/" + name));
        QVERIFY(QFile::link(outside + "/target", run + "/bundles/" + name + "/" + layout));
    }
    ContainerEngine::Options options = loopbackEngineOptions(m_temp.path(), m_image);
    options.runtimeFolder = run;
    ContainerEngine engine(options);
    const AwaitOutcome outcome = awaitWithin(engine.ensureRunning(spec(name)), int(kAwaitLimit.count()));
    QVERIFY(outcome.finished);
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::startFailed);
        QVERIFY2(error.description().contains(refusal), qPrintable(error.description()));
    }
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"target"});
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), QByteArray("root's own file"));
    if (layout == "foreign")
        QCOMPARE(QDir(run).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    QCOMPARE(runcContainers(run + "/state"), (QHash<QString, qint32>{}));
}

// An exec into a container whose init died fails as not running and forgets the container.
void tst_ContainerRuntime::deadInitIsNotRunning()
{
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name)));
    QFile pidFile(m_engine->runtimeFolder() + "/bundles/" + name + "/init.pid");
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const qint32 init = pidFile.readAll().trimmed().toInt();
    QVERIFY(init > 1);
    QCOMPARE(::kill(init, SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(init), 10000);
    try {
        (void)await(m_engine->exec(name, "/", {}, {"true"}, {}, {}));
        QFAIL("exec into a container without init");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::notRunning);
    }
    QVERIFY(!m_engine->isRunning(name));
}

void tst_ContainerRuntime::outOfMemoryKillIsDiagnosed()
{
    if (!m_engine->memoryCgroupWritable())
        QSKIP("no writable memory cgroup here: no limits");
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name)));
    const ContainerKillDiagnosis before = await(m_engine->diagnoseKill(name));
    QVERIFY(before.containerRunning);
    QCOMPARE(before.oomKills, std::optional<qint64>(0));
    QVERIFY(before.sample);
    QCOMPARE(before.sample->memoryTotalBytes, quint64(1) << 30);
    // A buffer above the 1 GiB limit: the kernel kills dd, the container lives on.
    const GuestRun dd = run(name, {"dd", "if=/dev/zero", "of=/dev/null", "bs=1100M", "count=1"});
    QCOMPARE(dd.status, 137);
    const ContainerKillDiagnosis after = await(m_engine->diagnoseKill(name));
    QVERIFY(after.containerRunning);
    QCOMPARE(after.oomKills, std::optional<qint64>(1));
    QCOMPARE(run(name, {"true"}).status, 0);
    await(m_engine->stop(name));
    QCOMPARE(await(m_engine->diagnoseKill(name)), ContainerKillDiagnosis{});
}

void tst_ContainerRuntime::busyLoopIsSampled()
{
    if (!m_engine->memoryCgroupWritable())
        QSKIP("no writable memory cgroup here: no samples");
    const QString name = randomName();
    QCOMPARE(await(m_engine->sampleResourceUsage(name)), std::nullopt);
    await(m_engine->ensureRunning(spec(name)));
    std::shared_ptr<ProcessHandle> busy =
        await(m_engine->exec(name, "/", {}, {"/bin/sh", "-c", "while :; do :; done"}, {}, {}));
    // Some CPU shows within a few samples, however busy this machine is.
    double cpu = 0;
    std::optional<ContainerResourceSample> sample;
    for (int i = 0; i < 25 && cpu < 1; ++i) {
        sample = await(m_engine->sampleResourceUsage(name));
        QVERIFY(sample);
        cpu = sample->cpuPercent;
    }
    QVERIFY2(cpu >= 1, qPrintable(QString::number(cpu)));
    QVERIFY(sample->memoryUsedBytes > 0);
    QCOMPARE(sample->memoryTotalBytes, quint64(1) << 30);
    await(busy->terminate(std::chrono::seconds(5)));
    await(m_engine->stop(name));
}

// The CPU quota and the hard limit are set at create; a balloon pass moves only the soft limit.
void tst_ContainerRuntime::limitsSitInTheOwnCgroup()
{
    if (!m_engine->memoryCgroupWritable())
        QSKIP("no writable memory and cpu cgroups here: no limits");
    const QString name = randomName();
    await(m_engine->ensureRunning(ContainerSpec({.name = name, .image = m_image, .cpus = 2, .memoryGiB = 4})));
    const QString cgroup = m_engine->cgroupsPath(name);
    QCOMPARE(cgroup, "/kelvane/" + name);
    const bool unified = QFileInfo::exists("/sys/fs/cgroup/cgroup.controllers");
    auto read = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed()
                                              : QByteArray("<unreadable " + path.toUtf8() + ">");
    };
    const QString memory = unified ? "/sys/fs/cgroup" + cgroup : "/sys/fs/cgroup/memory" + cgroup;
    const QString hard = memory + (unified ? "/memory.max" : "/memory.limit_in_bytes");
    const QString soft = memory + (unified ? "/memory.high" : "/memory.soft_limit_in_bytes");
    if (unified)
        QCOMPARE(read("/sys/fs/cgroup" + cgroup + "/cpu.max"), QByteArray("200000 100000"));
    else
        QCOMPARE(read("/sys/fs/cgroup/cpu" + cgroup + "/cpu.cfs_quota_us"), QByteArray("200000"));
    QCOMPARE(read(hard), QByteArray("4294967296"));

    // A few MiB in use: the conservative floor of 2 GiB, under the 4 GiB ceiling.
    await(m_engine->reclaimMemoryNow());
    const QByteArray afterPass = read(soft);
    QCOMPARE(read(hard), QByteArray("4294967296"));
    // Asked of the kernel here, apart from the engine: newer kernels accept a v1 soft limit
    // and keep none.
    const QByteArray probe("3221225472");
    {
        QFile file(soft);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        QVERIFY(file.write(probe) == probe.size() && file.flush());
    }
    if (read(soft) == probe) {
        QCOMPARE(afterPass, QByteArray("2147483648"));
        QCOMPARE(m_engine->memoryReclaim(), MemoryReclaim::available);
        QCOMPARE(m_engine->memoryTarget(name), quint64(2147483648));
    } else {
        qInfo("this kernel keeps no soft memory limit: the engine must say so and record no target");
        QCOMPARE(m_engine->memoryReclaim(), MemoryReclaim::unavailable);
        QCOMPARE(m_engine->memoryTarget(name), quint64(0));
        await(m_engine->reclaimMemoryNow());
        QCOMPARE(m_engine->memoryTarget(name), quint64(0));
    }
    QCOMPARE(read(hard), QByteArray("4294967296"));
    await(m_engine->stop(name));
    QVERIFY(!QFileInfo::exists(memory));
}

// A guest forking without end takes its own cgroup's process ids, never this computer's.
void tst_ContainerRuntime::forkBombStopsAtThePidsLimit()
{
    if (!m_engine->pidsCgroupWritable())
        QSKIP("no writable pids cgroup here: no process limit");
    const QString name = randomName();
    await(m_engine->ensureRunning(spec(name)));
    const QString cgroup = QFileInfo::exists("/sys/fs/cgroup/cgroup.controllers")
                               ? "/sys/fs/cgroup" + m_engine->cgroupsPath(name)
                               : "/sys/fs/cgroup/pids/kelvane/" + name;
    auto read = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed()
                                              : QByteArray("<unreadable " + path.toUtf8() + ">");
    };
    QCOMPARE(read(cgroup + "/pids.max"), QByteArray("4096"));
    // Bounded at 5,000 sleepers: without the limit they all start and the loop ends well.
    const GuestRun bomb =
        run(name, {"/bin/sh", "-c", "i=0; while [ $i -lt 5000 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done; echo all $i"});
    QVERIFY2(!bomb.out.contains("all 5000"), bomb.out.join('\n').constData());
    QVERIFY(bomb.status != 0);
    const qint64 held = read(cgroup + "/pids.current").toLongLong();
    QVERIFY2(held > 4000 && held <= 4096, QByteArray::number(held).constData());
    // With the guest at its limit, this computer still starts processes.
    QProcess host;
    host.start("/bin/true");
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 0);
    await(m_engine->stop(name));
    QVERIFY(!QFileInfo::exists(cgroup));
}

// What a run leaves, each as a chat's agent user of its own in one container: once its end
// returns, no thread of that user runs, and none does 5 s later.
void tst_ContainerRuntime::runsEndWithEveryThreadOfTheirUser()
{
    struct Leftover
    {
        QString what;
        QStringList workload;
        QString progress;    // in the writable folder: what it writes while it runs
        qsizetype processes; // exactly this many ended; 0: one at least
        bool fewFiles;       // ended under this process's open-file limit of a desktop session
    };
    const QList<Leftover> cases{
        {"a thread that outlives its first thread", {"leader-exit", "/work/beat"}, "beat", 1, false},
        {"a fork chain paced at 200 us", {"chain", "200", "/work/paced"}, "paced", 0, false},
        {"a fork chain at full speed", {"chain", "0", "/work/chain"}, "chain", 0, false},
        {"a fork storm of 300", {"storm", "300", "/work/storm"}, "storm", 0, false},
        {"1,500 processes under ulimit -n 1024", {"spawn", "1500"}, {}, 1500, true},
        {"a parent held in vfork", {"vfork"}, {}, 2, false},
    };
    QTemporaryDir writable;
    QVERIFY(writable.isValid());
    QVERIFY(QFile::setPermissions(writable.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                       | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                       | QFileDevice::ExeOther));
    const QString name = randomName();
    await(m_engine->ensureRunning(workloadSpec(name, writable.path())));
    // Its PID namespace alone: another test program may number its agent users alike.
    const qint32 init = runcContainers(m_temp.filePath("run/state")).value(name);
    QVERIFY(init > 0);
    const auto progressOf = [&](const QString &file) {
        QFile read(writable.filePath(file));
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
    };
    QList<qint64> users;
    QHash<QString, QByteArray> lastProgress;
    for (const Leftover &leftover : cases) {
        const qint64 uid = GuestUsers::userFor("ending " + leftover.what);
        QVERIFY(liveThreadsOf(uid, init).isEmpty());
        const GuestRun started = runAs(name, uid, QStringList{"/opt/guest_workload"} + leftover.workload);
        QVERIFY2(started.status == 0, qPrintable(leftover.what + ": " + started.out.join('\n')));
        // Under way: what it writes moves on.
        if (!leftover.progress.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(!progressOf(leftover.progress).isEmpty(), 10000);
            const QByteArray first = progressOf(leftover.progress);
            QTRY_VERIFY_WITH_TIMEOUT(progressOf(leftover.progress) != first, 10000);
        }
        if (leftover.processes > 0)
            QTRY_COMPARE_WITH_TIMEOUT(liveThreadsOf(uid, init).size(), leftover.processes, 30000);
        if (leftover.workload.first() == "leader-exit") {
            // The fault the case stands for: the process reads as a zombie, its writer writes on.
            const QList<qint32> threads = liveThreadsOf(uid, init);
            QCOMPARE(threads.size(), 1);
            QFile status(QStringLiteral("/proc/%1/status").arg(threads.first()));
            QVERIFY(status.open(QIODevice::ReadOnly));
            QByteArray tgid;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("Tgid:"))
                    tgid = line.mid(5).trimmed();
            }
            QVERIFY(tgid != QByteArray::number(threads.first()));
            QFile leader("/proc/" + tgid + "/stat");
            QVERIFY(leader.open(QIODevice::ReadOnly));
            QVERIFY2(leader.readAll().contains(") Z "), "the first thread has not exited");
        }
        struct rlimit files {};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
        const struct rlimit kept = files;
        if (leftover.fewFiles)
            files.rlim_cur = std::min<rlim_t>(files.rlim_cur, 1024);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);
        QElapsedTimer clock;
        clock.start();
        const ProcessEnding ending = await(m_engine->endProcesses(name, uid));
        m_endingMilliseconds << clock.elapsed();
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &kept) == 0);
        QVERIFY2(liveThreadsOf(uid, init).isEmpty(), qPrintable(leftover.what));
        QVERIFY2(ending.survived == 0 && !ending.containerStopped && ending.apart,
                 qPrintable(QStringLiteral("%1: %2 survived").arg(leftover.what).arg(ending.survived)));
        if (leftover.processes > 0)
            QCOMPARE(ending.ended, leftover.processes);
        else
            QVERIFY2(ending.ended >= 1, qPrintable(leftover.what));
        QVERIFY(ending.names.contains("guest_workload"));
        users << uid;
        if (!leftover.progress.isEmpty())
            lastProgress.insert(leftover.progress, progressOf(leftover.progress));
    }
    QVERIFY(m_engine->isRunning(name));
    // 5 s on, still nothing of theirs runs, and nothing they wrote moved on.
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 5000) {
        for (const qint64 uid : std::as_const(users))
            QVERIFY2(liveThreadsOf(uid, init).isEmpty(), qPrintable(QStringLiteral("%1 ms on").arg(since.elapsed())));
        for (auto it = lastProgress.cbegin(); it != lastProgress.cend(); ++it)
            QCOMPARE(progressOf(it.key()), it.value());
        QTest::qWait(250); // paces the polls; the verdict is each poll's own
    }
    await(m_engine->stop(name));
}

void tst_ContainerRuntime::initReapsWhatRunsLeave_data()
{
    QTest::addColumn<int>("runs");
    QTest::addColumn<QStringList>("workload");
    QTest::addColumn<qsizetype>("left"); // by each run; 0: as many as the container takes
    // 6,000 zombies in all: an init that reaps nothing fills the pids limit in the 41st.
    QTest::newRow("60 runs that leave 100 each") << 60 << QStringList{"spawn", "100"} << qsizetype(100);
    QTest::newRow("a run that forks to the limit") << 1 << QStringList{"fill"} << qsizetype(0);
}

void tst_ContainerRuntime::initReapsWhatRunsLeave()
{
    QFETCH(int, runs);
    QFETCH(QStringList, workload);
    QFETCH(qsizetype, left);
    if (left == 0 && !m_engine->pidsCgroupWritable())
        QSKIP("no pids cgroup this user may write: a container here has no limit to fork to");
    QTemporaryDir writable;
    QVERIFY(writable.isValid());
    const QString name = randomName();
    const ContainerSpec started = workloadSpec(name, writable.path());
    await(m_engine->ensureRunning(started));
    const qint32 init = runcContainers(m_temp.filePath("run/state")).value(name);
    QVERIFY(init > 0);
    const qint64 uid = GuestUsers::userFor("reaped " + QString::fromUtf8(QTest::currentDataTag()));
    for (int i = 0; i < runs; ++i) {
        const GuestRun run = runAs(name, uid, QStringList{"/opt/guest_workload"} + workload);
        QVERIFY2(run.status == 0, qPrintable(QStringLiteral("run %1: %2").arg(i).arg(QString::fromUtf8(run.out.join('\n')))));
        // Every one forked when the run's command returns.
        const qsizetype alive = left > 0 ? left : run.out.value(0).mid(7).toLongLong();
        QElapsedTimer clock;
        clock.start();
        const ProcessEnding ending = await(m_engine->endProcesses(name, uid));
        m_endingMilliseconds << clock.elapsed();
        // What the chat is told is what was ended; at the limit too, since the guest's processes
        // leave the engine room to start the ending.
        QCOMPARE(ending.survived, 0);
        QVERIFY(!ending.containerStopped);
        QCOMPARE(ending.ended, alive);
    }
    // The next run forks, in the same container, and it holds a handful of processes again.
    await(m_engine->ensureRunning(started));
    const qint32 now = runcContainers(m_temp.filePath("run/state")).value(name);
    QVERIFY(liveThreadsOf(uid, now).isEmpty());
    const GuestRun next = runAs(name, uid, {"/opt/guest_workload", "spawn", "10"});
    QCOMPARE(next.status, 0);
    QCOMPARE(await(m_engine->endProcesses(name, uid)).ended, qsizetype(10));
    QCOMPARE(now, init);
    QTRY_VERIFY2_WITH_TIMEOUT(processesInNamespaceOf(now) <= 2, QByteArray::number(processesInNamespaceOf(now)).constData(),
                              10000);
    await(m_engine->stop(name));
}

// Rootless, the container shares the cgroup of whoever started it: no limits, and no samples or
// kill counts, which would be that process's. The agent is root inside.
void tst_ContainerRuntime::rootlessShowsNoFiguresOfItsStarter()
{
    if (const QString why = RootlessUser::skipReason(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const RootlessUser user(dir.path());
    const RootlessUser::Outcome probe =
        user.run(QStringLiteral(KELVANE_TEST_BIN_DIR) + "/rootless_engine_probe",
                 {user.home() + "/store", user.runtimeFolder() + "/runc", m_image}, 180000);
    QVERIFY(probe.finished);
    const QByteArrayList lines = probe.out.trimmed().split('\n');
    QVERIFY2(lines == (QByteArrayList{"uid 0", "cgroup -", "sample none", "diagnosis 1 none none"}),
             (lines.join('|') + " / " + probe.err.right(2000)).constData());
    killAllContainers(user.runtimeFolder() + "/runc/state");
    unmountBelow(dir.path());
}

void tst_ContainerRuntime::rootlessRunsEndApartFromOtherChats_data()
{
    QTest::addColumn<bool>("subordinates");
    QTest::newRow("subordinate ids") << true;
    QTest::newRow("the user's own ids") << false;
}

// Rootless every guest process runs as one id (the first subordinate one's guest, else the
// user as 0): the ending still leaves no thread running (the workload program is bound from
// the build, readable by anyone); and where another chat's run is under way in the same
// container nothing is ended, since they cannot be told apart.
void tst_ContainerRuntime::rootlessRunsEndApartFromOtherChats()
{
    QFETCH(bool, subordinates);
    const RootlessUser::Subordinates ids = subordinates ? RootlessUser::Subordinates::granted
                                                        : RootlessUser::Subordinates::none;
    if (const QString why = RootlessUser::skipReason(ids); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const RootlessUser user(dir.path(), ids);
    const QString writable = user.home() + "/work";
    QVERIFY(QDir().mkpath(writable));
    user.handOver(writable);
    if (subordinates)
        QVERIFY(GuestUsers::shareMountsWithGuest({{writable, "/work", false}}, *user.subordinateStart(), user.uid()));
    const RootlessUser::Outcome probe =
        user.run(QStringLiteral(KELVANE_TEST_BIN_DIR) + "/rootless_ending_probe",
                 {user.home() + "/store", user.runtimeFolder() + "/runc", m_image,
                  QStringLiteral(KELVANE_TEST_BIN_DIR) + "/guest_workload", writable},
                 180000);
    QVERIFY(probe.finished);
    const QByteArray said = probe.out + " / exit " + QByteArray::number(probe.exitCode) + " / " + probe.err.right(2000);
    const QByteArrayList lines = probe.out.trimmed().split('\n');
    QVERIFY2(lines.size() == 14, said.constData());
    const QHash<QByteArray, qint64> exactly{{"leader-exit", 1}, {"spawn-1500", 1500}, {"vfork", 2}};
    for (const QByteArray &line : lines.mid(0, 6)) {
        const QByteArrayList fields = line.split(' ');
        QVERIFY2(fields.size() == 6 && fields[0] == "case", said.constData());
        // Ended, none survived, the container not stopped, and no thread left.
        const qint64 ended = fields[2].toLongLong();
        QVERIFY2(exactly.contains(fields[1]) ? ended == exactly[fields[1]] : ended >= 1, line.constData());
        QVERIFY2(fields.mid(3) == (QByteArrayList{"0", "0", "0"}), line.constData());
    }
    QCOMPARE(lines[6], QByteArray("later 0"));
    QCOMPARE(lines[7], QByteArray("shared 0 0 1"));
    QVERIFY2(lines[8] == "after 5 0", said.constData());
    // The guest's signals to its init end neither it nor the container; as a subordinate id
    // the kernel refuses them outright.
    QCOMPARE(lines[9], subordinates ? QByteArray("init 1 0") : QByteArray("init 0 0"));
    // 60 runs of 100 each, every end counted 100 and left none: the init reaps them.
    QVERIFY2(lines[10] == "reaped 60 0", said.constData());
    // A run that forked to the limit: what its end says it ended is what was forked, or it
    // could not start and the container stopped.
    const QByteArrayList filled = lines[11].split(' ');
    QVERIFY2(filled.size() == 5 && filled[0] == "filled" && filled[1].toLongLong() > 1000, lines[11].constData());
    QVERIFY2(filled[4] == "1" || (filled[2] == filled[1] && filled[3] == "0"), lines[11].constData());
    // The next run forks, and once it ended the container holds its init alone.
    QCOMPARE(lines[12], QByteArray("next 0 10 0"));
    const QByteArrayList took = lines[13].split(' ');
    QVERIFY2(took.size() == 1 + 6 + 60 + 2 && took[0] == "took", lines[13].constData());
    for (const QByteArray &ms : took.mid(1))
        m_endingMilliseconds << ms.toLongLong();
    killAllContainers(user.runtimeFolder() + "/runc/state");
    unmountBelow(dir.path());
}

void tst_ContainerRuntime::rootlessGuestIsBounded_data()
{
    QTest::addColumn<bool>("subordinates");
    QTest::newRow("subordinate ids") << true;
    QTest::newRow("the user's own ids") << false;
}

// Rootless, the guest is not the user where the user has subordinate ids: what it writes and
// runs is the first of them's. Either way a fork loop stops at the container's process limit,
// and the user still starts processes meanwhile.
void tst_ContainerRuntime::rootlessGuestIsBounded()
{
    QFETCH(bool, subordinates);
    if (const QString why = RootlessUser::skipReason(subordinates ? RootlessUser::Subordinates::granted
                                                                  : RootlessUser::Subordinates::none);
        !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const RootlessUser user(dir.path(), subordinates ? RootlessUser::Subordinates::granted
                                                     : RootlessUser::Subordinates::none);
    const QString shared = user.home() + "/shared";
    QVERIFY(QDir().mkpath(shared));
    user.handOver(shared);
    const uint guest = subordinates ? *user.subordinateStart() : user.uid();
    if (subordinates)
        QVERIFY(GuestUsers::shareMountsWithGuest({{shared, "/mnt/rw", false}}, guest, user.uid()));
    // Forks until the kernel refuses (the loop's shell then ends), every child left asleep
    // without the exec's output, which would stay open while they sleep.
    const QString bomb =
        "( i=0; while [ $i -lt 5000 ]; do sleep 600 </dev/null >/dev/null 2>&1 & i=$((i+1)); done ) 2>/dev/null; "
        "echo done";
    const QString count = QStringLiteral("grep -l '^Uid:[[:space:]]*%1[[:space:]]' /proc/[0-9]*/status | wc -l").arg(guest);
    RootlessUser::ContainerRun run{.image = m_image, .mounts = {{shared, "/mnt/rw", false}}};
    run.commands = {{{"id", "-u"}},
                    {{"touch", "/mnt/rw/made"}},
                    {{"/bin/sh", "-c", bomb}},
                    {{"/bin/sh", "-c", count}, true},
                    {{"/bin/true"}, true}};
    QString error;
    const QList<RootlessUser::CommandOutcome> outcomes = user.runInContainer(run, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(outcomes[0].output, subordinates ? QByteArray("1000") : QByteArray("0"));
    QCOMPARE(outcomes[1].exitCode, 0);
    QCOMPARE(QFileInfo(shared + "/made").ownerId(), guest);
    QCOMPARE(outcomes[2].output, QByteArray("done"));
    // The guest's processes, and as the user's own ids the few of the user's beside them.
    const qint64 held = outcomes[3].output.trimmed().toLongLong();
    QVERIFY2(held > 4000 && held <= kContainerPidsLimit + 16, outcomes[3].output.constData());
    QCOMPARE(outcomes[4].exitCode, 0);
    unmountBelow(dir.path());
}

void tst_ContainerRuntime::seedsOnceKeptByRestart()
{
    const QString name = randomName();
    ContainerSpec withUser({.name = name, .image = m_image, .runAsUID = 1234, .runAsGID = 99});
    await(m_engine->ensureRunning(withUser));
    QVERIFY(QFileInfo::exists(m_engine->seedMarker(name)));
    const QByteArrayList count{"1"};
    QCOMPARE(run(name, {"/bin/sh", "-c", "grep -c '^kelvane:x:1234:99:' /etc/passwd"}).out, count);
    // Written into the container's own layer, not the shared cache.
    QVERIFY(QFile(m_temp.filePath("store/instances/" + name + "/rootfs/etc/passwd")).exists());
    await(m_engine->restart(name));
    QCOMPARE(run(name, {"/bin/sh", "-c", "grep -c '^kelvane:x:1234:99:' /etc/passwd"}).out, count);
    QVERIFY(await(m_engine->remove(name)));
}

void tst_ContainerRuntime::seedsAfterAFailedStart()
{
    const QString name = randomName();
    ContainerSpec broken({.name = name,
                          .image = m_image,
                          .mounts = {{m_temp.filePath("no-such-folder"), "/mnt/rw", false}},
                          .runAsUID = 4321});
    try {
        await(m_engine->ensureRunning(broken));
        QFAIL("a start with a missing mount source");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::startFailed);
    }
    QVERIFY(!m_engine->isRunning(name));
    QVERIFY(m_engine->containerExists(name)); // the disk stays
    QVERIFY(!QFileInfo::exists(m_engine->seedMarker(name)));
    await(m_engine->ensureRunning(ContainerSpec({.name = name, .image = m_image, .runAsUID = 4321})));
    QVERIFY(QFileInfo::exists(m_engine->seedMarker(name)));
    QCOMPARE(run(name, {"/bin/sh", "-c", "grep -c ':4321:' /etc/passwd"}).out, QByteArrayList{"1"});
    QVERIFY(await(m_engine->remove(name)));
}

// busybox alone cannot run the node interceptors: nothing is installed in front of git and no
// marker is written, so a later start tries again.
void tst_ContainerRuntime::guestWithoutNodeStaysUnseeded()
{
    const QString name = randomName();
    await(m_engine->ensureRunning(ContainerSpec({.name = name, .image = m_image, .installGitInterceptor = true})));
    QVERIFY(m_engine->isRunning(name));
    QVERIFY(!QFileInfo::exists(m_engine->seedMarker(name)));
    QVERIFY(run(name, {"/bin/sh", "-c", "test -e /usr/local/bin/git"}).status != 0);
    QVERIFY(await(m_engine->remove(name)));
}

// A folder where git's configuration goes: the seed cannot be written, the start fails saying
// so and leaves nothing running; mended, the next start seeds the guest.
void tst_ContainerRuntime::unwritableSeedFailsTheStart()
{
    const QString name = randomName();
    const ContainerSpec agent({.name = name, .image = m_image, .runAsUID = 2345});
    const InstanceRootfs instance = await(m_engine->instanceRootfs(agent));
    const QString gitconfig = instance.root + "/etc/gitconfig";
    QVERIFY(QDir().mkpath(gitconfig));
    m_engine->releaseInstance(name);
    try {
        await(m_engine->ensureRunning(agent));
        QFAIL("a start whose seed cannot be written");
    } catch (const ContainerError &error) {
        QCOMPARE(error.kind(), ContainerError::Kind::startFailed);
        QVERIFY2(error.description().contains("cannot seed the guest: /etc/gitconfig in the guest is not a file"),
                 qPrintable(error.description()));
    }
    QVERIFY(!m_engine->isRunning(name));
    QVERIFY(!QFileInfo::exists(m_engine->seedMarker(name)));
    QVERIFY(!runcContainers(m_temp.filePath("run/state")).contains(name));

    const InstanceRootfs again = await(m_engine->instanceRootfs(agent));
    QVERIFY(QDir(again.root + "/etc/gitconfig").removeRecursively());
    m_engine->releaseInstance(name);
    await(m_engine->ensureRunning(agent));
    QVERIFY(QFileInfo::exists(m_engine->seedMarker(name)));
    QCOMPARE(run(name, {"/bin/sh", "-c", "grep -c ':2345:' /etc/passwd; cat /etc/gitconfig"}).out,
             (QByteArrayList{"1", "[safe]", "\tdirectory = *"}));
    QVERIFY(await(m_engine->remove(name)));
}

void tst_ContainerRuntime::networkOrStartFailingBesideTheOtherCleansUp_data()
{
    QTest::addColumn<QString>("broken");
    QTest::addColumn<ContainerError::Kind>("kind");
    QTest::addColumn<QString>("message");

    QTest::newRow("slirp4netns missing") << "no helper" << ContainerError::Kind::startFailed
                                         << "slirp4netns is not installed";
    QTest::newRow("slirp4netns ends at once") << "helper ends" << ContainerError::Kind::gatewayUnavailable << "";
    QTest::newRow("runc start fails") << "start refused" << ContainerError::Kind::startFailed
                                      << "start refused by the test";
}

// The start and the network helper run side by side: whichever fails, the other is awaited,
// the start fails once, and nothing of it stays (no runc container, no helper, no mount).
void tst_ContainerRuntime::networkOrStartFailingBesideTheOtherCleansUp()
{
    QFETCH(QString, broken);
    QFETCH(ContainerError::Kind, kind);
    QFETCH(QString, message);
    const QString name = randomName();
    {
        TestEnvironment environment;
        FakeExecutables fakes;
        if (broken == "no helper") {
            // The seed asks the host's git about the image's gitconfig.
            fakes.addScript("git", "exec /usr/bin/git \"$@\"\n");
            environment.setVariable("PATH", QFile::encodeName(fakes.directory()));
        }
        else if (broken == "helper ends")
            fakes.addScript("slirp4netns", "exit 1\n");
        if (broken == "start refused") {
            const QString runc = fakes.addScript(
                "runc", QStringLiteral("if [ \"$3\" = start ]; then echo 'start refused by the test' >&2; exit 1; fi\n"
                                       "exec %1 \"$@\"\n")
                            .arg(runcPath()));
            ContainerEngine::Options options = loopbackEngineOptions(m_temp.path(), m_image);
            options.runtimeSearchPath = {QFileInfo(runc).absolutePath()};
            m_engine = std::make_unique<ContainerEngine>(options);
        }
        int failures = 0;
        try {
            await(m_engine->ensureRunning(spec(name)));
        } catch (const ContainerError &error) {
            ++failures;
            QCOMPARE(error.kind(), kind);
            QVERIFY2(error.description().contains(message), qPrintable(error.description()));
        }
        QCOMPARE(failures, 1);
        QVERIFY(!m_engine->isRunning(name));
        QVERIFY(!runcContainers(m_temp.filePath("run/state")).contains(name));
        QCOMPARE(networkHelpersRunning(), 0);
        const QString root = m_temp.filePath("store/instances/" + name + "/rootfs");
        QVERIFY(QFileInfo(root).isDir());
        QVERIFY(!QFileInfo(root + "/bin").exists()); // the overlay is gone: an empty folder
    }
    // With the real tools the next start of the name runs.
    init();
    await(m_engine->ensureRunning(spec(name)));
    QCOMPARE(run(name, {"true"}).status, 0);
    QCOMPARE(networkHelpersRunning(), 1);
    QVERIFY(await(m_engine->remove(name)));
}

QTEST_MAIN(tst_ContainerRuntime)
#include "tst_containerruntime.moc"
