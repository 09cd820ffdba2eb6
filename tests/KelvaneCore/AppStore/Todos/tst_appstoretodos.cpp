// The store's to-do list over the real metadata store in memory: capture, edit, move, status,
// delete and dispatch with their saves and failures; the groups and their digests; the item
// summaries; and the triage passes, answered out of order by a provider the test drives.

#include "AppStoreRepo.h"
#include "Async/AsyncLatch.h"
#include "Intelligence/RandomName.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using F = AppStoreFixture;

namespace {

// Digests, item summaries and triage passes each wait in a list of their own until the test
// answers them, in any order. A kind whose gate is off answers at once the model-free way.
class ScriptedTodoIntelligence final : public IntelligenceProviding
{
public:
    // One request for a group digest. A copy goes into the list while the coroutine waits on its
    // own, so copies of a latch must share one state: setting the answer through the list wakes
    // the waiter.
    struct Digest
    {
        QStringList texts;
        QString group;
        AsyncLatch<QString> answer;
    };
    struct Summary
    {
        QString text;
        AsyncLatch<QString> answer;
    };
    // One triage request with the inputs in the order the store sent them, which the tests compare
    // with creation order.
    struct Pass
    {
        QList<TriageInput> inputs;
        QString group;
        AsyncLatch<QList<TriageItem>> answer;
    };

    using IntelligenceProviding::sessionName;
    QCoro::Task<QString> summarize(Session, QList<AgentEvent>) override { co_return QString(); }
    QCoro::Task<std::optional<QString>> sessionName(QString) override { co_return std::nullopt; }

    QCoro::Task<QString> summarizeTodos(QStringList texts, QString group) override
    {
        // The gates are read when a request arrives. Turning one off later does not release
        // requests already waiting; those still need their answer set.
        if (!gateDigests) {
            // Counts ungated digests alone. Gated ones are counted by the size of the digests
            // list.
            ++answeredDigests;
            co_return QStringLiteral("digest of ") + texts.join(QStringLiteral(", "));
        }
        Digest asked{texts, group, {}};
        // The request is recorded before the wait, so the test can find it and answer it while the
        // coroutine is suspended.
        digests.append(asked);
        auto waiting = asked.answer.wait();
        co_return co_await waiting;
    }
    QCoro::Task<QString> summarizeTodo(QString text) override
    {
        // Ungated summaries are not recorded. Answering with the text itself gives the store a
        // summary equal to the idea, which it keeps as an empty one.
        if (!gateSummaries)
            co_return summaryAnswer ? *summaryAnswer : text;
        Summary asked{text, {}};
        summaries.append(asked);
        auto waiting = asked.answer.wait();
        co_return co_await waiting;
    }
    QCoro::Task<QList<TriageItem>> triageTodos(QList<TriageInput> todos, QString group) override
    {
        // Passes are recorded whether or not the gate is on, so tests can count them in both
        // modes. They clear the list first when a load may have added some.
        Pass asked{todos, group, {}};
        passes.append(asked);
        if (!gateTriage) {
            QList<TriageItem> items = HeuristicTriage::triage(todos);
            // The recorded copy gets the answer too, though nobody waits on it here.
            asked.answer.set(items);
            co_return items;
        }
        auto waiting = asked.answer.wait();
        co_return co_await waiting;
    }

    // Groups are triaged in passes of their own, and this picks out one group's passes without
    // relying on the order in which the groups were started.
    [[nodiscard]] QList<Pass> passesOf(const QString &group) const
    {
        QList<Pass> result;
        for (const Pass &p : passes) {
            if (p.group == group)
                result.append(p);
        }
        return result;
    }

    // With a gate on, requests stay open until the test answers them, so it can edit, delete or
    // reload in between.
    bool gateDigests = false;
    bool gateSummaries = false;
    bool gateTriage = false;
    std::optional<QString> summaryAnswer; // ungated summaries: this, else the text itself
    int answeredDigests = 0;
    QList<Digest> digests;
    QList<Summary> summaries;
    QList<Pass> passes;
};

// Builds a record with no summary and no triage values, so a load finds both missing. Tests that
// want a quiet load fill in the level, the summary or both.
Todo stored(const QString &id, Timestamp created, std::optional<ProjectID> project = std::nullopt,
            TodoStatus status = TodoStatus::open)
{
    Todo made;
    made.id = TodoID(id);
    made.text = QStringLiteral("idea ") + id;
    made.projectID = std::move(project);
    made.status = status;
    made.createdAt = created;
    // Fixed at 50, so a stamp made by the store, such as 900 from the test clock, can be told from
    // an untouched record.
    made.updatedAt = Timestamp(50);
    return made;
}

// Reduces a list to its ids so that a failed comparison shows the order at a glance.
QStringList ids(const QList<Todo> &todos)
{
    QStringList result;
    for (const Todo &t : todos)
        result.append(t.id.rawValue());
    return result;
}

QStringList ids(const QList<TriageInput> &inputs)
{
    QStringList result;
    for (const TriageInput &t : inputs)
        result.append(t.id.rawValue());
    return result;
}

TriageItem item(const QString &id, TriageLevel level, qint64 rank, std::optional<QString> reason = std::nullopt)
{
    return TriageItem{TodoID(id), level, rank, std::move(reason)};
}

// A store with the scripted provider and to-dos saved before the load.
struct TodoStore
{
    // The records go through the database and not the store, so nothing is asked of the provider
    // until loadTodos(). Pass load as false when gates must be set or projects loaded before that.
    explicit TodoStore(const QList<Todo> &todos = {}, bool load = true)
    {
        // The provider must be in place before the load, since loading is what asks for summaries,
        // digests and triage.
        f.store->setIntelligence(ai);
        for (const Todo &t : todos)
            await(f.sqlite->saveTodo(t));
        if (load) {
            await(f.store->loadTodos());
            settleSaves();
        }
    }

    // Waits until the saves the store started in the background (triage results go one after
    // another) have all been made.
    void settleSaves()
    {
        qsizetype before = -1;
        while (before != f.database->todoLog.size()) {
            before = f.database->todoLog.size();
            (void)await(f.sqlite->loadTodos());
        }
    }

    // For ids that must exist: value() throws on an unknown one. Tests that expect a to-do to be
    // gone ask the store directly.
    [[nodiscard]] Todo get(const QString &id) const { return f.store->todo(TodoID(id)).value(); }
    // Lets the queued resumptions of answered requests run.
    static void settle() { QTest::qWait(0), QCoreApplication::processEvents(); }

    AppStoreFixture f;
    std::shared_ptr<ScriptedTodoIntelligence> ai = std::make_shared<ScriptedTodoIntelligence>();
};

} // namespace

