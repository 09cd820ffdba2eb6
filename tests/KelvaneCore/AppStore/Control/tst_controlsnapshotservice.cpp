// The Control snapshot over fake container, ship and lock layers and a fixed clock.

#include "AppStore/Control/ControlSnapshotService.h"

#include "Await.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <QCoro/QCoroSignal>

using namespace kelvane;
using kelvane::test::await;

namespace {

// Each answer is a public field that a test sets before or between snapshots, so no real engine is
// asked. It is a QObject because a held usage probe waits on its signal.
class FakeContainers final : public QObject, public ControlContainerSource
{
    Q_OBJECT
public:
    Status status;
    QList<ControlContainerEntry> entries;
    std::optional<ContainerDownloadProgress> download;
    std::optional<ContainerResourceSample> sample;
    int usageCalls = 0;
    bool holdUsage = false; // the probe waits for answerUsage()

    // Each answer is built as a fresh copy of the field, so the field still holds its value when
    // the next snapshot asks again.
    QCoro::Task<Status> controlContainerStatus() override { co_return Status(status); }
    QCoro::Task<QList<ControlContainerEntry>> controlContainers() override { co_return QList<ControlContainerEntry>(entries); }
    QCoro::Task<std::optional<ContainerResourceSample>> controlContainerUsage() override
    {
        // Counted before the wait, so a probe that is still held already shows up as one call.
        ++usageCalls;
        if (holdUsage)
            co_await qCoro(this, &FakeContainers::usageAnswered);
        co_return std::optional<ContainerResourceSample>(sample);
    }
    QCoro::Task<std::optional<ContainerDownloadProgress>> controlDownloadProgress() override { co_return std::optional<ContainerDownloadProgress>(download); }

    // Call this only once a probe is waiting. A signal is not remembered, so one emitted earlier
    // would leave the later probe waiting.
    void answerUsage() { emit usageAnswered(); }

signals:
    void usageAnswered();
};

// An id missing from a table gives nullopt, which means no status or no ship time. The tables are
// filled separately, so a chat can be merged and yet have no ship time.
class FakeShip final : public ControlShipSource
{
public:
    QHash<SessionID, ShipStatus> statuses;
    QHash<SessionID, Timestamp> shipped;

