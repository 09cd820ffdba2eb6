// The Control panel without a window: its polling loop against a fake store and a hand-woken
// sleep, its release actions, its keyed rows and the texts it shows.

#include "Control/ControlPanel.h"
#include "Control/ControlPanelRules.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <QCoro/QCoroSignal>

#include <limits>

using namespace kelvane;
namespace Rules = ControlPanelRules;

namespace {

// Every fetch waits until the test answers it, by the order the fetches began.
class FakeStore final : public QObject, public ControlPanelStore
{
    Q_OBJECT
public:
    // With two answers, fetch 0 gets the first and fetch 1 and later ones the second. An empty
    // list gives a default snapshot.
    QList<ControlSnapshot> answers; // by fetch number; the last one repeats
    // Counts fetches begun, not finished, so it is also the number the next fetch will get.
    int fetches = 0;
    int inFlight = 0;
    // The highest number of fetches open at once; 1 at the end of a test means that the polls
    // didn't overlap.
    int maxInFlight = 0;
    // Numbers are kept for good, so a fetch whose answer was given before it began doesn't wait at
    // all.
    QList<int> answered;
    QStringList released;
    QSet<SessionID> deadlocked;
    // The sessions that still have a chat; openChat() refuses others.
    QSet<SessionID> chats;
    QStringList opened;

    // A QCoro task runs at once up to its first wait, so the counters have already changed when
    // the caller gets the task back. That is why tests may compare fetches right after a call.
    QCoro::Task<ControlSnapshot> controlSnapshot() override
    {
        const int number = fetches++;
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        // The signal wakes all waiting fetches and carries no number, so each one checks for its
        // own and waits again otherwise. With fetches 1 and 2 open, answer(2) ends the second and
        // leaves the first waiting.
        while (!answered.contains(number))
            co_await qCoro(this, &FakeStore::answeredOne);
        --inFlight;
        // The answer is looked up after the wait, so a test may still fill the list while a fetch
        // is open.
        co_return answers.isEmpty() ? ControlSnapshot{} : answers.value(number, answers.back());
    }
    // Finishes without suspending, so a chain of releases is complete by the time the call that
    // started it returns.
    QCoro::Task<void> forceReleaseLocks(SessionID id) override
    {
        released << id.rawValue();
        co_return;
    }
    QSet<SessionID> deadlockedSessions() const override { return deadlocked; }
    std::optional<ContainerDownloadProgress> containerDownload() const override { return std::nullopt; }
    // Returns false for an unknown session and records nothing, so opened lists just the chats
    // that really opened.
    bool openChat(const SessionID &id) override
    {
        if (!chats.contains(id))
            return false;
        opened << id.rawValue();
        return true;
    }

    // The number is added before the signal goes out, because the woken fetches look for it in the
    // list.
    void answer(int number)
    {
        answered << number;
        emit answeredOne();
    }

signals:
    void answeredOne();
};

// Replaces the panel's timer: the length of a sleep is ignored, and it ends when the test calls
// wake().
class Sleeper final : public QObject
{
    Q_OBJECT
public:
    // The number of sleeps under way. One means that a single polling loop is idle; two would mean
    // that an old loop lives on beside a new one.
    int sleeping = 0;
    QCoro::Task<void> sleep(std::chrono::milliseconds)
    {
        ++sleeping;
        // A wake() with no one asleep is lost and isn't saved for the next sleep, which
        // pollsWithoutOverlap relies on.
        co_await qCoro(this, &Sleeper::woke);
        --sleeping;
    }
    void wake() { emit woke(); }
signals:
    void woke();
};

// Without a title the id serves as the title, so short tests can name a session by one string.
LockParticipant participant(const QString &id, const QString &title = {})
{
    return LockParticipant{SessionID(id), title.isEmpty() ? id : title, {}};
}

// The service is on but no container is marked as existing, so summaries of these snapshots begin
// with "No container".
ControlSnapshot holding(QList<FileLock> files)
{
    ControlSnapshot snapshot;
    snapshot.container.serviceEnabled = true;
    snapshot.locks.files = std::move(files);
    return snapshot;
}

// The panel's callbacks reach sleeper and now through this, so both are declared before the panel
// and outlive it, and a Fixture must stay where it was built.
struct Fixture
{
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    Sleeper sleeper;
    // Read through the clock callback at each call, so assigning to it moves the panel's time.
    Timestamp now{1000};
    std::unique_ptr<ControlPanel> panel = std::make_unique<ControlPanel>(
        store, [this](std::chrono::milliseconds d) { return sleeper.sleep(d); }, [this] { return now; });
    // Watches the row model through each test and reports a broken insert, remove or change signal
    // as a test failure.
    QAbstractItemModelTester tester{panel->items(), QAbstractItemModelTester::FailureReportingMode::QtTest};
};

// One role of every row, top to bottom, as text; used to compare the row keys before and after an
// update.
QStringList column(const ControlItemListModel *model, int role)
{
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i)
        out << model->data(model->index(i), role).toString();
    return out;
}

// A missing duration, exit code 0 and an empty preview are the values that leave their part out of
// the subtitle.
CommandInterceptorEvent command(const QString &title, std::optional<qint64> ms, qint64 exit, const QString &preview)
{
    CommandInterceptorEvent event;
    event.sessionTitle = title;
    event.durationMs = ms;
    event.exitCode = exit;
    event.outputPreview = preview;
    return event;
}

} // namespace