// Each case builds its own store, database and provider, so the cases can run alone or in any
// order.
class TestAppStoreTodos final : public QObject
{
    Q_OBJECT

private slots:
    void loadSortsByCreationAndEmptiesOnFailure();
    void loadAsksOnlyForWhatIsMissing();
    void addTrimsSavesSummarisesAndTriages();
    void addOfABlankTextDoesNothing_data();
    void addOfABlankTextDoesNothing();
    void aFailedAddLeavesTheListAlone();
    void update_data();
    void update();
    void moveSavesOnlyARealMove();
    void aFailedSaveKeepsTheListAndShowsTheBanner();
    void status_data();
    void status();
    void deleting_data();
    void deleting();
    void groupsFollowTheProjects();
    void digestsAreAskedForOncePerContent();
    void aLateDigestOfOldContentIsDropped();
    void itemSummaries_data();
    void itemSummaries();
    void aSummaryOfAnEditedTextIsDropped();
    void theTriageSortOrdersByRank();
    void triageItemOfAnUnrankedTodo();
    void aSupersededPassIsDroppedButStillEnds();
    void aPassSkipsDeletedTodosAndReachesClosedOnes();
    void aPassTakesTheFirstItemOfAnId();
    void eachGroupIsTriagedOnItsOwn();
    void resultsAreSavedOneAfterAnother();
    void aLaterSaveWritesTheRecordAsItIsThen();
    void noOpenTodosStartNoPass();
    void dispatch_data();
    void dispatch();
    void aFailedDispatchKeepsTheIdea();
    void aChangeDuringTheDispatchIsKept_data();
    void aChangeDuringTheDispatchIsKept();
    void presentingTheQuickSheet();
};

void TestAppStoreTodos::loadSortsByCreationAndEmptiesOnFailure()
{
    // The database gives the newest-updated first: D, C, then the others.
    Todo c = stored(QStringLiteral("C"), Timestamp(200));
    c.updatedAt = Timestamp(60);
    Todo d = stored(QStringLiteral("D"), Timestamp(200));
    d.updatedAt = Timestamp(70);
    // Saved in the order B, A, C, D with update stamps 50, 50, 60 and 70. Neither order matches
    // the expected one, so the store has to sort by itself.
    TodoStore t({stored(QStringLiteral("B"), Timestamp(300)), stored(QStringLiteral("A"), Timestamp(100)), c, d});
    // By creation; the two of equal creation keep the database's order.
    QCOMPARE(ids(t.f.store->todos()), (QStringList{"A", "D", "C", "B"}));
    QCOMPARE(ids(t.f.store->openTodos()), (QStringList{"A", "D", "C", "B"}));

    // A load that fails empties a list that held four to-dos, with one change signal and no
    // banner.
    t.f.database->failing.insert(QStringLiteral("loadTodos"));
    QSignalSpy changed(t.f.store.get(), &AppStore::todosChanged);
    await(t.f.store->loadTodos());
    QVERIFY(t.f.store->todos().isEmpty());
    QCOMPARE(changed.size(), 1);
    QVERIFY(!t.f.store->lastError());
    QVERIFY(t.f.store->todoGroups().isEmpty());
}

void TestAppStoreTodos::loadAsksOnlyForWhatIsMissing()
{
    Todo summarised = stored(QStringLiteral("S"), Timestamp(100));
    // A summary that is present but empty counts as an answer: it means the idea is its own
    // summary. Only a missing one leads to a request.
    summarised.summary = QString(); // its own summary: never asked again
    summarised.triageLevel = TriageLevel::high;
    Todo missing = stored(QStringLiteral("M"), Timestamp(200));
    missing.triageLevel = TriageLevel::low;
    Todo closed = stored(QStringLiteral("D"), Timestamp(300), std::nullopt, TodoStatus::done);
    // Not loaded yet, because the summary gate has to be on before the load for the request to be
    // recorded.
    TodoStore t({summarised, missing, closed}, false);
    t.ai->gateSummaries = true;
    await(t.f.store->loadTodos());
    // M is the only open one without a summary. The closed D has none either, but it is not asked
    // for.
    QCOMPARE(t.ai->summaries.size(), 1);
    QCOMPARE(t.ai->summaries.constFirst().text, QStringLiteral("idea M"));
    // Every open one has a level: no pass.
    QVERIFY(t.ai->passes.isEmpty());
    QVERIFY(!t.f.store->triaging());

    // One open to-do without a level triages every group once.
    Todo fresh = stored(QStringLiteral("F"), Timestamp(400));
    // With its own summary given, F lacks nothing but a level, so what follows is due to that
    // alone.
    fresh.summary = QStringLiteral("fresh");
    await(t.f.sqlite->saveTodo(fresh));
    t.ai->summaries.clear();
    await(t.f.store->loadTodos());
    QCOMPARE(t.ai->passes.size(), 1);
    // The pass takes the whole group, including S and M which already have levels, since ranks
    // make sense only among all of its open ideas. The closed D stays out.
    QCOMPARE(ids(t.ai->passes.constFirst().inputs), (QStringList{"S", "M", "F"}));
}

void TestAppStoreTodos::addTrimsSavesSummarisesAndTriages()
{
    TodoStore t;
    // The clock is set before the add, so both stamps can be compared with an exact value.
    t.f.clock = 700000000;
    t.ai->summaryAnswer = QStringLiteral("  Crash fix \n");
    // Blank space is cut at both ends only. The line break and the indentation inside the text
    // stay as typed.
    const std::optional<Todo> added =
        await(t.f.store->addTodo(QStringLiteral(" \n Fix the crash on launch\n  keep logs \n"), std::nullopt));
    QVERIFY(added);
    QCOMPARE(added->text, QStringLiteral("Fix the crash on launch\n  keep logs"));
    QCOMPARE(added->status, TodoStatus::open);
    QCOMPARE(added->createdAt, Timestamp(700000000));
    QCOMPARE(added->updatedAt, Timestamp(700000000));
    // The returned value is the record as first saved. The summary and the triage values come
    // later and show up in the store's own copy, which is read again below.
    QVERIFY(!added->summary && !added->triageLevel && !added->dispatchedSessionID);
    // QUuid::fromString() gives a null id for text that is not a UUID, so this checks the form of
    // the id.
    QVERIFY(!QUuid::fromString(added->id.rawValue()).isNull());
    // Saved, summarised and triaged.
    QCOMPARE(t.f.database->todoLog.value(0), QStringLiteral("saveTodo ") + added->id.rawValue());
    const Todo now = t.f.store->todo(added->id).value();
    QCOMPARE(now.summary, std::optional(QStringLiteral("Crash fix")));
    // The triage gate is off, so the level comes from HeuristicTriage. As the only idea in its
    // group, it gets rank 0.
    QCOMPARE(now.triageLevel, std::optional(TriageLevel::critical));
    QCOMPARE(now.triageRank, std::optional<qint64>(0));
    // The summary and the triage result are written by later saves in the background, so the
    // database is polled until its record equals the store's in full.
    QVERIFY(F::waitFor([&] { return await(t.f.sqlite->loadTodos()).value(0) == now; }));
    QCOMPARE(t.f.store->todoGroups().size(), 1);
    QCOMPARE(t.f.store->todoGroups().constFirst().projectName(), QStringLiteral("Unassigned"));
}

void TestAppStoreTodos::addOfABlankTextDoesNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    // Mixes spaces, a tab and both kinds of line ending, so trimming must cover them all before
    // the text is judged empty.
    QTest::newRow("spaces and line breaks") << QStringLiteral("  \n\t \r\n ");
}

void TestAppStoreTodos::addOfABlankTextDoesNothing()
{
    QFETCH(QString, text);
    TodoStore t;
    // A refused text gives nullopt and stops before the database: no save is logged, no banner is
    // shown and no pass is started.
    QVERIFY(!await(t.f.store->addTodo(text, std::nullopt)));
    QVERIFY(t.f.database->todoLog.isEmpty());
    QVERIFY(t.f.store->todos().isEmpty());
    QVERIFY(!t.f.store->lastError());
    QVERIFY(t.ai->passes.isEmpty());
}