    std::optional<ShipStatus> shipStatus(const SessionID &id) const override
    {
        const auto it = statuses.constFind(id);
        return it == statuses.cend() ? std::nullopt : std::optional<ShipStatus>(*it);
    }
    std::optional<Timestamp> shippedAt(const SessionID &id) const override
    {
        const auto it = shipped.constFind(id);
        return it == shipped.cend() ? std::nullopt : std::optional<Timestamp>(*it);
    }
    QCoro::Task<QString> shipTargetLabel(SessionID) override { co_return QStringLiteral("main"); }
};

// Only the id and the root path vary. The root path decides whether the project counts as a
// Control project.
Project project(const QString &id, const QString &root)
{
    return Project(ProjectID(id), id, root, GitRef("main"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(0), std::nullopt);
}

// By default a chat is armed for shipping, not archived and idle, so it is listed under autoship
// but does not count as active.
ControlChat chat(const QString &id, const QString &project, const QString &title, bool autoShip = true,
                 bool archived = false, bool running = false)
{
    return ControlChat{SessionID(id), ProjectID(project), title, autoShip, archived, running};
}

// The service holds a pointer to the settings and callbacks that capture this fixture, so the
// fixture must stay in place after make(). As the service is declared after all the fields those
// callbacks read, it is destroyed before them.
struct Fixture
{
    SettingsStore settings;
    std::shared_ptr<FakeContainers> containers = std::make_shared<FakeContainers>();
    std::shared_ptr<FakeShip> ship = std::make_shared<FakeShip>();
    // C lies inside the Control folder and O outside it, so a test that adds no project expects
    // one Control project.
    QList<Project> projects{project(QStringLiteral("C"), QStringLiteral("/home/u/.kelvane/control/app")),
                            project(QStringLiteral("O"), QStringLiteral("/home/u/elsewhere"))};
    QList<ControlChat> chats;
    QSet<ProjectID> askedFor;
    LockQueueSnapshot locks;
    QList<CommandInterceptorEvent> commands;
    // The clock stands still unless a test moves it, so an age of exactly 300 seconds can be
    // tested without drift.
    Timestamp now{10'000};
    std::unique_ptr<ControlSnapshotService> service;
    // Read once by make(), so clear it before that call to get a service without a container
    // source.
    bool withManager = true;

    Fixture() { (void)settings.setBool(QString(SettingsKeys::kServiceEnabled), true); }

    // The callbacks read the fields whenever the service asks, so chats, locks or commands changed
    // after this call reach the next snapshot. A second call replaces the service and leaves the
    // earlier reference dangling.
    ControlSnapshotService &make()
    {
        ControlSnapshotService::Sources sources;
        sources.settings = &settings;
        if (withManager)
            sources.containers = containers;
        sources.ship = ship;
        sources.projects = [this] { return projects; };
        // The prefix ends in a slash so that only real subfolders match:
        // /home/u/.kelvane/control/app does, while /home/u/.kelvane/controlled does not.
        sources.isControlled = [](const QString &path) {
            return path == QLatin1String("/home/u/.kelvane/control") ||
                   path.startsWith(QLatin1String("/home/u/.kelvane/control/"));
        };
        // Notes which projects were asked for but returns every chat whatever the ids, so the
        // service must drop the chats of other projects itself.
        sources.chats = [this](QSet<ProjectID> ids) -> QCoro::Task<QList<ControlChat>> {
            askedFor = ids;
            co_return QList<ControlChat>(chats); // a copy: the task moves what it returns
        };
        sources.locks = [this] { return locks; };
        sources.gitEvents = [] { return QList<GitInterceptorEvent>{}; };
        sources.commands = [this] { return commands; };
        sources.now = [this] { return now; };
        service = std::make_unique<ControlSnapshotService>(std::move(sources));
        return *service;
    }
};

// Keeps the order of the entries, so comparing the result checks the sorting as well as the
// content.
QStringList titles(const QList<AutoshipEntry> &entries)
{
    QStringList out;
    for (const AutoshipEntry &e : entries)
        out << e.title;
    return out;
}

} // namespace

// Each test builds its own Fixture, so no settings, chats or samples carry over from one to the
// next.
class TestControlSnapshotService final : public QObject
{
    Q_OBJECT

private slots:
    void serviceOffKeepsTheRest();
    void cpus_data();
    void cpus();
    void autoshipEntries_data();
    void autoshipEntries();
    void sortsByTitleStably();
    void countsOnlyRunningControlChats();
    void keepsTheNewestCommands();
    void downloadFollowsTheEngine();
    void usageComesFromAnEarlierProbe();
    void stoppedContainerClearsTheSample();
};

void TestControlSnapshotService::serviceOffKeepsTheRest()
{
    Fixture f;
    f.containers->status = {true, true};
    f.containers->entries = {{QStringLiteral("Shared"), QStringLiteral("kelvane-control"), true}};
    f.containers->download = ContainerDownloadProgress(ContainerDownloadProgress::Phase::image, 1, 2);
    f.chats = {chat(QStringLiteral("a"), QStringLiteral("C"), QStringLiteral("alpha"))};
    f.locks.files = {FileLock{QStringLiteral("a.txt"), {}, {}}};
    f.commands = {CommandInterceptorEvent{}};
    auto &service = f.make();
    // The first snapshot is taken with the service on, to prove there is container data that
    // switching off can remove. It also brings in the download progress, with no separate refresh.
    ControlSnapshot on = await(service.controlSnapshot());
    QVERIFY(on.container.running);
    QVERIFY(service.containerDownload().has_value());

    (void)f.settings.setBool(QString(SettingsKeys::kServiceEnabled), false);
    // The same service object is asked again, so the switch has to be read anew for each snapshot.
    const ControlSnapshot off = await(service.controlSnapshot());
    QVERIFY(!off.container.serviceEnabled);
    QVERIFY(!off.container.exists);
    QVERIFY(!off.container.running);
    QVERIFY(off.container.entries.isEmpty());
    QVERIFY(!off.container.usage);
    // The progress held by the service has to go as well, not just the fields of the snapshot.
    QVERIFY(!service.containerDownload());
    QCOMPARE(off.autoship.size(), 1);
    QCOMPARE(off.locks.files.size(), 1);
    QCOMPARE(off.commands.size(), 1);
    // Control projects are counted from the project list and not from the container, so the count
    // stays at 1.
    QCOMPARE(off.container.controlProjects, 1);
}

void TestControlSnapshotService::cpus_data()
{
    // Only a stored number above zero is used: 12 stays 12, while 0, -3 and a missing value all
    // give the default of 8.
    QTest::addColumn<std::optional<qint64>>("stored");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("absent") << std::optional<qint64>() << qint64(8);
    QTest::newRow("zero") << std::optional<qint64>(0) << qint64(8);
    QTest::newRow("negative") << std::optional<qint64>(-3) << qint64(8);
    QTest::newRow("twelve") << std::optional<qint64>(12) << qint64(12);
}

void TestControlSnapshotService::cpus()
{
    QFETCH(std::optional<qint64>, stored);
    QFETCH(qint64, expected);
    Fixture f;
    // The absent row writes nothing, so it tests a missing key rather than a stored zero.
    if (stored)
        (void)f.settings.setInteger(QString(SettingsKeys::kControlContainerCPUs), *stored);
    QCOMPARE(await(f.make().controlSnapshot()).container.cpus, expected);
}

void TestControlSnapshotService::autoshipEntries_data()
{
    // A chat is listed when it is armed or has a ship status, but a merged or skipped one drops
    // out once 300 seconds have passed since it shipped.
    QTest::addColumn<bool>("autoShip");
    QTest::addColumn<std::optional<ShipStatus>>("status");
    QTest::addColumn<double>("shippedSecondsAgo"); // < 0: no ship time
    QTest::addColumn<bool>("listed");
    using S = ShipStatus;
    QTest::newRow("armed, no status") << true << std::optional<S>() << -1.0 << true;
    QTest::newRow("off, no status") << false << std::optional<S>() << -1.0 << false;
    QTest::newRow("off but queued") << false << std::optional<S>(S::queued(1)) << -1.0 << true;
    // The limit itself is already too old: 299 seconds is still listed and 300 is not.
    QTest::newRow("merged 299 s ago") << true << std::optional<S>(S::merged(QStringLiteral("abc"))) << 299.0 << true;
    QTest::newRow("merged 300 s ago") << true << std::optional<S>(S::merged(QStringLiteral("abc"))) << 300.0 << false;
    QTest::newRow("skipped 301 s ago") << true << std::optional<S>(S::skipped(QStringLiteral("none"))) << 301.0 << false;
    // Without a ship time no age can be worked out, so the entry stays.
    QTest::newRow("merged, no time") << true << std::optional<S>(S::merged({})) << -1.0 << true;
    // Failed and conflicted chats do not expire: even after 9000 seconds they are listed, and a
    // conflicted one also with autoship off.
    QTest::newRow("failed long ago") << true << std::optional<S>(S::failed(QStringLiteral("x"))) << 9000.0 << true;
    QTest::newRow("conflicted long ago") << false << std::optional<S>(S::conflicted({QStringLiteral("a")})) << 9000.0
                                         << true;
}

void TestControlSnapshotService::autoshipEntries()
{
    QFETCH(bool, autoShip);
    QFETCH(std::optional<ShipStatus>, status);
    QFETCH(double, shippedSecondsAgo);
    QFETCH(bool, listed);
    Fixture f;
    const SessionID id(QStringLiteral("a"));
    f.chats = {chat(QStringLiteral("a"), QStringLiteral("C"), QStringLiteral("alpha"), autoShip)};
    if (status)
        f.ship->statuses.insert(id, *status);
    // Counted back from the fixture's fixed clock, so the service works out exactly the age given
    // in the row.
    if (shippedSecondsAgo >= 0)
        f.ship->shipped.insert(id, f.now.addingSeconds(-shippedSecondsAgo));
    const ControlSnapshot snapshot = await(f.make().controlSnapshot());
    QCOMPARE(snapshot.autoship.size(), listed ? 1 : 0);
    QCOMPARE(snapshot.container.activeSessions, 0); // listed, but nothing runs
    if (listed) {
        // The status is expected just as the ship layer gave it, including nullopt for an armed
        // chat that has none.
        const AutoshipEntry expected{id, QStringLiteral("alpha"), QStringLiteral("main"), status};
        QCOMPARE(snapshot.autoship.front(), expected);
    }
}

void TestControlSnapshotService::sortsByTitleStably()
{
    Fixture f;
    // Case is ignored, as plain character order would put Beta and Same before alpha. The titles
    // same and Same then compare equal and keep the order in which the source gave them, chat 2
    // before chat 4.
    f.chats = {chat(QStringLiteral("1"), QStringLiteral("C"), QStringLiteral("Beta")),
               chat(QStringLiteral("2"), QStringLiteral("C"), QStringLiteral("same")),
               chat(QStringLiteral("3"), QStringLiteral("C"), QStringLiteral("alpha")),
               chat(QStringLiteral("4"), QStringLiteral("C"), QStringLiteral("Same"))};
    const ControlSnapshot snapshot = await(f.make().controlSnapshot());
    QCOMPARE(titles(snapshot.autoship),
             QStringList({QStringLiteral("alpha"), QStringLiteral("Beta"), QStringLiteral("same"), QStringLiteral("Same")}));
}

// Active means a turn runs: an idle chat, an archived one or one outside Control adds nothing.
void TestControlSnapshotService::countsOnlyRunningControlChats()
{
    Fixture f;
    // This root begins with the same letters as the Control folder but is a sibling of it, so its
    // running chat must not count.
    f.projects.append(project(QStringLiteral("S"), QStringLiteral("/home/u/.kelvane/controlled")));
    f.chats = {chat(QStringLiteral("1"), QStringLiteral("C"), QStringLiteral("live"), true, false, true),
               chat(QStringLiteral("5"), QStringLiteral("C"), QStringLiteral("idle")),
               chat(QStringLiteral("2"), QStringLiteral("C"), QStringLiteral("gone"), true, true, true),
               chat(QStringLiteral("3"), QStringLiteral("O"), QStringLiteral("other"), true, false, true),
               chat(QStringLiteral("4"), QStringLiteral("S"), QStringLiteral("sibling"), true, false, true)};
    const ControlSnapshot snapshot = await(f.make().controlSnapshot());
    // The chat source is asked for Control projects only, so neither O nor S is in the set.
    QCOMPARE(f.askedFor, QSet<ProjectID>({ProjectID(QStringLiteral("C"))}));
    QCOMPARE(snapshot.container.activeSessions, 1);
    QCOMPARE(snapshot.container.controlProjects, 1);
    // The idle chat is listed though it is not active, while the archived one is left out of both
    // even though it is armed and running.
    QCOMPARE(titles(snapshot.autoship), QStringList({QStringLiteral("idle"), QStringLiteral("live")}));
}

void TestControlSnapshotService::keepsTheNewestCommands()
{
    Fixture f;
    // The list is handed over newest first and the service keeps the front of it: of 250 events,
    // those labelled 0 to 79 remain.
    for (int i = 0; i < 250; ++i) {
        CommandInterceptorEvent event;
        event.id = QUuid::createUuid();
        event.label = QString::number(i); // 0 is the newest
        f.commands.append(event);
    }
    const ControlSnapshot snapshot = await(f.make().controlSnapshot());
    QCOMPARE(snapshot.commands.size(), 80);
    QCOMPARE(snapshot.commands.front().label, QStringLiteral("0"));
    QCOMPARE(snapshot.commands.back().label, QStringLiteral("79"));
}

void TestControlSnapshotService::downloadFollowsTheEngine()
{
    Fixture f;
    auto &service = f.make();
    // Set up before the first refresh, so that going from no progress to 5 of 10 is counted as the
    // first change.
    QSignalSpy changed(&service, &ControlSnapshotService::containerDownloadChanged);
    f.containers->download = ContainerDownloadProgress(ContainerDownloadProgress::Phase::kernel, 5, 10);
    await(service.refreshContainerDownload());
    await(service.refreshContainerDownload());
    QCOMPARE(changed.size(), 1); // the same progress again is no change
    f.containers->download = std::nullopt;
    await(service.refreshContainerDownload());
    QVERIFY(!service.containerDownload());
    // The end of the download is a change too, so the second signal comes when the progress goes
    // away.
    QCOMPARE(changed.size(), 2);

    Fixture none;
    // With no container source a refresh must still finish, and it leaves no progress.
    none.withManager = false;
    auto &bare = none.make();
    await(bare.refreshContainerDownload());
    QVERIFY(!bare.containerDownload());
}

// A snapshot does not wait for the usage probe: it returns the last stored sample and starts a
// probe if none is running. So the first has no usage, and the one after the answer shows 37.
void TestControlSnapshotService::usageComesFromAnEarlierProbe()
{
    Fixture f;
    f.containers->status = {true, true};
    f.containers->sample = ContainerResourceSample(37, 1, 2);
    f.containers->holdUsage = true;
    auto &service = f.make();
    const ControlSnapshot first = await(service.controlSnapshot());
    QVERIFY(!first.container.usage);
    QVERIFY(service.isProbing());
    (void)await(service.controlSnapshot()); // while the probe runs: no second one
    QCOMPARE(f.containers->usageCalls, 1);
    f.containers->answerUsage();
    // Runs the event loop until the answered probe has stored its sample, as the next snapshot
    // would otherwise still find none.
    QTRY_VERIFY(!service.isProbing());
    const ControlSnapshot later = await(service.controlSnapshot());
    QCOMPARE(later.container.usage, std::optional<ContainerResourceSample>(ContainerResourceSample(37, 1, 2)));
    // The later snapshot returned the stored sample and also started a new probe, which makes the
    // second call.
    QCOMPARE(f.containers->usageCalls, 2);
    // Answers the second probe too, so that none is still waiting on the fake when the fixture is
    // destroyed.
    f.containers->answerUsage();
    QTRY_VERIFY(!service.isProbing());
}

void TestControlSnapshotService::stoppedContainerClearsTheSample()
{
    Fixture f;
    f.containers->status = {true, true};
    f.containers->sample = ContainerResourceSample(50, 1, 2);
    auto &service = f.make();
    (void)await(service.controlSnapshot());
    // The probe is not held here, so it ends by itself. The sample must be stored before the
    // container stops, or there would be nothing to clear.
    QTRY_VERIFY(service.controlUsageSample().has_value());
    f.containers->status = {true, false};
    const ControlSnapshot stopped = await(service.controlSnapshot());
    // A sample taken while the container ran must not be shown for a stopped one, so it goes from
    // the snapshot and from the service.
    QVERIFY(!stopped.container.usage);
    QVERIFY(!service.controlUsageSample());
}

QTEST_MAIN(TestControlSnapshotService)
#include "tst_controlsnapshotservice.moc"