// The tests down to deadlockFollowsTheStore drive a live panel through Fixture, stepping its loop
// with answer() and wake(). Those after it call the text rules or the static itemsFor() directly,
// with no loop, sleep or fetch involved.
class TestControlPanel final : public QObject
{
    Q_OBJECT

private slots:
    void pollsWithoutOverlap();
    void stopsOffScreenAndFetchesOnReturn_data();
    void stopsOffScreenAndFetchesOnReturn();
    void returnDuringAFetchWaitsForIt();
    void releaseRefreshesAndDropsStalePolls();
    void releaseAllGoesOneByOne();
    void releaseAllWithoutSnapshotDoesNothing();
    void destroyedMidFetch();
    void unchangedPollTouchesOnlyAges();
    void vanishedChatOpensNothing();
    void deadlockFollowsTheStore();

    void summary_data();
    void summary();
    void autoshipLine_data();
    void autoshipLine();
    void containerStatus_data();
    void containerStatus();
    void durations_data();
    void durations();
    void commandSubtitles_data();
    void commandSubtitles();
    void percents_data();
    void percents();
    void downloads_data();
    void downloads();
    void deadlockText();
    void memoryAndTooltips();
    void containerRows_data();
    void containerRows();
    void waiterSubtitles();
    void lockCardLines();
    void brokenDeadlockLine();
    void quietSnapshot();
};

// Follows the loop by hand: fetch, answer, sleep, wake, fetch again. Each wake may lead to one
// fetch, and the next sleep begins only after the answer.
void TestControlPanel::pollsWithoutOverlap()
{
    Fixture f;
    QCOMPARE(f.panel->summary(), QStringLiteral("Loading\u2026"));
    f.panel->setShown(true);
    // Compared without waiting, because the first fetch starts inside setShown().
    QCOMPARE(f.store->fetches, 1);
    QVERIFY(!f.panel->loaded());
    f.store->answer(0);
    QTRY_VERIFY(f.panel->loaded());
    // The loop takes in the snapshot and goes to sleep in one step, so no further wait is needed
    // after loaded turns true.
    QCOMPARE(f.sleeper.sleeping, 1);
    QCOMPARE(f.store->fetches, 1); // nothing until the sleep ends
    f.sleeper.wake();
    QTRY_COMPARE(f.store->fetches, 2);
    f.sleeper.wake(); // no sleep is pending while the fetch runs
    QCOMPARE(f.store->fetches, 2);
    f.store->answer(1);
    QTRY_COMPARE(f.sleeper.sleeping, 1);
    f.sleeper.wake();
    // Reaching 3 and not 4 shows that the wake sent during the second fetch was not kept.
    QTRY_COMPARE(f.store->fetches, 3);
    QCOMPARE(f.store->maxInFlight, 1);
    f.store->answer(2);
}

// Hiding the pane and minimising the window are separate switches, and either one alone must stop
// the polling.
void TestControlPanel::stopsOffScreenAndFetchesOnReturn_data()
{
    QTest::addColumn<bool>("byMinimising");
    QTest::newRow("hidden") << false;
    QTest::newRow("minimised") << true;
}

void TestControlPanel::stopsOffScreenAndFetchesOnReturn()
{
    QFETCH(bool, byMinimising);
    Fixture f;
    f.panel->setShown(true);
    f.store->answer(0);
    QTRY_COMPARE(f.sleeper.sleeping, 1);
    if (byMinimising)
        f.panel->setWindowMinimised(true);
    else
        f.panel->setShown(false);
    QVERIFY(!f.panel->onScreen());
    // The loop is still asleep when the panel goes off screen; it notices on waking and ends
    // instead of fetching.
    f.sleeper.wake();
    // Waits until the sleep is really over; checking the fetch count sooner would pass even if the
    // loop went on to fetch.
    QTRY_COMPARE(f.sleeper.sleeping, 0);
    QCOMPARE(f.store->fetches, 1);
    if (byMinimising)
        f.panel->setWindowMinimised(false);
    else
        f.panel->setShown(true);
    QCOMPARE(f.store->fetches, 2); // at once
    f.store->answer(1);
    // One sleeper, not two: the return started a single loop.
    QTRY_COMPARE(f.sleeper.sleeping, 1);
    f.sleeper.wake();
    QTRY_COMPARE(f.store->fetches, 3);
    QCOMPARE(f.store->maxInFlight, 1);
    f.store->answer(2);
}

// Hides and shows the panel while fetch 0 is open. The new loop must not fetch beside it, so the
// count stays at 1 until that fetch is answered.
void TestControlPanel::returnDuringAFetchWaitsForIt()
{
    Fixture f;
    f.panel->setShown(true);
    f.panel->setShown(false);
    f.panel->setShown(true);
    QCOMPARE(f.store->fetches, 1);
    f.store->answer(0);
    QTRY_COMPARE(f.store->fetches, 2); // the new loop's own fetch, at once
    QCOMPARE(f.store->maxInFlight, 1);
    f.store->answer(1);
    // Only the new loop goes to sleep, so the old one ended after its fetch.
    QTRY_COMPARE(f.sleeper.sleeping, 1);
}