void TestAppStoreTodos::aFailedAddLeavesTheListAlone()
{
    TodoStore t;
    t.f.database->failing.insert(QStringLiteral("saveTodo"));
    QVERIFY(!await(t.f.store->addTodo(QStringLiteral("an idea"), std::nullopt)));
    // The banner is made of the name of the action and the database's own message.
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Add to-do failed: saveTodo failed"));
    QVERIFY(t.f.store->todos().isEmpty());
    // The save comes before any follow-up, so an idea that was never stored costs no request to
    // the provider.
    QVERIFY(t.ai->passes.isEmpty());
    QVERIFY(t.ai->summaries.isEmpty());
}

using ProjectArgument = std::optional<std::optional<ProjectID>>;

void TestAppStoreTodos::update_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    // The outer optional says whether a project was given, the inner one which. ProjectArgument()
    // leaves the project as it is, while a present but empty inner value takes the idea out of its
    // project.
    QTest::addColumn<ProjectArgument>("project");
    // Also decides the stamp: a saved row moves updatedAt from 50 to 900, and a row that is not
    // saved leaves it at 50.
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<std::optional<ProjectID>>("expectedProject");
    QTest::addColumn<bool>("resummarised"); // the summary was cleared and asked for again
    QTest::addColumn<bool>("retriaged");

    const ProjectID p(QStringLiteral("P-app"));
    const ProjectID q(QStringLiteral("P-web"));
    QTest::newRow("new text") << std::optional(QStringLiteral(" better idea \n")) << ProjectArgument() << true
                              << QStringLiteral("better idea") << std::optional(p) << true << true;
    // The new text is trimmed before it is compared with the old one, so "  idea A " is no change.
    // It is still saved and stamped, but the summary and the triage stay.
    QTest::newRow("same text after trimming") << std::optional(QStringLiteral("  idea A ")) << ProjectArgument()
                                              << true << QStringLiteral("idea A") << std::optional(p) << false << false;
    QTest::newRow("blank text abandons the project change too")
        << std::optional(QStringLiteral(" \n ")) << ProjectArgument(std::optional(q)) << false << QStringLiteral("idea A")
        << std::optional(p) << false << false;
    QTest::newRow("project only") << std::optional<QString>() << ProjectArgument(std::optional(q)) << true
                                  << QStringLiteral("idea A") << std::optional(q) << false << false;
    QTest::newRow("present but empty project unassigns")
        << std::optional<QString>() << ProjectArgument(std::optional<ProjectID>()) << true << QStringLiteral("idea A")
        << std::optional<ProjectID>() << false << false;
    QTest::newRow("nothing given still stamps") << std::optional<QString>() << ProjectArgument() << true
                                                << QStringLiteral("idea A") << std::optional(p) << false << false;
}

void TestAppStoreTodos::update()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(ProjectArgument, project);
    QFETCH(bool, saved);
    QFETCH(QString, expectedText);
    QFETCH(std::optional<ProjectID>, expectedProject);
    QFETCH(bool, resummarised);
    QFETCH(bool, retriaged);

    Todo a = stored(QStringLiteral("A"), Timestamp(100), ProjectID(QStringLiteral("P-app")));
    // With a summary, a level and a rank in place, the load has nothing to ask for about A, and
    // whatever the edit clears can be seen.
    a.summary = QStringLiteral("the A");
    a.triageLevel = TriageLevel::high;
    a.triageRank = 0;
    TodoStore t({a});
    t.f.makeProject(QStringLiteral("app"));
    t.f.makeProject(QStringLiteral("web"));
    await(t.f.store->loadProjects());
    // The load's own saves must be finished before the log is cleared, or a late one would be
    // counted as the edit's.
    t.settleSaves();
    t.f.database->todoLog.clear();
    t.ai->passes.clear();
    // With both gates on, the requests stay unanswered. The cleared summary can then be seen as
    // missing, and the log holds the edit's own save alone.
    t.ai->gateSummaries = true;
    t.ai->gateTriage = true; // its results would be saved too
    t.f.clock = 900;

    await(t.f.store->updateTodo(TodoID(QStringLiteral("A")), text, project));
    const Todo now = t.get(QStringLiteral("A"));
    // The whole log is compared, so a second save of the same edit would fail the test.
    QCOMPARE(t.f.database->todoLog, saved ? QStringList{"saveTodo A"} : QStringList());
    QCOMPARE(now.text, expectedText);
    QCOMPARE(now.projectID, expectedProject);
    QCOMPARE(now.updatedAt, saved ? Timestamp(900) : Timestamp(50));
    // An edit of the text clears the summary at once and does not wait for the new one, so a
    // summary of the old text is never shown beside the new text.
    QCOMPARE(now.summary, resummarised ? std::nullopt : std::optional(QStringLiteral("the A")));
    QCOMPARE(t.ai->summaries.size(), resummarised ? 1 : 0);
    QCOMPARE(t.ai->passes.size(), retriaged ? 1 : 0);
    // Triage values survive an edit that starts no pass.
    if (!retriaged)
        QCOMPARE(now.triageLevel, std::optional(TriageLevel::high));

    // An unknown id changes nothing.
    t.settleSaves();
    t.f.database->todoLog.clear();
    await(t.f.store->updateTodo(TodoID(QStringLiteral("nope")), QStringLiteral("x"), ProjectArgument()));
    QVERIFY(t.f.database->todoLog.isEmpty());
}

void TestAppStoreTodos::moveSavesOnlyARealMove()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(100)),
                 stored(QStringLiteral("B"), Timestamp(200), ProjectID(QStringLiteral("P-app")))});
    t.settleSaves();
    t.f.database->todoLog.clear();
    t.ai->passes.clear();
    t.f.clock = 900;
    // Three calls that move nothing: A is already unassigned, B is already in P-app, and the third
    // id is unknown. None may save or stamp.
    await(t.f.store->moveTodo(TodoID(QStringLiteral("A")), std::nullopt));
    await(t.f.store->moveTodo(TodoID(QStringLiteral("B")), ProjectID(QStringLiteral("P-app"))));
    await(t.f.store->moveTodo(TodoID(QStringLiteral("nope")), ProjectID(QStringLiteral("P-app"))));
    QVERIFY(t.f.database->todoLog.isEmpty());

    await(t.f.store->moveTodo(TodoID(QStringLiteral("A")), ProjectID(QStringLiteral("P-app"))));
    await(t.f.store->moveTodo(TodoID(QStringLiteral("B")), std::nullopt));
    // One save for each real move. No project is loaded in this test, so a move does not depend on
    // the store knowing the project.
    QCOMPARE(t.f.database->todoLog, (QStringList{"saveTodo A", "saveTodo B"}));
    QCOMPARE(t.get(QStringLiteral("A")).projectID, std::optional(ProjectID(QStringLiteral("P-app"))));
    QCOMPARE(t.get(QStringLiteral("A")).updatedAt, Timestamp(900));
    QCOMPARE(t.get(QStringLiteral("B")).projectID, std::nullopt);
    // Moving starts no pass and asks for no summary.
    QVERIFY(t.ai->passes.isEmpty());
}

void TestAppStoreTodos::aFailedSaveKeepsTheListAndShowsTheBanner()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(100))});
    // The snapshot holds the whole record, so the comparison also catches a project or a stamp
    // that changed despite the refused save.
    const QList<Todo> before = t.f.store->todos();
    t.f.database->failing.insert(QStringLiteral("saveTodo"));
    t.ai->passes.clear();
    await(t.f.store->moveTodo(TodoID(QStringLiteral("A")), ProjectID(QStringLiteral("P-x"))));
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Save to-do failed: saveTodo failed"));
    QCOMPARE(t.f.store->todos(), before);
    // The next failure gives the same text, so the banner is cleared first. Otherwise the old one
    // would satisfy the check.
    t.f.store->setLastError(std::nullopt);
    // The follow-up steps still run: a status change from open re-triages.
    await(t.f.store->setTodoStatus(TodoID(QStringLiteral("A")), TodoStatus::done));
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Save to-do failed: saveTodo failed"));
    QCOMPARE(t.f.store->todos(), before);
    // The refused change leaves A open in the list, so the pass has an idea to work on.
    QCOMPARE(t.ai->passes.size(), 1);
}

