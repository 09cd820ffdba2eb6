// The home page's figures: counted from the records, the activity cache and, for chats whose
// cache entry is stale, their transcripts; and the snapshot paired phones are sent.

#include "AppStore/Dashboard/DashboardStatistics.h"
#include "AppStoreFixture.h"
#include "Await.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;
using Days = std::map<Timestamp, qint64>;

// Lets a test column hold DashboardStats: addColumn and QFETCH pass values through Qt's meta-type
// system.
Q_DECLARE_METATYPE(DashboardStats)

namespace {

// The zone in which a test works out the day it expects. It has to be the one the store groups
// messages by, or a message near midnight would be expected on the wrong day.
const QTimeZone kDashboardZone = QTimeZone::systemTimeZone();

// A bare record for the tests that need no store. Nothing lies at its transcript path; the path is
// there to be recognised in a plan, as "/t/b" for chat b. Left at the default, lastSeq is 5, so a
// cache entry for such a chat is current when it was counted up to 5.
Session chat(const QString &id, SessionStatus status, bool archived = false, quint64 lastSeq = 5,
             std::optional<TurnDisposition> disposition = std::nullopt)
{
    Session session(SessionID(id), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(1000));
    session.status = status;
    session.lastTurnDisposition = disposition;
    session.archived = archived;
    session.lastSeq = lastSeq;
    session.transcriptPath = QStringLiteral("/t/") + id;
    return session;
}

// The first argument is the lastSeq the figures were counted up to, the value that decides whether
// the entry is still current. The totals and the per-day maps are given separately and nothing
// here adds them up, so a caller has to keep them in step.
ActivityCacheEntry entry(quint64 lastSeq, qint64 messages, Days byDay, qint64 tokens = 0, Days tokensByDay = {})
{
    return {lastSeq, messages, std::move(byDay), tokens, std::move(tokensByDay)};
}

// Whole multiples of 86400 seconds, so 864000 and 950400. The tests using them compare them as map
// keys, so the zone plays no part.
const Timestamp kDay1(86400.0 * 10);
const Timestamp kDay2(86400.0 * 11);

} // namespace

// The first three tests call the static functions of DashboardStatistics on hand-made records. The
// rest load a real store through AppStoreFixture, whose database logs its calls and can fail or
// hold them by name. Records written through the fixture's sqlite go past that log, so a test can
// prepare the cache and still require that the load itself saved nothing.
class TestAppStoreDashboard final : public QObject
{
    Q_OBJECT

private slots:
    void countsOfTheRecords_data();
    void countsOfTheRecords();
    void onlyCurrentEntriesAreUsed();
    void snapshotForPhones();

    void nothingStored();
    void staleChatsAreReadAndCachedAgain();
    void anUpToDateCacheReadsNoTranscript();
    void failingReadsCountAsNothing();
    void aLoadOvertakenByANewerOneIsDropped();
};

// The expected figures are, in order: projects, chats, chats still open, messages, days with
// messages, tokens. The first and the last three are the same in each row because
// countsOfTheRecords passes the same project count and activity; the rows differ in the second and
// third.
void TestAppStoreDashboard::countsOfTheRecords_data()
{
    QTest::addColumn<QList<Session>>("chats");
    QTest::addColumn<DashboardStats>("expected");

    QTest::newRow("none") << QList<Session>{} << DashboardStats{3, 0, 0, 4, 1, 9};
    // Eight chats, one for each status listed, of which five count as open. This row fixes the sum
    // alone; the next one pins down awaitingInput.
    QTest::newRow("every status")
        << QList<Session>{chat("a", S::idle),           chat("b", S::provisioning), chat("c", S::running),
                          chat("d", S::awaitingApproval), chat("e", S::awaitingInput), chat("f", S::finished),
                          chat("g", S::interrupted),     chat("h", S::error)}
        << DashboardStats{3, 8, 5, 4, 1, 9};
    // The disposition matters for a chat awaiting input: completed closes it, awaitingInput leaves
    // it open. A running chat stays open whatever its last turn came to, so two of the three
    // count.
    QTest::newRow("a completed turn is over, an asking one is not")
        << QList<Session>{chat("a", S::awaitingInput, false, 5, TurnDisposition::completed),
                          chat("b", S::awaitingInput, false, 5, TurnDisposition::awaitingInput),
                          chat("c", S::running, false, 5, TurnDisposition::completed)}
        << DashboardStats{3, 3, 2, 4, 1, 9};
    // Both archived chats drop out of both figures, even the running one, which leaves the idle
    // chat: 1 chat, 1 open.
    QTest::newRow("archived chats are not counted")
        << QList<Session>{chat("a", S::running, true), chat("b", S::finished, true), chat("c", S::idle)}
        << DashboardStats{3, 1, 1, 4, 1, 9};
}