// Three fetches are involved: 0 shows the lock, 1 is a poll begun before the release, and 2 is the
// refresh the release asks for. Fetch 2 is answered before fetch 1, and the late answer must not
// bring the lock back.
void TestControlPanel::releaseRefreshesAndDropsStalePolls()
{
    Fixture f;
    const ControlSnapshot locked = holding({FileLock{QStringLiteral("a.txt"), {participant(QStringLiteral("A"))}, {}}});
    const ControlSnapshot free = holding({});
    // Ordered by when a fetch begins, not when it is answered: the stale poll gets the second
    // locked snapshot and the refresh gets the free one.
    f.store->answers = {locked, locked, free};
    f.panel->setShown(true);
    f.store->answer(0);
    QTRY_VERIFY(f.panel->releaseAllVisible());
    f.sleeper.wake();
    QTRY_COMPARE(f.store->fetches, 2); // a poll that began before the release
    // The one place where a second fetch may run beside a poll: the refresh doesn't wait for the
    // older fetch.
    f.panel->release(QStringLiteral("A"));
    QCOMPARE(f.store->released, QStringList{QStringLiteral("A")});
    QTRY_COMPARE(f.store->fetches, 3);
    f.store->answer(2);
    QTRY_VERIFY(!f.panel->releaseAllVisible());
    f.store->answer(1); // the stale poll ends last: dropped
    // The loop sleeps only once its stale fetch has ended, so the checks below run after the late
    // answer was handled.
    QTRY_COMPARE(f.sleeper.sleeping, 1);
    QVERIFY(!f.panel->releaseAllVisible());
    QCOMPARE(*f.panel->snapshot(), free);
}

// A holds both files but is released once, and D merely waits and isn't released. The order is
// that of first appearance, B, A, C, and not alphabetical.
void TestControlPanel::releaseAllGoesOneByOne()
{
    Fixture f;
    f.store->answers = {holding({FileLock{QStringLiteral("a"), {participant(QStringLiteral("B")), participant(QStringLiteral("A"))}, {}},
                                 FileLock{QStringLiteral("b"), {participant(QStringLiteral("A")), participant(QStringLiteral("C"))}, {participant(QStringLiteral("D"))}}}),
                        holding({})};
    f.panel->setShown(true);
    f.store->answer(0);
    QTRY_VERIFY(f.panel->releaseAllVisible());
    // Three different holders over two files; D as a waiter isn't counted.
    QCOMPARE(f.panel->summary(), QStringLiteral("No container \u00b7 3 holding 2 files"));
    f.panel->releaseAll();
    QCOMPARE(f.store->released, QStringList({QStringLiteral("B"), QStringLiteral("A"), QStringLiteral("C")}));
    QCOMPARE(f.store->fetches, 2); // one fetch after all of them
    f.store->answer(1);
    QTRY_VERIFY(!f.panel->releaseAllVisible());
}

// Before the first snapshot no holders are known, so there is nothing to release and no refresh to
// make.
void TestControlPanel::releaseAllWithoutSnapshotDoesNothing()
{
    Fixture f;
    f.panel->releaseAll();
    QVERIFY(f.store->released.isEmpty());
    QCOMPARE(f.store->fetches, 0);
}

// Leaves two fetches open, 0 from the loop and 1 from the release, and destroys the panel under
// them. Both coroutines must end without touching the panel they belonged to.
void TestControlPanel::destroyedMidFetch()
{
    Fixture f;
    f.panel->setShown(true);
    f.panel->release(QStringLiteral("A"));
    QCOMPARE(f.store->fetches, 2);
    // The fixture still holds the store, so the suspended fetches keep a live object to wait on.
    f.panel.reset();
    // One answer per turn of the event loop: a signal awaiter resumes from a posted event.
    f.store->answer(0);
    // Down from 2 to 1; the second answer waits for this so that each wake-up is handled in its
    // own turn.
    QTRY_COMPARE(f.store->inFlight, 1);
    f.store->answer(1);
    QTRY_COMPARE(f.store->inFlight, 0);
    QCOMPARE(f.sleeper.sleeping, 0); // the loop ended instead of sleeping on
}