void TestAppStoreTodos::status_data()
{
    QTest::addColumn<TodoStatus>("from");
    QTest::addColumn<TodoStatus>("to");
    // A pass is due when either the old or the new status is open, even if both are. A change
    // between two closed states leaves the set of open ideas as it was.
    QTest::addColumn<bool>("retriaged");
    QTest::newRow("open to done") << TodoStatus::open << TodoStatus::done << true;
    QTest::newRow("done to open") << TodoStatus::done << TodoStatus::open << true;
    QTest::newRow("open to open") << TodoStatus::open << TodoStatus::open << true;
    QTest::newRow("done to done") << TodoStatus::done << TodoStatus::done << false;
    QTest::newRow("dispatched to done") << TodoStatus::dispatched << TodoStatus::done << false;
}

void TestAppStoreTodos::status()
{
    QFETCH(TodoStatus, from);
    QFETCH(TodoStatus, to);
    QFETCH(bool, retriaged);
    // A second open one keeps a pass possible after A is closed.
    Todo other = stored(QStringLiteral("O"), Timestamp(50));
    // O and A both have levels, so the load starts no pass of its own.
    other.triageLevel = TriageLevel::low;
    Todo a = stored(QStringLiteral("A"), Timestamp(100), std::nullopt, from);
    a.triageLevel = TriageLevel::medium;
    TodoStore t({other, a});
    t.settleSaves();
    t.f.database->todoLog.clear();
    t.ai->passes.clear();
    t.f.clock = 900;
    await(t.f.store->setTodoStatus(TodoID(QStringLiteral("A")), to));
    // Only the first entry is checked, because the results of an ungated pass are saved after it
    // and add entries of their own.
    QCOMPARE(t.f.database->todoLog.value(0), QStringLiteral("saveTodo A"));
    QCOMPARE(t.get(QStringLiteral("A")).status, to);
    QCOMPARE(t.get(QStringLiteral("A")).updatedAt, Timestamp(900));
    QCOMPARE(t.ai->passes.size(), retriaged ? 1 : 0);
    // Triage values stay on a closed to-do.
    QCOMPARE(t.get(QStringLiteral("A")).triageLevel.has_value(), true);
}

void TestAppStoreTodos::deleting_data()
{
    QTest::addColumn<TodoStatus>("status");
    QTest::addColumn<bool>("failing");
    // Follows from the status before the deletion: removing an open idea changes what there is to
    // rank, removing a closed one does not. A refusal by the database makes no difference.
    QTest::addColumn<bool>("retriaged");
    QTest::newRow("open") << TodoStatus::open << false << true;
    QTest::newRow("done") << TodoStatus::done << false << false;
    QTest::newRow("dispatched") << TodoStatus::dispatched << false << false;
    QTest::newRow("open, refused by the database") << TodoStatus::open << true << true;
}

void TestAppStoreTodos::deleting()
{
    QFETCH(TodoStatus, status);
    QFETCH(bool, failing);
    QFETCH(bool, retriaged);
    Todo keep = stored(QStringLiteral("K"), Timestamp(50));
    keep.triageLevel = TriageLevel::low;
    TodoStore t({keep, stored(QStringLiteral("A"), Timestamp(100), std::nullopt, status)});
    // An open A has no level, so the load itself may have run a pass. It is dropped here and what
    // remains to be counted belongs to the deletion.
    t.ai->passes.clear();
    if (failing)
        t.f.database->failing.insert(QStringLiteral("deleteTodo"));
    await(t.f.store->deleteTodo(TodoID(QStringLiteral("A"))));
    // A leaves the list even when the database refuses, and no banner tells of it. The last check
    // shows that the record is then still stored.
    QCOMPARE(ids(t.f.store->todos()), QStringList{"K"});
    QVERIFY(!t.f.store->lastError());
    QCOMPARE(t.ai->passes.size(), retriaged ? 1 : 0);
    QCOMPARE(ids(await(t.f.sqlite->loadTodos())).contains(QStringLiteral("A")), failing);
}

void TestAppStoreTodos::groupsFollowTheProjects()
{
    TodoStore t({stored(QStringLiteral("U"), Timestamp(10)),
                 stored(QStringLiteral("Z1"), Timestamp(20), ProjectID(QStringLiteral("P-zeta"))),
                 stored(QStringLiteral("A1"), Timestamp(30), ProjectID(QStringLiteral("P-alpha"))),
                 stored(QStringLiteral("X"), Timestamp(40), ProjectID(QStringLiteral("P-unknown"))),
                 stored(QStringLiteral("R"), Timestamp(50), ProjectID(QStringLiteral("P-retired"))),
                 stored(QStringLiteral("Z2"), Timestamp(60), ProjectID(QStringLiteral("P-zeta"))),
                 stored(QStringLiteral("D"), Timestamp(70), ProjectID(QStringLiteral("P-alpha")), TodoStatus::done)},
                false);
    // The projects are made in an order other than by name, so the sorted groups can't come from
    // the order of creation.
    t.f.makeProject(QStringLiteral("zeta"));
    t.f.makeProject(QStringLiteral("alpha"));
    t.f.makeProject(QStringLiteral("retired"), Timestamp(5));
    await(t.f.store->loadProjects());
    // The projects are loaded first, so the grouping already knows the names and the archived
    // project when the to-dos arrive.
    await(t.f.store->loadTodos());

    const QList<TodoGroup> groups = t.f.store->todoGroups();
    QCOMPARE(groups.size(), 3);
    // Projects by name, then the unassigned group; the archived project's idea is in none, the
    // unknown project's is unassigned.
    QCOMPARE(groups[0].id(), QStringLiteral("P-alpha"));
    QCOMPARE(groups[0].projectName(), QStringLiteral("alpha"));
    // The closed D belongs to the same project but is not shown: groups hold open ideas.
    QCOMPARE(ids(groups[0].todos), QStringList{"A1"});
    QCOMPARE(groups[1].projectID(), std::optional(ProjectID(QStringLiteral("P-zeta"))));
    QCOMPARE(ids(groups[1].todos), (QStringList{"Z1", "Z2"}));
    QCOMPARE(groups[2].id(), QString());
    QCOMPARE(groups[2].projectID(), std::nullopt);
    QCOMPARE(groups[2].projectName(), QStringLiteral("Unassigned"));
    QCOMPARE(ids(groups[2].todos), (QStringList{"U", "X"}));
    // The digest is given the texts in the order in which the group shows them.
    QCOMPARE(groups[1].summary, QStringLiteral("digest of idea Z1, idea Z2"));
    QCOMPARE(groups[2].summary, QStringLiteral("digest of idea U, idea X"));
    // The archived project's idea is still triaged, in a group of its own.
    QStringList triagedGroups;
    for (const auto &pass : t.ai->passes)
        triagedGroups.append(pass.group);
    // The passes may start in any order, so their groups are sorted before the comparison.
    triagedGroups.sort();
    QCOMPARE(triagedGroups, (QStringList{"", "P-alpha", "P-retired", "P-zeta"}));
}