void TestAppStoreDashboard::countsOfTheRecords()
{
    QFETCH(QList<Session>, chats);
    QFETCH(DashboardStats, expected);
    DashboardStatistics::Activity activity;
    // Tokens fall on two days but messages on one, and the expected number of days is 1: days are
    // counted from the messages, not from the tokens.
    activity.add(4, {{kDay1, 4}}, 9, {{kDay1, 5}, {kDay2, 4}});
    QCOMPARE(DashboardStatistics::stats(3, chats, activity), expected);
}

// plan() splits the chats in two: those whose cache entry has the chat's own lastSeq are summed at
// once, the others are listed for reading. Here a (5 and 5) and d (2 and 2) are summed, b (6
// against 7) and c (no entry) are listed, and the entry of a chat that no longer exists is
// ignored.
void TestAppStoreDashboard::onlyCurrentEntriesAreUsed()
{
    const QList<Session> chats{chat("a", S::idle, false, 5), chat("b", S::idle, false, 7), chat("c", S::idle),
                               chat("d", S::finished, true, 2)};
    const QHash<SessionID, ActivityCacheEntry> cache{
        {SessionID("a"), entry(5, 2, {{kDay1, 2}}, 30, {{kDay1, 30}})},
        {SessionID("b"), entry(6, 9, {{kDay2, 9}})}, // older than the chat
        {SessionID("d"), entry(2, 1, {{kDay1, 1}}, 5, {{kDay2, 5}})},
        {SessionID("gone"), entry(1, 50, {{kDay2, 50}})},
    };
    const DashboardStatistics::Plan plan = DashboardStatistics::plan(chats, cache);
    // 2 from a and 1 from d. An archived chat is left out of the chat count, but its messages and
    // tokens still belong to the totals.
    QCOMPARE(plan.cached.messages, 3);
    QCOMPARE(plan.cached.tokens, 35);
    // Two messages of one day in two chats: one day.
    QCOMPARE(plan.cached.messagesByDay, (Days{{kDay1, 3}}));
    // Token days are merged apart from message days: day 2 appears here through d, although no
    // counted message falls on it.
    QCOMPARE(plan.cached.tokensByDay, (Days{{kDay1, 30}, {kDay2, 5}}));
    // The chats to read come in the order of the records, each with its transcript path.
    QCOMPARE(plan.rescan, (QList<std::pair<SessionID, QString>>{{SessionID("b"), "/t/b"}, {SessionID("c"), "/t/c"}}));
    QCOMPARE(plan.lastSeqs.value(SessionID("b")), quint64(7));
    // One for each chat, the cached ones and the archived one included; the entry of the missing
    // chat adds none.
    QCOMPARE(plan.lastSeqs.size(), 4);
}