// A poll that brings an equal snapshot may change just the age texts: no row comes or goes and
// snapshotChanged stays silent.
void TestControlPanel::unchangedPollTouchesOnlyAges()
{
    Fixture f;
    ControlSnapshot snapshot;
    snapshot.container.serviceEnabled = true;
    GitInterceptorEvent git;
    git.id = QUuid::createUuid();
    git.label = QStringLiteral("git commit");
    // Equal to the fixture's starting time, so the age is 0 at first and 180 seconds after the
    // clock moves, enough to change its text.
    git.at = Timestamp(1000);
    snapshot.activity = {git};
    // Has no time of its own, so its row must stay untouched while the git row ages.
    snapshot.autoship = {AutoshipEntry{SessionID(QStringLiteral("s")), QStringLiteral("fix"), QStringLiteral("main"), {}}};
    // The single entry answers both fetches, which makes the two snapshots equal.
    f.store->answers = {snapshot};
    f.panel->setShown(true);
    f.store->answer(0);
    QTRY_VERIFY(f.panel->loaded());
    const QStringList keys = column(f.panel->items(), ControlItemListModel::KeyRole);

    // The spies are created after the first load so that the rows it inserts aren't counted.
    QSignalSpy inserted(f.panel->items(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(f.panel->items(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(f.panel->items(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(f.panel->items(), &QAbstractItemModel::dataChanged);
    QSignalSpy snapshotChanged(f.panel.get(), &ControlPanel::snapshotChanged);
    f.now = Timestamp(1000 + 180);
    f.sleeper.wake();
    QTRY_COMPARE(f.store->fetches, 2);
    f.store->answer(1);
    QTRY_COMPARE(f.sleeper.sleeping, 1);
    QCOMPARE(inserted.size() + removed.size() + reset.size(), 0);
    // One signal, for the git row alone; a refresh of the whole list would report other rows as
    // well.
    QCOMPARE(changed.size(), 1);
    // Rows are found by key: the prefix "git:" and the event's id without braces.
    const int row = int(keys.indexOf(QStringLiteral("git:") + git.id.toString(QUuid::WithoutBraces)));
    QCOMPARE(changed.front().at(0).toModelIndex().row(), row);
    QCOMPARE(snapshotChanged.size(), 0);
    QCOMPARE(column(f.panel->items(), ControlItemListModel::KeyRole), keys);
}

// An unknown id and a null one are both ignored. No snapshot is needed, as opening a chat goes to
// the store and not through the rows.
void TestControlPanel::vanishedChatOpensNothing()
{
    Fixture f;
    f.store->chats = {SessionID(QStringLiteral("here"))};
    f.panel->open(QStringLiteral("gone"));
    f.panel->open(QString());
    f.panel->open(QStringLiteral("here"));
    QCOMPARE(f.store->opened, QStringList{QStringLiteral("here")});
}

void TestControlPanel::deadlockFollowsTheStore()
{
    Fixture f;
    f.panel->setShown(true);
    f.store->answer(0);
    QTRY_VERIFY(f.panel->loaded());
    QVERIFY(column(f.panel->items(), ControlItemListModel::KeyRole).contains(QStringLiteral("quiet")));
    f.store->deadlocked = {SessionID(QStringLiteral("a"))};
    // Rebuilds the rows from the store's present deadlocks with no new fetch, so the keys can be
    // read straight afterwards.
    f.panel->refreshDeadlocks();
    const QStringList keys = column(f.panel->items(), ControlItemListModel::KeyRole);
    QVERIFY(keys.contains(QStringLiteral("banner")));
    // The "quiet" row stands for nothing going on, so it has to go when the banner appears.
    QVERIFY(!keys.contains(QStringLiteral("quiet")));
}

void TestControlPanel::summary_data()
{
    QTest::addColumn<ControlSnapshot>("snapshot");
    QTest::addColumn<QString>("expected");
    ControlSnapshot off;
    QTest::newRow("service off") << off << QStringLiteral("Container service off");
    ControlSnapshot running;
    // The three flags are service enabled, container exists and container running.
    running.container = {true, true, true};
    QTest::newRow("running") << running << QStringLiteral("Container running");
    ControlSnapshot stopped;
    stopped.container = {true, true, false};
    QTest::newRow("stopped") << stopped << QStringLiteral("Container stopped");
    const FileLock one{QStringLiteral("a"), {participant(QStringLiteral("A"))}, {}};
    QTest::newRow("1 holding 1") << holding({one}) << QStringLiteral("No container \u00b7 1 holding 1 file");
    // Holders are counted by session and files by entry, so A holding three files reads "1 holding
    // 3 files".
    QTest::newRow("1 holding 3") << holding({one, FileLock{QStringLiteral("b"), {participant(QStringLiteral("A"))}, {}},
                                            FileLock{QStringLiteral("c"), {participant(QStringLiteral("A"))}, {}}})
                                 << QStringLiteral("No container \u00b7 1 holding 3 files");
    QTest::newRow("2 holding 3") << holding({one, FileLock{QStringLiteral("b"), {participant(QStringLiteral("B"))}, {}},
                                            FileLock{QStringLiteral("c"), {participant(QStringLiteral("B"))}, {}}})
                                 << QStringLiteral("No container \u00b7 2 holding 3 files");
    // A file with waiters but no holder adds nothing to the summary.
    QTest::newRow("waiters only") << holding({FileLock{QStringLiteral("a"), {}, {participant(QStringLiteral("A"))}}})
                                  << QStringLiteral("No container");
    ControlSnapshot shipping = running;
    const auto entry = [](const char *id, std::optional<ShipStatus> status) {
        return AutoshipEntry{SessionID(QString::fromLatin1(id)), QStringLiteral("t"), QStringLiteral("main"), status};
    };
    // Five entries but 3 shipping: the two queued and the merging one count, while the armed one
    // without a status and the merged one don't.
    shipping.autoship = {entry("1", std::nullopt), entry("2", ShipStatus::queued(0)), entry("3", ShipStatus::queued(4)),
                         entry("4", ShipStatus::merging()), entry("5", ShipStatus::merged({}))};
    QTest::newRow("shipping") << shipping << QStringLiteral("Container running \u00b7 3 shipping");
}

void TestControlPanel::summary()
{
    QFETCH(ControlSnapshot, snapshot);
    QFETCH(QString, expected);
    QCOMPARE(Rules::summary(snapshot), expected);
}

void TestControlPanel::autoshipLine_data()
{
    QTest::addColumn<std::optional<ShipStatus>>("status");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("tint");
    QTest::addColumn<QString>("line");
    using S = ShipStatus;
    // No status at all means armed, waiting to ship.
    QTest::newRow("armed") << std::optional<S>() << "shippingbox" << "secondary" << QStringLiteral("Armed \u2192 main");
    QTest::newRow("next") << std::optional<S>(S::queued(0)) << "clock" << "attention"
                          << QStringLiteral("Next to ship \u2192 main");
    // Queue positions start at 0: position 0 reads "Next to ship" and position 1 reads "#2".
    QTest::newRow("queued 1") << std::optional<S>(S::queued(1)) << "clock" << "attention"
                              << QStringLiteral("Queued #2 \u2192 main");
    QTest::newRow("merging") << std::optional<S>(S::merging()) << "arrow.triangle.merge" << "accent"
                             << QStringLiteral("Merging \u2192 main\u2026");
    QTest::newRow("merged, no commit") << std::optional<S>(S::merged({})) << "checkmark.seal.fill" << "success"
                                       << QStringLiteral("Shipped \u2192 main");
    // The commit is cut to its first seven characters, so 0123456789abc becomes 0123456. Without a
    // commit, as in the row above, the last part is left out.
    QTest::newRow("merged") << std::optional<S>(S::merged(QStringLiteral("0123456789abc"))) << "checkmark.seal.fill"
                            << "success" << QStringLiteral("Shipped \u2192 main \u00b7 0123456");
    QTest::newRow("conflict in two") << std::optional<S>(S::conflicted({QStringLiteral("a"), QStringLiteral("b")}))
                                     << "exclamationmark.triangle.fill" << "attention"
                                     << QStringLiteral("Conflict in a, b \u2014 needs attention (still armed)");
    // At most two file names are shown; a third one turns into an ellipsis.
    QTest::newRow("conflict in three")
        << std::optional<S>(S::conflicted({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}))
        << "exclamationmark.triangle.fill" << "attention"
        << QStringLiteral("Conflict in a, b\u2026 \u2014 needs attention (still armed)");
    QTest::newRow("failed") << std::optional<S>(S::failed(QStringLiteral("push refused")))
                            << "exclamationmark.triangle.fill" << "attention"
                            << QStringLiteral("Failed \u2014 push refused");
    // The reason "no diff" isn't shown, unlike the reason of a failure.
    QTest::newRow("skipped") << std::optional<S>(S::skipped(QStringLiteral("no diff"))) << "minus.circle"
                             << "secondary" << QStringLiteral("Nothing to ship");
}

void TestControlPanel::autoshipLine()
{
    QFETCH(std::optional<ShipStatus>, status);
    QFETCH(QString, symbol);
    QFETCH(QString, tint);
    QFETCH(QString, line);
    const AutoshipEntry entry{SessionID(QStringLiteral("s")), QStringLiteral("t"), QStringLiteral("main"), status};
    QCOMPARE(Rules::autoshipVisual(entry), (Rules::AutoshipVisual{symbol, tint, line}));
}

// The rows fix which flag wins. A disabled service reads "Service off" even with a running
// container and 3 sessions, and a stopped container reads "Stopped" even with 2.
void TestControlPanel::containerStatus_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("running");
    QTest::addColumn<qint64>("active");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("color");
    QTest::newRow("off") << false << true << true << qint64(3) << "Service off" << "secondary";
    QTest::newRow("not created") << true << false << false << qint64(0) << "Not created" << "secondary";
    QTest::newRow("stopped") << true << true << false << qint64(2) << "Stopped" << "attention";
    QTest::newRow("idle") << true << true << true << qint64(0) << "Running" << "success";
    QTest::newRow("busy") << true << true << true << qint64(3) << "3 active" << "success";
}

void TestControlPanel::containerStatus()
{
    QFETCH(bool, enabled);
    QFETCH(bool, exists);
    QFETCH(bool, running);
    QFETCH(qint64, active);
    QFETCH(QString, text);
    QFETCH(QString, color);
    ControlContainerInfo info;
    info.serviceEnabled = enabled;
    info.exists = exists;
    info.running = running;
    info.activeSessions = active;
    QCOMPARE(Rules::containerStatusText(info), text);
    QCOMPARE(Rules::containerColorRole(info), color);
    // An entry knows its own running flag but not whether the service is on. In the "off" row it
    // therefore reads "3 active" while the container text above says "Service off".
    QCOMPARE(Rules::entryStatusText({QStringLiteral("Shared"), QStringLiteral("n"), running}, active),
             running ? (active < 1 ? QStringLiteral("Running") : QStringLiteral("%1 active").arg(active))
                     : QStringLiteral("Stopped"));
}

// Below 1000 ms the number is shown whole; from 1000 on it is given in seconds with one decimal,
// so 1540 becomes 1.54 and then 1.5s.
void TestControlPanel::durations_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "0ms";
    QTest::newRow("999") << qint64(999) << "999ms";
    QTest::newRow("1000") << qint64(1000) << "1.0s";
    QTest::newRow("1540") << qint64(1540) << "1.5s";
}

void TestControlPanel::durations()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(Rules::durationText(ms), text);
}

// The parts are title, duration, exit code and preview, joined by middle dots. A part with nothing
// to say is dropped together with its dot.
void TestControlPanel::commandSubtitles_data()
{
    QTest::addColumn<CommandInterceptorEvent>("event");
    QTest::addColumn<QString>("text");
    QTest::newRow("all parts") << command(QStringLiteral("fix-login"), 1500, 2, QStringLiteral("No such file"))
                               << QStringLiteral("fix-login \u00b7 1.5s \u00b7 exit 2 \u00b7 No such file");
    QTest::newRow("title only") << command(QStringLiteral("fix-login"), std::nullopt, 0, {})
                                << QStringLiteral("fix-login");
    // The title is the exception: even when empty it keeps its place, so the text begins with the
    // separator.
    QTest::newRow("empty title kept") << command({}, 12, 0, {}) << QStringLiteral(" \u00b7 12ms");
    // Colour sequences and the bell vanish, while the line break and the tab each become one
    // space. A C++ hex escape swallows every hex digit after it, so text following \x1b or \x07
    // must not begin with 0-9 or a-f.
    QTest::newRow("escapes and lines")
        << command(QStringLiteral("t"), std::nullopt, 0, QStringLiteral("\x1b[31mred\x1b[0m\r\nnext\tline\x07"))
        << QStringLiteral("t \u00b7 red next line");
    // The whole title sequence goes, including its text up to the bell, and just "ok" remains.
    QTest::newRow("osc title") << command(QStringLiteral("t"), std::nullopt, 0,
                                          QStringLiteral("\x1b]0;title\x07ok"))
                               << QStringLiteral("t \u00b7 ok");
    // A preview that is empty after cleaning counts as no preview, so no dot is left hanging.
    QTest::newRow("only controls") << command(QStringLiteral("t"), std::nullopt, 0, QStringLiteral("\x1b[2J\n\r"))
                                   << QStringLiteral("t");
}

void TestControlPanel::commandSubtitles()
{
    QFETCH(CommandInterceptorEvent, event);
    QFETCH(QString, text);
    QCOMPARE(Rules::commandSubtitle(event), text);
}

// The tint follows the raw value and the text the rounded one, so 69.9 reads "70%" but keeps the
// success tint, and 89.99 reads "90%" with attention. The limits are 70 and 90, both inclusive.
void TestControlPanel::percents_data()
{
    QTest::addColumn<double>("percent");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tint");
    QTest::newRow("0") << 0.0 << "0%" << "success";
    QTest::newRow("37.4") << 37.4 << "37%" << "success";
    QTest::newRow("0.5 rounds up") << 0.5 << "1%" << "success";
    // Halves go up; rounding to the nearest even number would give 2 here.
    QTest::newRow("2.5 rounds up") << 2.5 << "3%" << "success";
    QTest::newRow("69.9") << 69.9 << "70%" << "success";
    QTest::newRow("70") << 70.0 << "70%" << "attention";
    QTest::newRow("89.99") << 89.99 << "90%" << "attention";
    QTest::newRow("90") << 90.0 << "90%" << "danger";
    QTest::newRow("150") << 150.0 << "150%" << "danger";
    // NaN compares false with both limits and so ends on the success tint, while infinity in the
    // next row passes them and is danger.
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << QStringLiteral("\u2014") << "success";
    QTest::newRow("inf") << std::numeric_limits<double>::infinity() << QStringLiteral("\u2014") << "danger";
    // The largest qint64 is about 9.2e18, so 1e19 can't be turned into a whole number; the text
    // becomes a dash but the tint still follows the value.
    QTest::newRow("beyond qint64") << 1e19 << QStringLiteral("\u2014") << "danger";
    QTest::newRow("below qint64") << -1e300 << QStringLiteral("\u2014") << "success";
}

void TestControlPanel::percents()
{
    QFETCH(double, percent);
    QFETCH(QString, text);
    QFETCH(QString, tint);
    QCOMPARE(Rules::percentText(percent), text);
    QCOMPARE(Rules::meterTint(percent), tint);
}

void TestControlPanel::downloads_data()
{
    constexpr qint64 kMiB = 1 << 20;
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("percent"); // empty: none
    // With a total of 0 no share can be worked out, so there is no percentage at all rather than
    // 0%.
    QTest::newRow("unknown size") << qint64(5) << qint64(0) << QString();
    // 12 / 340 is 3.53 percent, rounded to 4%.
    QTest::newRow("12 of 340 MiB") << 12 * kMiB << 340 * kMiB << "4%";
    QTest::newRow("nothing yet") << qint64(0) << 340 * kMiB << "0%";
    // Held at 100%, where 400 / 340 would give 118%.
    QTest::newRow("more than announced") << 400 * kMiB << 340 * kMiB << "100%";
    QTest::newRow("half above") << qint64(25) << qint64(1000) << "3%"; // 2.5 %
}

void TestControlPanel::downloads()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(QString, percent);
    const ContainerDownloadProgress progress(ContainerDownloadProgress::Phase::image, received, total);
    // A missing percentage is turned into an empty string to match the empty cell of the data row.
    QCOMPARE(Rules::downloadPercentText(progress).value_or(QString()), percent);
    QCOMPARE(Rules::downloadFraction(progress).has_value(), !percent.isEmpty());
    const QList<ControlItem> items = ControlPanel::itemsFor(ControlSnapshot{}, {}, progress, Timestamp(0));
    QCOMPARE(items.at(1).kind, ControlItem::Kind::download);
    QCOMPARE(items.at(1).title, QStringLiteral("Downloading sandbox image"));
    // A negative value in the row marks an unknown size, so it must go together with a missing
    // percentage.
    QCOMPARE(items.at(1).value < 0, percent.isEmpty());
}

void TestControlPanel::deadlockText()
{
    QCOMPARE(Rules::deadlockText(1), QStringLiteral("Deadlock: 1 session are waiting on each other's locks. "
                                                    "Release one holder below to break the cycle."));
    QVERIFY(Rules::deadlockText(2).startsWith(QStringLiteral("Deadlock: 2 sessions are")));
}

void TestControlPanel::memoryAndTooltips()
{
    // 3.2 times 2^30 bytes used out of 8 times 2^30: the figures labelled GB are counted in units
    // of 1073741824 bytes.
    const ContainerResourceSample sample(37.4, quint64(3.2 * 1073741824.0), 8ull << 30);
    QCOMPARE(Rules::memoryDetail(sample), QStringLiteral("3.2 / 8.0 GB"));
    ControlSnapshot snapshot;
    snapshot.container = {true, true, true};
    snapshot.container.usage = sample;
    const QList<ControlItem> items = ControlPanel::itemsFor(snapshot, {}, std::nullopt, Timestamp(0));
    QStringList tooltips;
    for (const ControlItem &item : items) {
        if (item.kind == ControlItem::Kind::meter)
            tooltips << item.tooltip;
    }
    QCOMPARE(tooltips, QStringList({QStringLiteral("CPU: 37%"), QStringLiteral("RAM: 3.2 / 8.0 GB")}));
    // A limit of 0 gives 0 percent instead of a division by zero.
    QCOMPARE(Rules::memoryPercent(ContainerResourceSample(0, 5, 0)), 0.0);
}

// The container block as the user reads it: the container by its kind, never the engine's name,
// and a memory figure only where a sample and a limit are known.
void TestControlPanel::containerRows_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("running");
    QTest::addColumn<qint64>("active");
    QTest::addColumn<bool>("sampled");
    QTest::addColumn<quint64>("used");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("meters"); // "label text tooltip"

    constexpr quint64 kGiB = 1ull << 30;
    // 1 of 4 GiB is 25%. The meters column holds one string per meter row, put together from
    // label, value and tooltip.
    QTest::newRow("shared, sampled")
        << "Shared" << true << qint64(2) << true << kGiB << 4 * kGiB << "Shared Control container" << "2 active"
        << QStringList({"CPU 12% CPU: 12%", "RAM 25% RAM: 1.0 / 4.0 GB"});
    // 30 MiB of 8 GiB is about 0.37 percent, shown as "<1%" so that memory in use doesn't read as
    // none. The tooltip has one decimal and gives 0.0.
    QTest::newRow("idle Claude container, a little memory in use")
        << "Claude" << true << qint64(0) << true << quint64(30 << 20) << 8 * kGiB << "Claude Control container"
        << "Running" << QStringList({"CPU 12% CPU: 12%", "RAM <1% RAM: 0.0 / 8.0 GB"});
    // The sample is there but its limit is 0, so the RAM meter shows a dash while the CPU figure
    // stands.
    QTest::newRow("no limit known")
        << "Shared" << true << qint64(0) << true << quint64(300) << quint64(0) << "Shared Control container"
        << "Running" << QStringList({"CPU 12% CPU: 12%", "RAM \u2014 RAM: \u2014"});
    // A running container keeps both meters even without a sample, with dashes for the values; a
    // stopped one, in the next row, has no meters.
    QTest::newRow("running, not sampled")
        << "Codex" << true << qint64(1) << false << quint64(0) << quint64(0) << "Codex Control container"
        << "1 active" << QStringList({"CPU \u2014 CPU: \u2014", "RAM \u2014 RAM: \u2014"});
    QTest::newRow("stopped") << "Shared" << false << qint64(0) << false << quint64(0) << quint64(0)
                             << "Shared Control container" << "Stopped" << QStringList();
}

void TestControlPanel::containerRows()
{
    QFETCH(QString, kind);
    QFETCH(bool, running);
    QFETCH(qint64, active);
    QFETCH(bool, sampled);
    QFETCH(quint64, used);
    QFETCH(quint64, total);
    QFETCH(QString, title);
    QFETCH(QString, status);
    QFETCH(QStringList, meters);
    // Goes in as the entry's name and must not turn up in any text of the finished row.
    const QString engineName = QStringLiteral("kelvane-control-4f2a.kelvane");
    ControlSnapshot snapshot;
    snapshot.container = {true, true, running};
    snapshot.container.activeSessions = active;
    snapshot.container.entries = {ControlContainerEntry{kind, engineName, running}};
    // Otherwise usage stays unset, which isn't the same as a sample full of zeros.
    if (sampled)
        snapshot.container.usage = ContainerResourceSample(12, used, total);
    QList<ControlItem> rows;
    QStringList shown;
    for (const ControlItem &item : ControlPanel::itemsFor(snapshot, {}, std::nullopt, Timestamp(0))) {
        if (item.kind == ControlItem::Kind::container)
            rows << item;
        else if (item.kind == ControlItem::Kind::meter)
            shown << item.title + QLatin1Char(' ') + item.valueText + QLatin1Char(' ') + item.tooltip;
    }
    // Checked first, since the lines below read rows[0].
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].title, title);
    QCOMPARE(rows[0].trailing, status);
    for (const QString &text : {rows[0].title, rows[0].subtitle, rows[0].detail, rows[0].tooltip, rows[0].trailing})
        QVERIFY2(!text.contains(engineName), qPrintable(text));
    QCOMPARE(shown, meters);
}