void TestAppStoreTodos::digestsAreAskedForOncePerContent()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(100)), stored(QStringLiteral("B"), Timestamp(200))});
    // The load asked once for the one group that both ideas share.
    QCOMPARE(t.ai->answeredDigests, 1);
    // Reordering the group asks for nothing.
    Todo a = t.get(QStringLiteral("A"));
    Todo b = t.get(QStringLiteral("B"));
    // The ranks run against the creation order, so turning on the triage sort has to swap the two.
    a.triageRank = 1;
    b.triageRank = 0;
    t.f.store->upsertTodo(a);
    t.f.store->upsertTodo(b);
    t.f.store->toggleTriageSort();
    QCOMPARE(ids(t.f.store->todoGroups().constFirst().todos), (QStringList{"B", "A"}));
    // The request depends on which texts are in the group and not on their order, so a swap reuses
    // the digest already there.
    QCOMPARE(t.ai->answeredDigests, 1);
    // Another text does.
    await(t.f.store->updateTodo(b.id, QStringLiteral("idea B2"), std::nullopt));
    QCOMPARE(t.ai->answeredDigests, 2);
    // The new digest starts with B2 because the triage sort is still on when it is asked for.
    QCOMPARE(t.f.store->todoGroups().constFirst().summary, QStringLiteral("digest of idea B2, idea A"));

    // Without open to-dos every digest goes; a new idea asks afresh.
    await(t.f.store->setTodoStatus(a.id, TodoStatus::done));
    await(t.f.store->setTodoStatus(b.id, TodoStatus::done));
    QVERIFY(t.f.store->todoGroups().isEmpty());
    await(t.f.store->setTodoStatus(b.id, TodoStatus::open));
    QCOMPARE(t.f.store->todoGroups().constFirst().summary, QStringLiteral("digest of idea B2"));
}

void TestAppStoreTodos::aLateDigestOfOldContentIsDropped()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(100))}, false);
    // With the digest gate on, both requests stay open together: the load's for "idea A" and the
    // add's for both texts. The add returns without waiting for its digest.
    t.ai->gateDigests = true;
    await(t.f.store->loadTodos());
    QVERIFY(await(t.f.store->addTodo(QStringLiteral("second"), std::nullopt)));
    QCOMPARE(t.ai->digests.size(), 2);
    QCOMPARE(t.ai->digests[1].texts, (QStringList{"idea A", "second"}));
    // The newer answer first, then the older one: only the newer counts.
    t.ai->digests[1].answer.set(QStringLiteral("two ideas"));
    TodoStore::settle();
    t.ai->digests[0].answer.set(QStringLiteral("one idea"));
    TodoStore::settle();
    // If the older answer were taken, the group would show a digest that leaves out "second".
    // Answers are matched to the content they were asked for, not to the time they arrive.
    QCOMPARE(t.f.store->todoGroups().constFirst().summary, QStringLiteral("two ideas"));
}

void TestAppStoreTodos::itemSummaries_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("summary");
    QTest::newRow("trimmed") << QStringLiteral("\n  Short title \n") << QStringLiteral("Short title");
    // The idea's text is "idea A", so this answer differs in case alone and says nothing new. It
    // is kept as an empty summary, which also stops later loads from asking again.
    QTest::newRow("the text in other letter case") << QStringLiteral("IDEA a") << QString();
    QTest::newRow("blank") << QStringLiteral(" \n") << QString();
}

void TestAppStoreTodos::itemSummaries()
{
    QFETCH(QString, answer);
    QFETCH(QString, summary);
    TodoStore t({stored(QStringLiteral("A"), Timestamp(100))}, false);
    t.ai->gateSummaries = true;
    await(t.f.store->loadTodos());
    QCOMPARE(t.ai->summaries.size(), 1);
    t.settleSaves();
    t.f.database->todoLog.clear();
    // Set after the load's saves have settled, so the refused save is the one that stores the
    // summary.
    t.f.database->failing.insert(QStringLiteral("saveTodo"));
    t.ai->summaries[0].answer.set(answer);
    // Waits for a value to be present and not for a text, since an empty summary is a valid
    // result.
    QVERIFY(F::waitFor([&] { return t.get(QStringLiteral("A")).summary.has_value(); }));
    QCOMPARE(t.get(QStringLiteral("A")).summary, std::optional(summary));
    // A summary is not an edit by the user, so updatedAt stays at 50.
    QCOMPARE(t.get(QStringLiteral("A")).updatedAt, Timestamp(50));
    // The save was tried and failed quietly.
    QCOMPARE(t.f.database->todoLog, QStringList{"saveTodo A"});
    QVERIFY(!t.f.store->lastError());
}

void TestAppStoreTodos::aSummaryOfAnEditedTextIsDropped()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(100))}, false);
    t.ai->gateSummaries = true;
    await(t.f.store->loadTodos());
    await(t.f.store->updateTodo(TodoID(QStringLiteral("A")), QStringLiteral("edited"), std::nullopt));
    // The load asked about "idea A" and the edit about "edited". Both are still open, the older
    // one first in the list.
    QCOMPARE(t.ai->summaries.size(), 2);
    t.ai->summaries[0].answer.set(QStringLiteral("for the old text"));
    TodoStore::settle();
    // The edit cleared the summary, and the answer for the old text must not fill the gap. The
    // second request is still out.
    QCOMPARE(t.get(QStringLiteral("A")).summary, std::nullopt);
    t.ai->summaries[1].answer.set(QStringLiteral("for the new text"));
    QVERIFY(F::waitFor([&] { return t.get(QStringLiteral("A")).summary.has_value(); }));
    QCOMPARE(t.get(QStringLiteral("A")).summary, std::optional(QStringLiteral("for the new text")));
}

void TestAppStoreTodos::theTriageSortOrdersByRank()
{
    auto ranked = [](const QString &id, Timestamp created, std::optional<qint64> rank) {
        Todo made = stored(id, created);
        // A level without a rank is allowed, and because all five have a level the load starts no
        // pass that would replace the ranks set here.
        made.triageLevel = TriageLevel::medium;
        made.triageRank = rank;
        return made;
    };
    TodoStore t({ranked(QStringLiteral("N1"), Timestamp(10), std::nullopt), ranked(QStringLiteral("R2"), Timestamp(20), 2),
                 ranked(QStringLiteral("R0"), Timestamp(30), 0), ranked(QStringLiteral("N2"), Timestamp(5), std::nullopt),
                 ranked(QStringLiteral("R0b"), Timestamp(25), 0)});
    QSignalSpy toggled(t.f.store.get(), &AppStore::triageSortEnabledChanged);
    // By creation: 5, 10, 20, 25, 30.
    QCOMPARE(ids(t.f.store->openTodos()), (QStringList{"N2", "N1", "R2", "R0b", "R0"}));
    t.f.store->enableTriageSort();
    // Ranked ones come first by rank, and equal ranks by creation: R0b at 25 comes before R0 at
    // 30. Those without a rank follow, also by creation: N2 at 5, then N1 at 10.
    QCOMPARE(ids(t.f.store->openTodos()), (QStringList{"R0b", "R0", "R2", "N2", "N1"}));
    t.f.store->enableTriageSort();
    QCOMPARE(toggled.size(), 1);
    t.f.store->toggleTriageSort();
    QVERIFY(!t.f.store->triageSortEnabled());
    t.f.store->toggleTriageSort();
    t.f.store->clearTriageSort();
    QVERIFY(!t.f.store->triageSortEnabled());
    // Four real changes: enable, toggle off, toggle on and clear. Enabling a sort that was already
    // on gave no signal.
    QCOMPARE(toggled.size(), 4);
    // The sort itself starts no pass.
    QVERIFY(t.ai->passes.isEmpty());
}