// The snapshot takes the live projects and a lookup of all projects as separate arguments. "Old"
// is in the lookup alone, so it can name a to-do without being sent as a project.
void TestAppStoreDashboard::snapshotForPhones()
{
    const auto project = [](const char *id, const char *name) {
        return Project(ProjectID(QString::fromLatin1(id)), QString::fromLatin1(name), QStringLiteral("/nowhere/") + id,
                       GitRef("trunk"), std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt,
                       SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100), std::nullopt);
    };
    const Project app = project("P", "App");
    const Project old = project("Q", "Old");
    const auto row = [](const char *id, const Project &owner, SessionStatus status, bool archived = false) {
        Session session(SessionID(QString::fromLatin1(id)), owner.id(), BackendID::claudeCode, Timestamp(1000));
        session.status = status;
        session.archived = archived;
        return SessionSummary(session, 0, std::nullopt);
    };
    // App has a, b and c left once archived d is dropped, hence 3 chats, of which b and c are
    // active, hence 2. Chat e belongs to Old and so counts for no project that is sent.
    const QList<SessionSummary> chats{row("a", app, S::idle), row("b", app, S::running),
                                      row("c", app, S::awaitingInput), row("d", app, S::running, true),
                                      row("e", old, S::running)};
    Todo withProject;
    withProject.id = TodoID(QStringLiteral("T1"));
    withProject.text = QStringLiteral("clean up");
    withProject.projectID = old.id();
    withProject.status = TodoStatus::dispatched;
    withProject.dispatchedSessionID = SessionID(QStringLiteral("e"));
    withProject.updatedAt = Timestamp(500);
    Todo unknownProject = withProject;
    unknownProject.id = TodoID(QStringLiteral("T2"));
    unknownProject.projectID = ProjectID(QStringLiteral("gone"));
    Todo noProject;
    noProject.id = TodoID(QStringLiteral("T3"));
    noProject.summary = QStringLiteral("gist");

    // Handed on as they are: the counts sent must equal these numbers and are not worked out again
    // from the chats passed beside them.
    const DashboardStats stats{2, 4, 3, 6, 2, 70};
    const DashboardSnapshot sent = DashboardStatistics::snapshot(
        stats, {{kDay2, 4}, {kDay1, 2}}, {{kDay2, 50}, {Timestamp(86400.0 * 12), 20}}, {app}, chats,
        {withProject, unknownProject, noProject}, {{app.id(), app}, {old.id(), old}});

    QCOMPARE(sent.counts, (DashboardCounts{2, 4, 3, 6, 2, 70}));
    // The days of either map, in order; a day of tokens alone has no messages.
    QCOMPARE(sent.activity,
             (QList<ActivityDay>{{kDay1, 2, 0}, {kDay2, 4, 50}, {Timestamp(86400.0 * 12), 0, 20}}));
    // Only the archived project's chats are left out; an idle chat is not active on the wire.
    QCOMPARE(sent.projects, (QList<WireProject>{{app.id(), "App", "trunk", 3, 2, false}}));
    QCOMPARE(sent.todos.size(), 3);
    // The name comes from the lookup, so the to-do can show "Old" even though that project is not
    // in the list sent.
    QCOMPARE(sent.todos[0],
             (WireTodo{withProject.id, "clean up", std::nullopt, old.id(), QStringLiteral("Old"),
                       TodoStatus::dispatched, SessionID(QStringLiteral("e")), Timestamp(500)}));
    // A project ID missing from the lookup costs the to-do its project name, not its place in the
    // list.
    QCOMPARE(sent.todos[1].projectName, std::nullopt);
    QCOMPARE(sent.todos[2].projectID, std::nullopt);
    QCOMPARE(sent.todos[2].summary, std::optional<QString>("gist"));
}

// With no records the loaded figures equal those the store starts with, so no change is signalled
// and no cache entry is written.
void TestAppStoreDashboard::nothingStored()
{
    AppStoreFixture f;
    QSignalSpy published(f.store.get(), &AppStore::dashboardChanged);
    await(f.store->loadDashboard());
    QCOMPARE(f.store->dashboard(), DashboardStats::empty());
    QVERIFY(f.store->activityByDay().empty());
    QVERIFY(f.store->tokensByDay().empty());
    QCOMPARE(published.count(), 0);
    QVERIFY(f.database->log.filter(QStringLiteral("saveActivityCache")).isEmpty());
    QCOMPARE(f.store->dashboardSnapshot(), DashboardSnapshot{});
}

// Neither chat has a cache entry, so both transcripts are read. User texts are the messages,
// replies are not: A has 2 and 40 + 0 tokens, B has 1 and 2 tokens, together 3 and 42 on a single
// day. B is archived, so it adds to these sums but not to the chat count of 1.
void TestAppStoreDashboard::staleChatsAreReadAndCachedAgain()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeProject(QStringLiteral("Shelved"), Timestamp(50));
    f.makeChat(project, QStringLiteral("A"), S::running,
               {F::userText(QStringLiteral("one")), F::usage(40), F::reply(QStringLiteral("ok")),
                F::userText(QStringLiteral("two")), F::usage(0)});
    f.makeChat(project, QStringLiteral("B"), S::finished, {F::userText(QStringLiteral("three")), F::usage(2)},
               [](Session &s) { s.archived = true; });
    const Timestamp day = AppStore::dayStart(Timestamp(1010), kDashboardZone);

    QList<DashboardStats> published;
    // Records the figures at each signal, because the final state alone would not show that the
    // cached figures were published before the transcripts had been read.
    connect(f.store.get(), &AppStore::dashboardChanged, f.store.get(),
            [&] { published.append(f.store->dashboard()); });
    await(f.store->loadDashboard());
    // First what the cache knows (nothing), then with the transcripts read.
    QCOMPARE(published, (QList<DashboardStats>{{2, 1, 1, 0, 0, 0}, {2, 1, 1, 3, 1, 42}}));
    QCOMPARE(f.store->activityByDay(), (Days{{day, 3}}));
    QCOMPARE(f.store->tokensByDay(), (Days{{day, 42}}));
    // Each entry is saved with the seq it was counted up to, 5 and 2, the number of records in
    // each transcript. The next load compares that with the chat's lastSeq.
    QCOMPARE(f.database->log.filter(QStringLiteral("saveActivityCache")),
             (QStringList{"saveActivityCache A seq=5 messages=2 tokens=40",
                          "saveActivityCache B seq=2 messages=1 tokens=2"}));
    QCOMPARE(f.store->dashboardSnapshot().counts, (DashboardCounts{2, 1, 1, 3, 1, 42}));
}