// The sessions that block a waiter take precedence over its task; with neither there is no
// subtitle at all, not an empty one.
void TestControlPanel::waiterSubtitles()
{
    WaitingSession waiter{SessionID(QStringLiteral("w")), QStringLiteral("w"), QStringLiteral("the task"), {}, {}};
    QCOMPARE(Rules::waiterSubtitle(waiter), std::optional<QString>(QStringLiteral("the task")));
    waiter.blockedBy = {participant(QStringLiteral("a"), QStringLiteral("Alpha")),
                        participant(QStringLiteral("b"), QStringLiteral("Beta"))};
    QCOMPARE(Rules::waiterSubtitle(waiter), std::optional<QString>(QStringLiteral("Blocked by Alpha, Beta")));
    waiter.blockedBy.clear();
    waiter.task.clear();
    QVERIFY(!Rules::waiterSubtitle(waiter));
}

// One file with two holders and one waiter, plus a waiter without a file, should give four lines:
// A, B and C for the file, then D.
void TestControlPanel::lockCardLines()
{
    ControlSnapshot snapshot = holding({FileLock{QStringLiteral("src/app/main.cpp"),
                                                 {participant(QStringLiteral("A")), participant(QStringLiteral("B"))},
                                                 {participant(QStringLiteral("C"))}}});
    // C is both a waiter of the file and an entry in this list. Its entry names the file, so it
    // gets no second line; D names none and gets its own.
    snapshot.locks.waiters = {WaitingSession{SessionID(QStringLiteral("C")), QStringLiteral("C"), {},
                                             {QStringLiteral("src/app/main.cpp")}, {}},
                              WaitingSession{SessionID(QStringLiteral("D")), QStringLiteral("D"), {}, {}, {}}};
    QList<ControlItem> lines;
    for (const ControlItem &item : ControlPanel::itemsFor(snapshot, {}, std::nullopt, Timestamp(0))) {
        if (item.kind == ControlItem::Kind::lockLine)
            lines << item;
    }
    QCOMPARE(lines.size(), 4);
    for (int i = 0; i < 3; ++i) {
        // The title is the bare file name and the tooltip keeps the full path, so equal names in
        // different folders can still be told apart.
        QCOMPARE(lines[i].title, QStringLiteral("main.cpp"));
        QCOMPARE(lines[i].tooltip, QStringLiteral("src/app/main.cpp"));
    }
    QCOMPARE(lines[0].releaseID, QStringLiteral("A"));
    QCOMPARE(lines[1].releaseID, QStringLiteral("B"));
    // A waiter holds nothing, so its line has no id to release; it is set off by an indent and an
    // hourglass instead.
    QVERIFY(lines[2].releaseID.isEmpty());
    QCOMPARE(lines[2].indent, 16);
    QCOMPARE(lines[2].symbol, QStringLiteral("hourglass"));
    QCOMPARE(lines[3].title, QStringLiteral("D")); // the queued waiter naming no file
    QVERIFY(lines[3].subtitle.isEmpty());
    QVERIFY(lines[3].tooltip.isEmpty());
}