void TestAppStoreTodos::triageItemOfAnUnrankedTodo()
{
    Todo levelled = stored(QStringLiteral("L"), Timestamp(10));
    levelled.triageLevel = TriageLevel::high;
    levelled.triageReason = QStringLiteral("why");
    Todo plain = stored(QStringLiteral("P"), Timestamp(20));
    TodoStore t({levelled, plain}, false);
    // P has no level, so the load starts a pass. The gate keeps it unanswered, or the heuristic
    // would give P a level and L a new one.
    t.ai->gateTriage = true;
    await(t.f.store->loadTodos());
    // A level is enough for an item. The missing rank is given as 0 and the reason is carried
    // over. Without a level, as for P, there is no item at all.
    QCOMPARE(t.f.store->triageItem(TodoID(QStringLiteral("L"))), std::optional(item("L", TriageLevel::high, 0, "why")));
    QCOMPARE(t.f.store->triageLevel(TodoID(QStringLiteral("L"))), std::optional(TriageLevel::high));
    QCOMPARE(t.f.store->triageItem(TodoID(QStringLiteral("P"))), std::nullopt);
    QCOMPARE(t.f.store->triageLevel(TodoID(QStringLiteral("nope"))), std::nullopt);
}

void TestAppStoreTodos::aSupersededPassIsDroppedButStillEnds()
{
    TodoStore t;
    t.ai->gateTriage = true;
    QSignalSpy busy(t.f.store.get(), &AppStore::triagingChanged);
    // The add returns while its pass is still open, so the second add starts another pass over the
    // same group.
    const TodoID a = await(t.f.store->addTodo(QStringLiteral("first"), std::nullopt))->id;
    const TodoID b = await(t.f.store->addTodo(QStringLiteral("second"), std::nullopt))->id;
    QCOMPARE(t.ai->passes.size(), 2);
    QVERIFY(t.f.store->triaging());
    // Two passes are out but the busy state was entered once, so it covers all the running passes
    // and is not signalled for each.
    QCOMPARE(busy.size(), 1);

    // The second pass answers first and is applied.
    t.ai->passes[1].answer.set({TriageItem{b, TriageLevel::high, 0, QStringLiteral("new")},
                                TriageItem{a, TriageLevel::low, 1, std::nullopt}});
    TodoStore::settle();
    QCOMPARE(t.f.store->todo(b)->triageLevel, std::optional(TriageLevel::high));
    QCOMPARE(t.f.store->todo(b)->triageReason, std::optional(QStringLiteral("new")));
    QVERIFY(t.f.store->triaging()); // the first is still out

    // The first one's late answer is dropped, and it ends the busy state.
    t.ai->passes[0].answer.set({TriageItem{a, TriageLevel::critical, 0, std::nullopt}});
    TodoStore::settle();
    // The dropped answer said critical for A, and the level from the newer pass stays low.
    QCOMPARE(t.f.store->todo(a)->triageLevel, std::optional(TriageLevel::low));
    // A superseded pass must still be counted as finished. If it were simply forgotten, the store
    // would stay busy for good.
    QVERIFY(!t.f.store->triaging());
    QCOMPARE(busy.size(), 2);
}

void TestAppStoreTodos::aPassSkipsDeletedTodosAndReachesClosedOnes()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(10)), stored(QStringLiteral("B"), Timestamp(20)),
                 stored(QStringLiteral("C"), Timestamp(30))},
                false);
    t.ai->gateTriage = true;
    await(t.f.store->loadTodos());
    QCOMPARE(t.ai->passes.size(), 1);
    QCOMPARE(ids(t.ai->passes[0].inputs), (QStringList{"A", "B", "C"}));
    // While it runs, another writer deletes A and closes C; the reload finds every open one
    // levelled, so the pass stays current.
    Todo b = stored(QStringLiteral("B"), Timestamp(20));
    // B gets a level and C is closed, so after the reload no open idea lacks a level. A new pass
    // would supersede the waiting one and its answer would be dropped.
    b.triageLevel = TriageLevel::low;
    Todo c = stored(QStringLiteral("C"), Timestamp(30), std::nullopt, TodoStatus::done);
    c.triageLevel = TriageLevel::low;
    // These changes go to the database directly. The store learns of them at its next load, as
    // with any other writer.
    await(t.f.sqlite->deleteTodo(TodoID(QStringLiteral("A"))));
    await(t.f.sqlite->saveTodo(b));
    await(t.f.sqlite->saveTodo(c));
    await(t.f.store->loadTodos());
    QCOMPARE(t.ai->passes.size(), 1);
    t.settleSaves();
    t.f.database->todoLog.clear();

    // The answer still names A, as the pass was started with it. An id that is no longer in the
    // list is passed over and is not created anew.
    t.ai->passes[0].answer.set({item("A", TriageLevel::critical, 0), item("B", TriageLevel::high, 1, "why"),
                                item("C", TriageLevel::medium, 2)});
    // Two saves are expected, one for each record still there. None is made for A, which would
    // bring it back into the database.
    QVERIFY(F::waitFor([&] { return t.f.database->todoLog.size() == 2; }));
    QCOMPARE(t.f.database->todoLog, (QStringList{"saveTodo B", "saveTodo C"}));
    QVERIFY(!t.f.store->todo(TodoID(QStringLiteral("A"))));
    QCOMPARE(t.get(QStringLiteral("B")).triageLevel, std::optional(TriageLevel::high));
    QCOMPARE(t.get(QStringLiteral("B")).triageRank, std::optional<qint64>(1));
    // The closed one still takes the result and stays closed.
    QCOMPARE(t.get(QStringLiteral("C")).triageLevel, std::optional(TriageLevel::medium));
    QCOMPARE(t.get(QStringLiteral("C")).status, TodoStatus::done);
    QVERIFY(!t.f.store->triaging());
}

void TestAppStoreTodos::aPassTakesTheFirstItemOfAnId()
{
    Todo a = stored(QStringLiteral("A"), Timestamp(10));
    Todo b = stored(QStringLiteral("B"), Timestamp(20));
    b.triageLevel = TriageLevel::low;
    b.triageRank = 4;
    b.triageReason = QStringLiteral("old");
    // C has a reason but no level, so it still counts as untriaged and helps to start the pass.
    Todo c = stored(QStringLiteral("C"), Timestamp(30));
    c.triageReason = QStringLiteral("stale reason");
    TodoStore t({a, b, c}, false);
    t.ai->gateTriage = true;
    await(t.f.store->loadTodos());
    // The answer is untidy on purpose: A comes twice, X was never asked about, and B is missing.
    t.ai->passes[0].answer.set({item("A", TriageLevel::high, 0, "first"), item("A", TriageLevel::low, 2, "second"),
                                item("X", TriageLevel::critical, 0), item("C", TriageLevel::medium, 1)});
    QVERIFY(F::waitFor([&] { return !t.f.store->triaging(); }));
    // The later item for A, with level low and rank 2, is ignored.
    QCOMPARE(t.get(QStringLiteral("A")).triageLevel, std::optional(TriageLevel::high));
    QCOMPARE(t.get(QStringLiteral("A")).triageReason, std::optional(QStringLiteral("first")));
    // Left out of the answer: keeps what it had.
    QCOMPARE(t.get(QStringLiteral("B")).triageRank, std::optional<qint64>(4));
    QCOMPARE(t.get(QStringLiteral("B")).triageReason, std::optional(QStringLiteral("old")));
    // An item without a reason clears the earlier one.
    QCOMPARE(t.get(QStringLiteral("C")).triageReason, std::nullopt);
    // A triage result does not count as an edit, so the stamp stays at 50.
    QCOMPARE(t.get(QStringLiteral("C")).updatedAt, Timestamp(50));
    // An id the store does not know creates no to-do.
    QVERIFY(!t.f.store->todo(TodoID(QStringLiteral("X"))));
}