// The entry's seq of 1 matches the single record in the transcript, so it is current.
void TestAppStoreDashboard::anUpToDateCacheReadsNoTranscript()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("A"), S::idle, {F::userText(QStringLiteral("one"))});
    // Figures the transcript does not hold: only the cache can have given them.
    await(f.sqlite->saveActivityCache(SessionID("A"), entry(1, 7, {{kDay1, 7}}, 11, {{kDay2, 11}})));

    QSignalSpy published(f.store.get(), &AppStore::dashboardChanged);
    await(f.store->loadDashboard());
    // With nothing to read again there is no second round of figures, hence one signal.
    QCOMPARE(published.count(), 1);
    QCOMPARE(f.store->dashboard(), (DashboardStats{1, 1, 1, 7, 1, 11}));
    QVERIFY(f.database->log.filter(QStringLiteral("saveActivityCache")).isEmpty());
}

// Each failing read takes away its own part and no more. Without the cache, the transcript gives 1
// message instead of the cached 7; without projects, their count is 0 and the chats are still
// counted.
void TestAppStoreDashboard::failingReadsCountAsNothing()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("A"), S::idle, {F::userText(QStringLiteral("one"))});
    await(f.sqlite->saveActivityCache(SessionID("A"), entry(1, 7, {{kDay1, 7}})));
    f.database->failing = {QStringLiteral("loadActivityCache"), QStringLiteral("loadProjects")};

    await(f.store->loadDashboard());
    // No cache: the chat is read again; no projects could be read.
    QCOMPARE(f.store->dashboard(), (DashboardStats{0, 1, 1, 1, 1, 0}));
    QCOMPARE(f.database->log.filter(QStringLiteral("saveActivityCache")),
             QStringList{"saveActivityCache A seq=1 messages=1 tokens=0"});

    // Replaces the earlier set, so the projects can be read again and count 1. Without the chat
    // records there is nothing to match activity to, so everything else is 0.
    f.database->failing = {QStringLiteral("loadAllSessions")};
    await(f.store->loadDashboard());
    QCOMPARE(f.store->dashboard(), (DashboardStats{1, 0, 0, 0, 0, 0}));
}

// Two loads overlap, and the older one, which knows a single chat, must not publish its figures
// whichever of the two ends last.
void TestAppStoreDashboard::aLoadOvertakenByANewerOneIsDropped()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("A"), S::idle, {F::userText(QStringLiteral("one"))});
    QList<DashboardStats> published;
    connect(f.store.get(), &AppStore::dashboardChanged, f.store.get(),
            [&] { published.append(f.store->dashboard()); });

    // The first load has read one chat when a second chat arrives and a second load starts.
    f.database->hold(QStringLiteral("loadActivityCache"));
    auto first = f.store->loadDashboard();
    // Waits until the first load is parked at the cache read. Adding the second chat any earlier
    // could let the first load see it too, and the test would prove nothing.
    QTRY_COMPARE(f.database->waiting(QStringLiteral("loadActivityCache")), 1);
    f.makeChat(project, QStringLiteral("B"), S::running,
               {F::userText(QStringLiteral("two")), F::userText(QStringLiteral("three"))});
    auto second = f.store->loadDashboard();
    QTRY_COMPARE(f.database->waiting(QStringLiteral("loadActivityCache")), 2);
    f.database->release(QStringLiteral("loadActivityCache"));
    await(std::move(second));
    // The dropped load must still run to its end before the fixture goes out of scope.
    await(std::move(first));

    // Only the newer figures were ever shown.
    QVERIFY(!published.isEmpty());
    for (const DashboardStats &stats : std::as_const(published))
        QCOMPARE(stats.chats, 2);
    // Chats A and B, both open, with 1 + 2 messages on one day.
    QCOMPARE(f.store->dashboard(), (DashboardStats{1, 2, 2, 3, 1, 0}));
}

QTEST_GUILESS_MAIN(TestAppStoreDashboard)
#include "tst_appstoredashboard.moc"