// A cycle the store broke stays in the lock section, naming who gave way to whom.
void TestControlPanel::brokenDeadlockLine()
{
    ControlSnapshot snapshot;
    // In order: the session that gave way, the holders it waited for, the files it wanted, the
    // files those holders want, and the time.
    snapshot.locks.broken = {BrokenDeadlock{participant(QStringLiteral("b"), QStringLiteral("Beta")),
                                            {participant(QStringLiteral("a"), QStringLiteral("Alpha"))},
                                            {QStringLiteral("a.txt")},
                                            {QStringLiteral("b.txt")},
                                            Timestamp(100)}};
    const QList<ControlItem> items = ControlPanel::itemsFor(snapshot, {}, std::nullopt, Timestamp(160));
    const auto line = std::find_if(items.cbegin(), items.cend(), [](const ControlItem &item) {
        return item.title == QStringLiteral("Deadlock broken");
    });
    // Must pass before the line is read and before the step back to the row above it.
    QVERIFY(line != items.cend());
    QCOMPARE(line->subtitle, QStringLiteral("Beta stopped waiting for a.txt, held by Alpha, which waits for b.txt"));
    // Opening the row leads to the session that gave way, not to the one that still holds the
    // file.
    QCOMPARE(line->openID, QStringLiteral("b"));
    // The row directly above is the section title, so the broken cycle comes first among the
    // locks.
    QCOMPARE((line - 1)->key, QStringLiteral("title:locks"));
    // A broken deadlock counts as something to report, so the list must not end with the "quiet"
    // row.
    QVERIFY(items.constLast().key != QStringLiteral("quiet"));
}

// Pins the full list of keys and their order for a default snapshot, so a new row that appears
// without cause fails here.
void TestControlPanel::quietSnapshot()
{
    ControlSnapshot snapshot;
    QStringList keys;
    for (const ControlItem &item : ControlPanel::itemsFor(snapshot, {}, std::nullopt, Timestamp(0)))
        keys << item.key;
    QCOMPARE(keys, QStringList({QStringLiteral("title:container"), QStringLiteral("container"),
                                QStringLiteral("note:service"), QStringLiteral("quiet")}));
}

// Creates the application object; the signal awaiters need its event loop, which the QTRY checks
// run while they wait.
QTEST_MAIN(TestControlPanel)
#include "tst_controlpanel.moc"