void TestAppStoreTodos::eachGroupIsTriagedOnItsOwn()
{
    TodoStore t({stored(QStringLiteral("A1"), Timestamp(10), ProjectID(QStringLiteral("P-app"))),
                 stored(QStringLiteral("W1"), Timestamp(20), ProjectID(QStringLiteral("P-web"))),
                 stored(QStringLiteral("A2"), Timestamp(30), ProjectID(QStringLiteral("P-app"))),
                 stored(QStringLiteral("W2"), Timestamp(5), ProjectID(QStringLiteral("P-web")))},
                false);
    t.f.makeProject(QStringLiteral("app"));
    t.f.makeProject(QStringLiteral("web"));
    await(t.f.store->loadProjects());
    await(t.f.store->loadTodos());
    QCOMPARE(t.ai->passes.size(), 2);
    // value(0) gives an empty pass when there is none, so a missing pass fails the comparison
    // instead of reading past the end.
    QCOMPARE(ids(t.ai->passesOf(QStringLiteral("P-app")).value(0).inputs), (QStringList{"A1", "A2"}));
    QCOMPARE(ids(t.ai->passesOf(QStringLiteral("P-web")).value(0).inputs), (QStringList{"W2", "W1"}));
    // Both groups have their own rank 0.
    int zeros = 0;
    for (const Todo &todo : t.f.store->todos())
        zeros += todo.triageRank == 0 ? 1 : 0;
    QCOMPARE(zeros, 2);
}

void TestAppStoreTodos::resultsAreSavedOneAfterAnother()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(10)), stored(QStringLiteral("B"), Timestamp(20)),
                 stored(QStringLiteral("C"), Timestamp(30))},
                false);
    t.ai->gateTriage = true;
    await(t.f.store->loadTodos());
    t.settleSaves();
    t.f.database->todoLog.clear();
    // The hold comes after the load's own saves have settled, so the first save it catches belongs
    // to the triage result.
    t.f.database->hold(QStringLiteral("saveTodo"));
    // The answer is ordered C, A, B while the inputs were A, B, C, which shows below which of the
    // two orders the saves follow.
    t.ai->passes[0].answer.set({item("C", TriageLevel::high, 0), item("A", TriageLevel::medium, 1),
                                item("B", TriageLevel::low, 2)});
    TodoStore::settle();
    // The pass has ended; its saves wait one at a time, in input order.
    QVERIFY(!t.f.store->triaging());
    // A held save is logged when it is asked for, so A appears here while B and C have not been
    // tried yet.
    QCOMPARE(t.f.database->todoLog, QStringList{"saveTodo A"});
    // The failure is turned on while A's save is still held, so the saves released next run into
    // it.
    t.f.database->failing.insert(QStringLiteral("saveTodo"));
    t.f.database->release(QStringLiteral("saveTodo"));
    // A failed save does not stop the next ones.
    QVERIFY(F::waitFor([&] { return t.f.database->todoLog.size() == 3; }));
    QCOMPARE(t.f.database->todoLog, (QStringList{"saveTodo A", "saveTodo B", "saveTodo C"}));
    QVERIFY(!t.f.store->lastError());
    // The results were put in the list before any save, so refused saves take nothing from it and
    // show no banner.
    QCOMPARE(t.get(QStringLiteral("C")).triageLevel, std::optional(TriageLevel::high));
}

// A queued save must look up its record when its turn comes. With copies taken when the answer
// arrived, B's save would put the deleted idea back, and C's would write "idea C" over the edited
// text.
void TestAppStoreTodos::aLaterSaveWritesTheRecordAsItIsThen()
{
    TodoStore t({stored(QStringLiteral("A"), Timestamp(10)), stored(QStringLiteral("B"), Timestamp(20)),
                 stored(QStringLiteral("C"), Timestamp(30))},
                false);
    t.ai->gateTriage = true;
    await(t.f.store->loadTodos());
    t.settleSaves();
    t.f.database->hold(QStringLiteral("saveTodo"));
    t.ai->passes[0].answer.set({item("A", TriageLevel::high, 0), item("B", TriageLevel::medium, 1),
                                item("C", TriageLevel::low, 2)});
    TodoStore::settle();
    QCOMPARE(t.f.database->waiting(QStringLiteral("saveTodo")), 1); // A's
    // While A's save waits, B is deleted and C edited.
    await(t.f.store->deleteTodo(TodoID(QStringLiteral("B"))));
    // Started but not awaited, because its own save runs into the hold as well. Awaiting it before
    // the release would never return.
    auto editing = t.f.store->updateTodo(TodoID(QStringLiteral("C")), QStringLiteral("C, edited"), std::nullopt);
    t.f.database->release(QStringLiteral("saveTodo"));
    await(std::move(editing));
    t.settleSaves();
    // Read from the database and not from the store, since the question is what the queued saves
    // wrote there.
    const QList<Todo> saved = await(t.f.sqlite->loadTodos());
    // B stays deleted, and C keeps its new text with its level.
    QCOMPARE(ids(saved).contains(QStringLiteral("B")), false);
    const auto c = std::find_if(saved.cbegin(), saved.cend(), [](const Todo &x) { return x.id.rawValue() == "C"; });
    // Checked before the record is read: without it, a C missing from the database would mean
    // reading through the end iterator.
    QVERIFY(c != saved.cend());
    QCOMPARE(c->text, QStringLiteral("C, edited"));
    QCOMPARE(t.get(QStringLiteral("C")).text, QStringLiteral("C, edited"));
}

void TestAppStoreTodos::noOpenTodosStartNoPass()
{
    Todo a = stored(QStringLiteral("A"), Timestamp(10));
    // The level keeps the load from starting a pass, so the provider's list is still empty when
    // the deletion comes.
    a.triageLevel = TriageLevel::low;
    TodoStore t({a});
    QSignalSpy busy(t.f.store.get(), &AppStore::triagingChanged);
    // Deleting the last open one re-triages, but with nothing open there is nothing to do.
    await(t.f.store->deleteTodo(a.id));
    QVERIFY(t.ai->passes.isEmpty());
    // No signal at all: the busy state is not even entered for a moment when there is nothing to
    // triage.
    QCOMPARE(busy.size(), 0);
    QVERIFY(!t.f.store->triaging());
}

void TestAppStoreTodos::dispatch_data()
{
    QTest::addColumn<bool>("follow");
    QTest::addColumn<bool>("chatOpenBefore");
    QTest::newRow("stay where the user is, no chat open") << false << false;
    QTest::newRow("stay in the open chat") << false << true;
    QTest::newRow("follow into the new chat") << true << false;
}

