// The Control panel's store over a real central store: only Control chats count, archived
// ones are left out, and a vanished chat opens nothing; the container block comes from the
// real container manager, the autoship section from the real merge queue's trunk side.

#include "Control/StoreControlPanel.h"

#include "AppStore/AppStore.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Records/ControlFolder.h"
#include "Sandbox/SandboxContainerManager.h"
#include "Settings/SettingsKeys.h"

#include "Await.h"
#include "ShellStoreFixture.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Containers that run once started and keep their disk when stopped; a reading for each
// running one and the download under way, as the test sets them. Counts every state query.
class ControlEngine final : public ContainerEngineOperations
{
public:
    // An empty result means there is no reason against using the engine, so no test here meets an
    // unavailable one.
    std::optional<QString> unavailableReason() const override { return std::nullopt; }
    // The name goes into both sets, which is what makes the container count as running and as
    // existing. Starting the same name twice changes nothing, since the sets hold it once, and
    // every container gets the same address.
    QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override
    {
        running.insert(spec.name());
        disks.insert(spec.name());
        co_return RunningContainer{spec.name(), QStringLiteral("10.0.2.2")};
    }
    // There is no co_await or co_return in this body, so it is a plain function and the error is
    // thrown at the call itself, not when the task is awaited.
    QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString, Environment, QStringList,
                                                     std::optional<qint64>, std::optional<qint64>, qsizetype) override
    {
        throw ContainerError::notRunning(name);
    }
    // Only the running mark goes; the entry in disks stays, so containerExists still answers true
    // afterwards.
    QCoro::Task<void> stop(QString name) override
    {
        running.remove(name);
        co_return;
    }
    QCoro::Task<void> restart(QString) override { co_return; }
    // Drops the disk as well, and reports true even for a name that was never started.
    QCoro::Task<bool> remove(QString name) override
    {
        running.remove(name);
        disks.remove(name);
        co_return true;
    }
    QCoro::Task<void> reconcileDisk(QSet<QString>) override { co_return; }
    QCoro::Task<void> removeDefaultRootfs() override { co_return; }
    QCoro::Task<void> reclaimMemoryNow() override { co_return; }
    bool isRunning(const QString &name) const override { return running.contains(name); }
    bool containerExists(const QString &name) const override { return disks.contains(name); }
    // A reading needs both a running container and a sample stored under the same name; otherwise
    // the result is empty. The counter rises before that check, so a query about a stopped
    // container is counted too, and a count of zero proves that nobody asked.
    QCoro::Task<std::optional<ContainerResourceSample>> sampleResourceUsage(QString name) override
    {
        ++samplings;
        if (!running.contains(name) || !samples.contains(name))
            co_return std::nullopt;
        co_return samples.value(name);
    }
    std::optional<ContainerDownloadProgress> currentDownloadProgress() const override { return download; }
    QCoro::Task<ContainerKillDiagnosis> diagnoseKill(QString) override { co_return ContainerKillDiagnosis{}; }
    QCoro::Task<ProcessEnding> endProcesses(QString, std::optional<qint64>) override { co_return ProcessEnding{}; }
    QString manualRemovalCommand(const QStringList &names) const override { return names.join(u' '); }

    // Open to the tests, which change these fields directly to alter the engine's state behind the
    // manager's back. The keys are the names the engine is given, which the tests look up through
    // physicalName().
    QSet<QString> running;
    QSet<QString> disks;
    QHash<QString, ContainerResourceSample> samples;
    std::optional<ContainerDownloadProgress> download;
    // Raised by sampleResourceUsage() alone; isRunning() and containerExists() leave it as it is.
    int samplings = 0;
};