void TestAppStoreTodos::dispatch()
{
    QFETCH(bool, follow);
    QFETCH(bool, chatOpenBefore);
    RepoStore r;
    auto ai = std::make_shared<ScriptedTodoIntelligence>();
    r.f.store->setIntelligence(ai);
    std::optional<SessionID> before;
    if (chatOpenBefore) {
        before = await(r.f.store->newSession(r.project));
        // A new session becomes the open chat, which is the state that a dispatch without
        // following must leave alone.
        QCOMPARE(r.f.store->openSessionID(), before);
    }
    // An idea of another project goes to the one it is dispatched into.
    const Todo idea = *await(r.f.store->addTodo(QStringLiteral("  make the tests faster on every machine we build on \n"),
                                                ProjectID(QStringLiteral("P-other"))));
    ai->passes.clear();
    r.f.clock = 900000000;

    const std::optional<SessionID> id = await(r.f.store->dispatchTodo(idea.id, r.project, follow));
    QVERIFY2(id, qPrintable(r.f.store->lastErrorText()));
    // Without following, the open chat is the same as before, and that may be none at all.
    QCOMPARE(r.f.store->openSessionID(), follow ? id : before);
    const auto controller = r.controller(*id);
    QVERIFY(controller);
    QCOMPARE(controller->session().projectID(), r.project.id());
    const auto backend = r.f.backends->backends.value(*id);
    // The dispatch may return before the first message is running, so the backend is polled.
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    // The chat is given the trimmed text that the store kept, not the text as it was typed.
    QCOMPARE(backend->runs.first().runSpec().prompt.plainText(),
             std::optional(QStringLiteral("make the tests faster on every machine we build on")));
    // Named by the idea, whole: not six words of it.
    QCOMPARE(controller->session().title, QStringLiteral("make the tests faster on every machine we build on"));
    // The chat works in a directory of its own and not in the project's root.
    QVERIFY(controller->session().worktreePath != r.project.rootPath);

    const Todo now = r.f.store->todo(idea.id).value();
    QCOMPARE(now.status, TodoStatus::dispatched);
    QCOMPARE(now.projectID, std::optional(r.project.id()));
    QCOMPARE(now.dispatchedSessionID, id);
    QCOMPARE(now.updatedAt, Timestamp(900000000));
    // The link to the chat is stored as well, so the idea is not offered as open again after a
    // reload.
    QCOMPARE(await(r.f.sqlite->loadTodos()).value(0).status, TodoStatus::dispatched);
    // No open idea is left: the re-triage finds nothing to do.
    QVERIFY(ai->passes.isEmpty());
    QVERIFY(r.f.store->todoGroups().isEmpty());
}

void TestAppStoreTodos::aChangeDuringTheDispatchIsKept_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("deleted meanwhile: it stays deleted") << true;
    QTest::newRow("edited meanwhile: the edit stays") << false;
}

// The chat is being made (its record's save held) while the idea changes.
void TestAppStoreTodos::aChangeDuringTheDispatchIsKept()
{
    QFETCH(bool, deleted);
    RepoStore r;
    const Todo idea = *await(r.f.store->addTodo(QStringLiteral("make the tests faster"), std::nullopt));
    // Holding the session's save stops the dispatch halfway, after it has read the idea and before
    // it has marked it.
    r.f.database->hold(QStringLiteral("saveSession"));
    auto dispatching = r.f.store->dispatchTodo(idea.id, r.project, false);
    // The change must fall inside the dispatch, so the test goes on only when the session's save
    // is really waiting.
    QVERIFY(F::waitFor([&] { return r.f.database->waiting(QStringLiteral("saveSession")) > 0; }));
    if (deleted)
        await(r.f.store->deleteTodo(idea.id));
    else
        await(r.f.store->updateTodo(idea.id, QStringLiteral("make the tests much faster"), std::nullopt));
    r.f.database->release(QStringLiteral("saveSession"));
    // The dispatch still gives a session in both cases. A change to the idea does not undo the
    // chat.
    QVERIFY(await(std::move(dispatching)));
    const QList<Todo> stored = await(r.f.sqlite->loadTodos());
    if (deleted) {
        // Marking the idea as dispatched must not insert it again, neither in the list nor in the
        // database.
        QCOMPARE(r.f.store->todo(idea.id), std::nullopt);
        QVERIFY(stored.isEmpty());
        return;
    }
    const Todo now = r.f.store->todo(idea.id).value();
    // Both changes are kept: the status from the dispatch and the text from the edit. For this the
    // dispatch has to mark the record as it is now, not the copy it started with.
    QCOMPARE(now.status, TodoStatus::dispatched);
    QCOMPARE(now.text, QStringLiteral("make the tests much faster"));
    QCOMPARE(stored.value(0).text, QStringLiteral("make the tests much faster"));
}

void TestAppStoreTodos::aFailedDispatchKeepsTheIdea()
{
    TodoStore t;
    // A Control project whose trunk cannot be made: no chat can start in it.
    Project project = controlProject(QStringLiteral("trunked"));
    ProjectTovrix tovrix;
    tovrix.enabled = true;
    project.tovrix = tovrix;
    t.f.trunk->ensureError = QStringLiteral("trunk is broken");
    const Todo idea = *await(t.f.store->addTodo(QStringLiteral("an idea"), std::nullopt));
    t.settleSaves();
    // Taken after the background saves have settled, so the snapshot already holds the summary and
    // the triage values and can be compared as a whole.
    const Todo before = t.f.store->todo(idea.id).value();
    t.settleSaves();
    t.f.database->todoLog.clear();
    t.ai->passes.clear();

    QVERIFY(!await(t.f.store->dispatchTodo(idea.id, project, true)));
    QVERIFY2(t.f.store->lastErrorText().startsWith(QStringLiteral("New chat failed: ")),
             qPrintable(t.f.store->lastErrorText()));
    // The idea is marked only once a chat exists. After a failure its status, project, stamp and
    // triage values are all as before, and it can be dispatched again.
    QCOMPARE(t.f.store->todo(idea.id), std::optional(before));
    QVERIFY(t.f.database->todoLog.isEmpty());
    QVERIFY(t.ai->passes.isEmpty());
    // Following was asked for, but with no chat made there is nothing to open.
    QVERIFY(!t.f.store->openSessionID());
    // An unknown idea gives nullopt in the same way.
    QVERIFY(!await(t.f.store->dispatchTodo(TodoID(QStringLiteral("nope")), project, true)));
}

void TestAppStoreTodos::presentingTheQuickSheet()
{
    TodoStore t;
    const Project project = t.f.makeProject(QStringLiteral("app"));
    await(t.f.store->loadProjects());
    t.f.store->presentQuickTodo();
    QVERIFY(t.f.store->quickTodoPresented());
    // With no project page open and none given, the sheet has no project.
    QCOMPARE(t.f.store->quickTodoProjectID(), std::nullopt);
    t.f.store->setQuickTodoPresented(false);
    // On a project page the context is that project.
    t.f.store->setOpenProjectID(project.id());
    t.f.store->presentQuickTodo();
    QCOMPARE(t.f.store->quickTodoProjectID(), std::optional(project.id()));
    // A project given by the caller wins over the open page, which is still that of the app
    // project.
    t.f.store->presentQuickTodo(ProjectID(QStringLiteral("P-given")));
    QCOMPARE(t.f.store->quickTodoProjectID(), std::optional(ProjectID(QStringLiteral("P-given"))));
}

// Gives the tests a QCoreApplication, which is enough for the event loop that the waits rely on. A
// case that needs GUI classes would need QTEST_MAIN instead.
QTEST_GUILESS_MAIN(TestAppStoreTodos)
#include "tst_appstoretodos.moc"