// The specs differ only in their name; image and idle timeout are the same for every container.
ContainerSpec controlSpec(QLatin1StringView name)
{
    return ContainerSpec({.name = QString(name), .image = QStringLiteral("example.test/sandbox:1"), .idleTimeout = 60});
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot it is named after. Each test builds its own fixture and panel, so no store state
// carries over from one to the next.
class TestStoreControlPanel final : public QObject
{
    Q_OBJECT

private slots:
    void countsOnlyControlChats()
    {
        ShellStoreFixture f;
        const Project control = f.addProject(QStringLiteral("C"), QStringLiteral("app"), ControlFolder::path() + QStringLiteral("/app"));
        // The text is appended without a slash, so this is a neighbouring folder and not one
        // inside: a Control folder at /x/Control would give /x/Controlled/app. A bare string
        // prefix test would take it for a Control project and make the count below 2.
        const Project sibling = f.addProject(QStringLiteral("S"), QStringLiteral("near"), ControlFolder::path() + QStringLiteral("led/app"));
        f.addSession(QStringLiteral("c1"), control.id(), {}, [](Session &s) {
            s.title = QStringLiteral("ship-me");
            s.autoShip = true;
        });
        f.addSession(QStringLiteral("c2"), control.id(), {}, [](Session &s) { s.title = QStringLiteral("quiet"); });
        // It has autoShip set like c1, so being archived is the only thing that can keep it out of
        // the autoship list.
        f.addSession(QStringLiteral("c3"), control.id(), {}, [](Session &s) {
            s.title = QStringLiteral("old");
            s.autoShip = true;
            s.archived = true;
        });
        f.addSession(QStringLiteral("o1"), sibling.id(), {}, [](Session &s) {
            s.title = QStringLiteral("elsewhere");
            s.autoShip = true;
        });
        StoreControlPanel panel(*f.store);
        const ControlSnapshot snapshot = await(panel.controlSnapshot());
        QVERIFY(!snapshot.container.serviceEnabled);
        QCOMPARE(snapshot.container.controlProjects, 1);
        QCOMPARE(snapshot.container.activeSessions, 0); // loaded, but no turn runs
        // The size comes first because a failed QCOMPARE leaves the test, so front() is never
        // called on an empty list.
        QCOMPARE(snapshot.autoship.size(), 1);
        QCOMPARE(snapshot.autoship.front().title, QStringLiteral("ship-me"));
        QVERIFY(!snapshot.autoship.front().status);

        // Tried while no chat is open, so the empty openSessionID() that follows shows the failed
        // call left the store untouched.
        QVERIFY(!panel.openChat(SessionID(QStringLiteral("gone"))));
        QVERIFY(!f.store->openSessionID());
        QVERIFY(panel.openChat(SessionID(QStringLiteral("c2"))));
        QCOMPARE(f.store->openSessionID(), std::optional<SessionID>(SessionID(QStringLiteral("c2"))));
    }

    // The panel keeps which chats are Control chats between polls; a chat added or removed
    // meanwhile counts at the next one.
    void laterChatsCountAtTheNextPoll()
    {
        ShellStoreFixture f;
        const Project control = f.addProject(QStringLiteral("C"), QStringLiteral("app"), ControlFolder::path() + QStringLiteral("/app"));
        // The inner lambda copies the title, because it is used after this call has returned and
        // the reference parameter may be gone by then.
        const auto shipping = [](const QString &title) {
            return [title](Session &s) {
                s.title = title;
                s.autoShip = true;
            };
        };
        const auto titles = [](const ControlSnapshot &snapshot) {
            QStringList out;
            for (const AutoshipEntry &entry : snapshot.autoship)
                out << entry.title;
            return out;
        };
        f.addSession(QStringLiteral("c1"), control.id(), {}, shipping(QStringLiteral("first")));
        // One panel serves all polls of this test. A fresh one for each poll would have nothing
        // kept from before, and the test would no longer show that kept data is brought up to
        // date.
        StoreControlPanel panel(*f.store);
        QCOMPARE(titles(await(panel.controlSnapshot())), QStringList({QStringLiteral("first")}));

        f.addSession(QStringLiteral("c2"), control.id(), {}, shipping(QStringLiteral("second")));
        const ControlSnapshot grown = await(panel.controlSnapshot());
        QCOMPARE(titles(grown), QStringList({QStringLiteral("first"), QStringLiteral("second")}));
        QCOMPARE(grown.container.activeSessions, 0); // none of them runs a turn

        // A project that becomes a Control project brings its chats along.
        const Project later = f.addProject(QStringLiteral("L"), QStringLiteral("later"), ControlFolder::path() + QStringLiteral("/later"));
        f.addSession(QStringLiteral("l1"), later.id(), {}, shipping(QStringLiteral("third")));
        QCOMPARE(await(panel.controlSnapshot()).container.controlProjects, 2);
        QCOMPARE(titles(await(panel.controlSnapshot())),
                 QStringList({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
    }

    // The exists and running columns describe the block as a whole, while rows lists each
    // container. One running container is enough for running to be true, as the last row shows.
    void containerBlockFromTheManager_data()
    {
        QTest::addColumn<bool>("serviceOn");
        QTest::addColumn<QStringList>("started"); // logical names, in order
        QTest::addColumn<QStringList>("stopped"); // of those, the ones stopped again
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("rows"); // label:running
        QTest::addColumn<bool>("sampled");
        const QString claude = SandboxContainerManager::kClaudeControlContainerName;
        const QString codex = SandboxContainerManager::kCodexControlContainerName;
        // The container is started in the engine here as well, yet the block is expected to be
        // empty: the setting alone hides it.
        QTest::newRow("service off") << false << QStringList{claude} << QStringList{} << false << false
                                     << QStringList{} << false;
        QTest::newRow("nothing started") << true << QStringList{} << QStringList{} << false << false << QStringList{}
                                         << false;
        QTest::newRow("claude running") << true << QStringList{claude} << QStringList{} << true << true
                                        << QStringList{"Claude:1"} << true;
        // A stopped container still has its disk, so it exists and keeps its row with a 0, but
        // gives no reading.
        QTest::newRow("only a stopped disk") << true << QStringList{claude} << QStringList{claude} << true << false
                                             << QStringList{"Claude:0"} << false;
        // Codex is started first but expected second, so the rows do not follow the order of
        // starting.
        QTest::newRow("codex stopped, claude running") << true << QStringList{codex, claude} << QStringList{codex}
                                                       << true << true << QStringList{"Claude:1", "Codex:0"} << true;
    }
    // Engine and manager are brought into the wanted state before the panel exists. Two polls
    // follow: the first checks the block, the second the usage reading.
    void containerBlockFromTheManager()
    {
        QFETCH(bool, serviceOn);
        QFETCH(QStringList, started);
        QFETCH(QStringList, stopped);
        QFETCH(bool, exists);
        QFETCH(bool, running);
        QFETCH(QStringList, rows);
        QFETCH(bool, sampled);
        const auto engine = std::make_shared<ControlEngine>();
        const auto manager = SandboxContainerManager::create(engine);
        for (const QString &name : started) {
            (void)await(manager->ensureRunning(controlSpec(QLatin1StringView(name.toLatin1()))));
            manager->finished(name);
            // Stored for every started container, including those stopped below, so a missing
            // reading comes from the container's state and not from missing data. The physical
            // name is looked up after ensureRunning() because it is dereferenced unchecked. The
            // ull suffix matters: 8 << 30 does not fit a 32-bit int, while 8ull << 30 is
            // 8,589,934,592.
            engine->samples.insert(*manager->physicalName(name), ContainerResourceSample(150, 2ull << 30, 8ull << 30));
        }
        // Takes the container out of the engine's set without calling the manager's stop, so the
        // manager can learn of it only by asking the engine. The disk entry stays.
        for (const QString &name : stopped)
            engine->running.remove(*manager->physicalName(name));
        ShellStoreFixture f(nullptr, manager);
        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, serviceOn));
        StoreControlPanel panel(*f.store);

        const ControlSnapshot first = await(panel.controlSnapshot());
        QCOMPARE(first.container.serviceEnabled, serviceOn);
        QCOMPARE(first.container.exists, exists);
        QCOMPARE(first.container.running, running);
        QStringList seen;
        for (const ControlContainerEntry &entry : first.container.entries) {
            seen << entry.typeLabel + QLatin1Char(':') + (entry.running ? QLatin1Char('1') : QLatin1Char('0'));
            QVERIFY(entry.name.startsWith(QStringLiteral("kelvane-control-")));
        }
        QCOMPARE(seen, rows);
        // The reading a poll starts is what the next one shows; a stopped container is not probed.
        QTRY_VERIFY(!panel.service().isProbing());
        const ControlSnapshot second = await(panel.controlSnapshot());
        QCOMPARE(second.container.usage.has_value(), sampled);
        if (sampled)
            QCOMPARE(second.container.usage, std::optional(ContainerResourceSample(150, 2ull << 30, 8ull << 30)));
        // This also covers the "service off" row. There the engine still has a running container
        // with a sample ready, so zero queries means the switched-off service is what keeps the
        // panel from asking.
        if (!running)
            QCOMPARE(engine->samplings, 0);
    }

    void downloadProgressFromTheManager()
    {
        const auto engine = std::make_shared<ControlEngine>();
        ShellStoreFixture f(nullptr, SandboxContainerManager::create(engine));
        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, true));
        StoreControlPanel panel(*f.store);
        // The shifts turn mebibytes into bytes: 12 << 20 is 12,582,912 and 340 << 20 is
        // 356,515,840, both within a 32-bit int.
        const ContainerDownloadProgress pulling(ContainerDownloadProgress::Phase::image, 12 << 20, 340 << 20);
        engine->download = pulling;
        (void)await(panel.controlSnapshot());
        // The panel's answer is checked after a poll each time, since the engine's field is
        // changed without telling the panel.
        QCOMPARE(panel.containerDownload(), std::optional(pulling));
        engine->download.reset();
        (void)await(panel.controlSnapshot());
        QCOMPARE(panel.containerDownload(), std::nullopt);
        // Switched off, nothing is downloading as far as the panel knows.
        engine->download = pulling;
        // The engine goes on reporting the download, so the empty answer below can come only from
        // the setting.
        QVERIFY(f.settings.setBool(SettingsKeys::kServiceEnabled, false));
        (void)await(panel.controlSnapshot());
        QCOMPARE(panel.containerDownload(), std::nullopt);
    }

    void autoshipFromTheMergeQueue()
    {
        // Shared with the clock lambda, which keeps its own pointer: assigning to *at moves the
        // trunk's time, and the value lives as long as the clock does.
        auto at = std::make_shared<Timestamp>(Timestamp::now());
        const auto trunk = StoreTrunk::create(&Timestamp::now);
        ShellStoreFixture f(nullptr, nullptr, trunk);
        // Runs before setClock(), so that the clock driven by hand is the last one set.
        f.store->activateConflictArbitration();
        // The store lends the trunk its own clock; shipping times are set back by hand here.
        trunk->setClock([at] { return *at; });
        const Project control = f.addProject(QStringLiteral("C"), QStringLiteral("app"), ControlFolder::path() + QStringLiteral("/app"));
        // Without a branch the entry is expected to show main as its target; only "queued one"
        // names another.
        const auto shipping = [&](const char *id, const char *title, std::optional<QString> branch = std::nullopt) {
            f.addSession(QString::fromLatin1(id), control.id(), {}, [&](Session &s) {
                s.title = QString::fromLatin1(title);
                s.autoShip = true;
                s.shipBranch = branch;
            });
        };
        shipping("q", "queued one", QStringLiteral("release"));
        shipping("m", "merged lately");
        shipping("old", "merged long ago");
        shipping("none", "not yet in the queue");
        // autoShip is left alone here, so this chat can enter the list only through the failed
        // status set for it below.
        f.addSession(QStringLiteral("hand"), control.id(), {}, [](Session &s) { s.title = QStringLiteral("by hand"); });
        trunk->setShipStatus(SessionID(QStringLiteral("q")), ShipStatus::queued(2));
        trunk->setShipStatus(SessionID(QStringLiteral("hand")), ShipStatus::failed(QStringLiteral("conflict")));
        *at = Timestamp::now().addingSeconds(-(f.store->autoshipShippedTTL() + 60));
        trunk->setShipStatus(SessionID(QStringLiteral("old")), ShipStatus::merged(QStringLiteral("abc")));
        *at = Timestamp::now().addingSeconds(-10);
        // Each status is set right after the clock is moved. "old" was merged 60 seconds beyond
        // the time to live, this one 10 seconds ago. Even measured by the trunk's clock, which now
        // stands 10 seconds back, "old" is still about 50 seconds too late, so the margin does not
        // hang on which clock is read.
        trunk->setShipStatus(SessionID(QStringLiteral("m")), ShipStatus::merged(QStringLiteral("def")));

        StoreControlPanel panel(*f.store);
        const ControlSnapshot snapshot = await(panel.controlSnapshot());
        // Each entry becomes one line of title, target and status, with a dash for no status. The
        // expected lines run by title and not in the order the chats were added, and they build
        // their status text with textForm() too, so its wording is not fixed here.
        QStringList seen;
        for (const AutoshipEntry &entry : snapshot.autoship)
            seen << entry.title + QStringLiteral(" > ") + entry.target + QStringLiteral(" : ")
                        + (entry.status ? entry.status->textForm() : QStringLiteral("-"));
        // A chat the queue knows ships even without the option; a merge past its time is gone.
        QCOMPARE(seen, (QStringList{QStringLiteral("by hand > main : ") + ShipStatus::failed(QStringLiteral("conflict")).textForm(),
                                    QStringLiteral("merged lately > main : ") + ShipStatus::merged(QStringLiteral("def")).textForm(),
                                    QStringLiteral("not yet in the queue > main : -"),
                                    QStringLiteral("queued one > release : ") + ShipStatus::queued(2).textForm()}));
    }
};

// Supplies main(). The moc include after it is needed because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_MAIN(TestStoreControlPanel)
#include "tst_storecontrolpanel.moc"
