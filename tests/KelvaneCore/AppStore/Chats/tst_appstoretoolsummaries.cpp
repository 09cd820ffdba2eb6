// Digests of the open chat's tool rows and groups, and its summary card: which groups are
// asked for, what is reused, what is dropped, and the model-free lines of groups that were
// already there when the chat was opened.

#include "AppStoreFixture.h"
#include "Await.h"
#include "Intelligence/ToolFamily.h"
#include "Transcript/TranscriptProjection.h"
#include "StoreChats.h"

#include <QtTest/QtTest>

#include <algorithm>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;
using Kind = AgentEvent::Kind;

namespace {

// The single argument goes in under the key its tool uses, "command" or "file_path", and the last
// member stays empty. The ids matter to the tests: a shell block is looked up by the id of its
// first command.
ToolCall call(const QString &id, const QString &name, const char *key, const QString &value)
{
    return {id, name, JSONValue::object({{QString::fromLatin1(key), value}}), std::nullopt};
}

Kind bash(const QString &id, const QString &command)
{
    return Kind::toolCallCompleted(call(id, QStringLiteral("Bash"), "command", command));
}

// With finished false the call is only started, which is how a test gets a group that is still
// running and so not yet ready for a digest.
Kind edit(const QString &id, const QString &path, bool finished = true)
{
    const ToolCall c = call(id, QStringLiteral("Edit"), "file_path", path);
    return finished ? Kind::toolCallCompleted(c) : Kind::toolCallStarted(c);
}

Kind read(const QString &id, const QString &path)
{
    return Kind::toolCallCompleted(call(id, QStringLiteral("Read"), "file_path", path));
}

// Chat A of project Repo, loaded at launch with a stored summary (so opening asks for none),
// opened, with a run started whose events the test releases.
struct OpenToolChat
{
    // The store gets its intelligence and scope before launch, so they are in place when the chat
    // is loaded. History follows an opening user message "go", and the groups in it count as
    // already there when the chat is opened.
    explicit OpenToolChat(const QList<Kind> &history = {}, ToolSummaryScope scope = ToolSummaryScope::bashOnly)
    {
        f.store->setIntelligence(intelligence);
        f.store->setToolSummaryScope(scope);
        f.makeChat(project, QStringLiteral("A"), S::finished, QList<Kind>{F::userText(QStringLiteral("go"))} + history,
                   [&](Session &s) {
                       s.summary = QStringLiteral("Stored");
                       s.worktreePath = worktree;
                   });
        // B also has a stored summary, so switching to it asks for none, and a test can tell B's
        // card from A's by its text.
        f.makeChat(project, QStringLiteral("B"), S::finished, {},
                   [](Session &s) { s.summary = QStringLiteral("Stored B"); });
        f.launch();
        f.store->setOpenSessionID(kA);
        // The transcript loads asynchronously. Without this wait a test could read the caches
        // before the history has been taken in.
        await(f.store->waitForOpenLoad());
    }

    // Must run before add, since controller and backend are null until then. The backend is looked
    // up after start, and the first wait holds until the run has reached it. The second lets the
    // open transcript catch up with the controller's, so that add counts from a settled size.
    void startRun()
    {
        controller = f.store->controller(kA);
        controller->start(AgentInput::fromText(QStringLiteral("more")));
        backend = f.backends->backends.value(kA);
        QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
        QVERIFY(F::waitFor([&] { return f.store->openTranscript() == controller->transcriptSoFar(); }));
    }

    // Releases the events and waits until the open chat shows them.
    void add(const QList<Kind> &kinds)
    {
        // Taken before anything is released. The wait compares sizes, so it relies on an event
        // adding exactly one entry to the transcript; one that changed an existing entry would
        // leave it waiting in vain.
        const qsizetype expected = f.store->openTranscript().size() + kinds.size();
        for (const Kind &kind : kinds)
            backend->release(kind);
        QVERIFY(F::waitFor([&] { return f.store->openTranscript().size() == expected; }));
    }

    // Block lines and family lines in one list, sorted so that comparisons do not depend on the
    // order of the containers: "F(Edit Edit)" comes before "M(S(ls))".
    [[nodiscard]] QStringList cachedLines() const
    {
        QStringList lines = f.store->bashBlockLines().values();
        for (const QStringList &family : f.store->familySummaryLines())
            lines += family;
        lines.sort();
        return lines;
    }

    // Declaration order matters here: project is made by f and worktree is read from project, so f
    // has to be initialised first.
    AppStoreFixture f;
    // Shared with the store, so the test can read what was asked and release held answers while
    // the store uses the same object.
    std::shared_ptr<GatedIntelligence> intelligence = std::make_shared<GatedIntelligence>();
    Project project = f.makeProject(QStringLiteral("Repo"));
    QString worktree = project.rootPath;
    std::shared_ptr<SessionController> controller;
    std::shared_ptr<GatedBackend> backend;
};

} // namespace

// Every test builds its own OpenToolChat, so no cache or request log carries over from one to the
// next. A slot with the _data suffix supplies the rows for the test of the same name.
class TestAppStoreToolSummaries final : public QObject
{
    Q_OBJECT

private slots:
    void digestsByScope_data();
    void digestsByScope();
    void aGrowingBlockReusesItsCommandSummaries();
    void aCommandAddedWhileTheBlockRunsIsPickedUpAfterwards_data();
    void aCommandAddedWhileTheBlockRunsIsPickedUpAfterwards();
    void commandsAreSentRelativeToTheWorktree();
    void groupsOfAnOpenedChatGetModelFreeLines();
    void switchingSummariesOffEmptiesTheCaches();
    void aLongRunAsksOnlyForItsNewestGroup();
    void onlyChangedLinesAreAnnounced();
    void changingTheScopeStartsAgain();
    void aDigestForAChatNoLongerOpenIsDropped();
    void theChatKeepsASummaryMadeAfterItWasClosed();
    void onlyTheLatestSummaryIsShown();
};

// In the expected texts S(x) is the summary of one command, M(...) the merged line of a shell
// block and F(...) the line of an edit group. The asked column lists requests in order, the lines
// column what is cached at the end.
void TestAppStoreToolSummaries::digestsByScope_data()
{
    QTest::addColumn<ToolSummaryScope>("scope");
    QTest::addColumn<QList<Kind>>("events");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QStringList>("lines");

    const auto bashOnly = ToolSummaryScope::bashOnly;
    const auto all = ToolSummaryScope::all;
    const QList<Kind> threeEdits{edit("e1", "/x/a.c"), edit("e2", "/x/b.c"), edit("e3", "/x/c.c")};
    // The first command gives S(ls) and then M(S(ls)). The second asks only for "make", merges
    // both summaries and replaces the line under the same block, so one line remains after four
    // requests.
    QTest::newRow("two commands") << bashOnly << QList<Kind>{bash("b1", "ls"), bash("b2", "make")}
                                  << QStringList{"bash ls", "merge S(ls)", "bash make", "merge S(ls) | S(make)"}
                                  << QStringList{"M(S(ls) | S(make))"};
    QTest::newRow("three edits, shell only") << bashOnly << threeEdits << QStringList{} << QStringList{};
    // The group is finished after its second edit already; the grown group replaces its line.
    QTest::newRow("three edits, all") << all << threeEdits
                                      << QStringList{"family Edit Edit", "family Edit Edit Edit"}
                                      << QStringList{"F(Edit Edit Edit)"};
    QTest::newRow("edits still running")
        << all << QList<Kind>{edit("e1", "/x/a.c", false), edit("e2", "/x/b.c", false)} << QStringList{}
        << QStringList{};
    // A lone edit gets no request even in the wide scope; the three-edit row shows the first one
    // coming with the second edit.
    QTest::newRow("one edit") << all << QList<Kind>{edit("e1", "/x/a.c")} << QStringList{} << QStringList{};
    QTest::newRow("reads") << all << QList<Kind>{read("r1", "/x/a.c"), read("r2", "/x/b.c")} << QStringList{}
                           << QStringList{};
    // Reads add nothing to the requests, even next to a command: the merge holds S(make) alone.
    QTest::newRow("reads and a command")
        << all << QList<Kind>{read("r1", "/x/a.c"), read("r2", "/x/b.c"), bash("b1", "make")}
        << QStringList{"bash make", "merge S(make)"} << QStringList{"M(S(make))"};
}

void TestAppStoreToolSummaries::digestsByScope()
{
    QFETCH(ToolSummaryScope, scope);
    QFETCH(QList<Kind>, events);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, lines);

    OpenToolChat t({}, scope);
    t.startRun();
    // One event per add, so the store sees the group at each size. The request "family Edit Edit"
    // ahead of "family Edit Edit Edit" depends on this.
    for (const Kind &kind : events)
        t.add({kind});
    // A command's line is asked for, then merged into its block's, one answer after the other.
    QTRY_COMPARE(t.intelligence->asked, asked);
    QTRY_COMPARE(t.cachedLines(), lines);
    QTest::qWait(10); // and nothing more is asked
    QCOMPARE(t.intelligence->asked, asked);
    // An entry left in flight would keep the block or group from being digested again, so both
    // sets must be empty once the answers are in.
    QVERIFY(t.f.store->bashBlocksInFlight().isEmpty());
    QVERIFY(t.f.store->familyLinesInFlight().isEmpty());
}

void TestAppStoreToolSummaries::aGrowingBlockReusesItsCommandSummaries()
{
    OpenToolChat t;
    t.startRun();
    t.add({bash("b1", "ls")});
    t.add({bash("b2", "make")});
    // Drops the requests for the first two commands, so the next comparison covers the growth
    // alone.
    t.intelligence->asked.clear();

    t.add({bash("b3", "ctest")});
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ctest", "merge S(ls) | S(make) | S(ctest)"}));
    // The block keeps the id of its first command as its key while it grows, so the new line is
    // found under b1 and not b3.
    QCOMPARE(t.f.store->bashBlockLine(QStringLiteral("b1")), std::optional<QString>("M(S(ls) | S(make) | S(ctest))"));
    QCOMPARE(t.f.store->bashCallSummaries().size(), 3);

    // Another event that leaves the block as it is asks for nothing.
    t.add({F::reply(QStringLiteral("done"))});
    // The count is still the two requests from the third command. The reply ends the block without
    // changing its commands.
    QCOMPARE(t.intelligence->asked.size(), 2);
}

void TestAppStoreToolSummaries::aCommandAddedWhileTheBlockRunsIsPickedUpAfterwards_data()
{
    QTest::addColumn<QList<Kind>>("later"); // events after the grown block, while its task runs
    QTest::newRow("the block is the last unit") << QList<Kind>{};
    // Here the block is no longer the last unit when its task ends, so the follow-up has to find
    // it further up. The edits ask for nothing themselves, because the scope is shell only.
    QTest::newRow("later units follow it")
        << QList<Kind>{F::reply(QStringLiteral("built")), edit("e1", "/x/a.c"), edit("e2", "/x/b.c")};
}

void TestAppStoreToolSummaries::aCommandAddedWhileTheBlockRunsIsPickedUpAfterwards()
{
    QFETCH(QList<Kind>, later);
    OpenToolChat t;
    // Answers are now held until the test releases them, which keeps the block's task open while
    // the transcript grows.
    t.intelligence->gateToolSummaries = true;
    t.startRun();
    t.add({bash("b1", "ls")});
    QCOMPARE(t.intelligence->asked, QStringList{"bash ls"});
    // The block is marked in flight by its first command's id. This entry stands for the whole
    // task, command summary and merge together.
    QCOMPARE(t.f.store->bashBlocksInFlight(), QSet<QString>{"b1"});

    // No second task for the block while the first runs.
    t.add({bash("b2", "make")});
    if (!later.isEmpty())
        t.add(later);
    QCOMPARE(t.intelligence->asked, QStringList{"bash ls"});

    t.intelligence->answerToolSummary(); // bash ls
    // The merge is requested only after the command's answer has arrived, so the test waits for it
    // to be pending before answering again.
    QVERIFY(F::waitFor([&] { return t.intelligence->waitingToolSummaries() == 1; }));
    t.intelligence->answerToolSummary(); // merge of the one command it started with
    QVERIFY(F::waitFor([&] { return t.intelligence->asked.size() == 3; }));
    // The line for the one command is stored although the block has grown since. It stays until
    // the second round, already asking for "make", replaces it.
    QCOMPARE(t.f.store->bashBlockLine(QStringLiteral("b1")), std::optional<QString>("M(S(ls))"));
    t.intelligence->answerToolSummary(); // bash make
    QVERIFY(F::waitFor([&] { return t.intelligence->waitingToolSummaries() == 1; }));
    t.intelligence->answerToolSummary();
    QVERIFY(F::waitFor([&] { return t.f.store->bashBlocksInFlight().isEmpty(); }));
    // "ls" is asked for once: the second round takes S(ls) from the cache and needs only "make"
    // and a new merge.
    QCOMPARE(t.intelligence->asked,
             (QStringList{"bash ls", "merge S(ls)", "bash make", "merge S(ls) | S(make)"}));
    QCOMPARE(t.f.store->bashBlockLine(QStringLiteral("b1")), std::optional<QString>("M(S(ls) | S(make))"));
}

void TestAppStoreToolSummaries::commandsAreSentRelativeToTheWorktree()
{
    OpenToolChat t;
    t.startRun();
    // Both paths under the worktree lose that prefix with its slash, "%1/src/a.c" becoming
    // "src/a.c", while /etc/hosts lies outside and stays whole. The first request is checked
    // because a merge follows it.
    t.add({bash("b1", QStringLiteral("cat %1/src/a.c %1/b.c /etc/hosts").arg(t.worktree))});
    QCOMPARE(t.intelligence->asked.first(), QStringLiteral("bash cat src/a.c b.c /etc/hosts"));
}

void TestAppStoreToolSummaries::groupsOfAnOpenedChatGetModelFreeLines()
{
    // The reply splits the history into a shell block and an edit group. The indexes used below
    // are those of this list, without the "go" message that the constructor puts in front.
    const QList<Kind> history{bash("h1", "ls"), bash("h2", "make"), F::reply(QStringLiteral("built")),
                              edit("e1", "/x/a.c"), edit("e2", "/x/b.c")};
    OpenToolChat t(history, ToolSummaryScope::all);
    QVERIFY(!t.f.store->historicalToolGroupSignatures().isEmpty());
    // Builds the expected line with the same ToolFamilies functions, so the test does not fix
    // their wording. Taking the first family is enough because both groups hold a single kind of
    // call.
    const auto expected = [&](const QList<ToolCall> &calls) {
        return ToolFamilies::line(ToolFamilies::families(calls).first(), t.worktree);
    };
    const QList<ToolCall> commands{*history[0].as<ToolCall>(), *history[1].as<ToolCall>()};
    const QList<ToolCall> edits{*history[3].as<ToolCall>(), *history[4].as<ToolCall>()};
    QCOMPARE(t.f.store->bashBlockLine(QStringLiteral("h1")), std::optional(expected(commands)));
    // Edit groups are looked up by a signature computed from their calls, unlike shell blocks,
    // which go by their first command's id.
    QCOMPARE(t.f.store->toolFamilyLines(TranscriptProjection::toolGroupSignature(edits)),
             std::optional(QStringList{expected(edits)}));
    // A line made without the model records no inputs for its block.
    QVERIFY(t.f.store->bashBlockInputs().isEmpty());
    QVERIFY(t.intelligence->asked.isEmpty());

    // What comes later is summarised; the old groups still are not.
    t.startRun();
    t.add({bash("n1", "git status")});
    // The new command starts a block of its own: its merge holds S(git status) only, with nothing
    // from h1 or h2.
    QCOMPARE(t.intelligence->asked, (QStringList{"bash git status", "merge S(git status)"}));
    QCOMPARE(t.f.store->bashBlockLine(QStringLiteral("h1")), std::optional(expected(commands)));
}

void TestAppStoreToolSummaries::switchingSummariesOffEmptiesTheCaches()
{
    OpenToolChat t;
    t.startRun();
    t.add({bash("b1", "ls")});
    QVERIFY(t.f.store->bashBlockLine(QStringLiteral("b1")));
    // Attached after the first digest has finished, so the count of one covers the switch alone:
    // emptying several caches is announced once.
    QSignalSpy changed(t.f.store.get(), &AppStore::toolSummaryCachesChanged);

    t.f.store->setSummarizeToolCalls(false);
    QVERIFY(!t.f.store->bashBlockLine(QStringLiteral("b1")));
    QVERIFY(t.f.store->bashCallSummaries().isEmpty());
    QVERIFY(t.f.store->bashBlockInputs().isEmpty());
    QCOMPARE(changed.count(), 1);
    t.intelligence->asked.clear();
    // The block grows while summaries are off. No request is made, but the command is not lost, as
    // switching back on shows.
    t.add({bash("b2", "make")});
    QVERIFY(t.intelligence->asked.isEmpty());
    QVERIFY(t.f.store->bashBlockLines().isEmpty());

    t.f.store->setSummarizeToolCalls(true);
    // "ls" is asked for again because its summary went with the caches. Both commands are known
    // from the start, so there is one merge where streaming them would have taken two.
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ls", "bash make", "merge S(ls) | S(make)"}));
    QCOMPARE(t.f.store->bashBlockLine(QStringLiteral("b1")), std::optional<QString>("M(S(ls) | S(make))"));
}

// Each turn's group is digested as it streams, the groups before it are not asked for again,
// and what the caches hold then is what a regeneration of every group gives.
void TestAppStoreToolSummaries::aLongRunAsksOnlyForItsNewestGroup()
{
    OpenToolChat t({}, ToolSummaryScope::all);
    t.startRun();
    for (int n = 0; n < 12; ++n) {
        const QString i = QString::number(n);
        // Cleared every turn, so a repeated request for an earlier group would show up in the
        // comparison below.
        t.intelligence->asked.clear();
        // The group mixes one read, two commands and one edit. A single edit is too few for a line
        // of its own, so a turn leaves one cached line even though the scope is wide.
        for (const Kind &kind : {F::reply("Turn " + i), read("r" + i, "src/a" + i + ".cpp"), bash("b" + i, "make " + i),
                                 bash("c" + i, "ctest " + i), edit("e" + i, "src/b" + i + ".cpp")})
            t.add({kind});
        t.add({F::reply("Done " + i)});
        QCOMPARE(t.intelligence->asked,
                 (QStringList{"bash make " + i, "merge S(make " + i + ")", "bash ctest " + i,
                              "merge S(make " + i + ") | S(ctest " + i + ")"}));
        // The key is the first command's id, although a read comes before it in the group. For
        // turn 0 the line is M(S(make 0) | S(ctest 0)) under b0.
        QCOMPARE(t.f.store->bashBlockLine("b" + i), std::optional<QString>("M(S(make " + i + ") | S(ctest " + i + "))"));
    }
    QVERIFY(t.f.store->bashBlocksInFlight().isEmpty());
    const QStringList streamed = t.cachedLines();
    QCOMPARE(streamed.size(), 12);

    t.f.store->setSummarizeToolCalls(false);
    QVERIFY(t.cachedLines().isEmpty());
    t.f.store->setSummarizeToolCalls(true);
    // Compared directly after the switch: with ungated answers the regeneration is complete when
    // the setter returns. The sorted lists make the order of regeneration irrelevant.
    QCOMPARE(t.cachedLines(), streamed);
}

// The rows redraw for the lines named: work in flight and the per-command summaries are no
// line a row draws.
void TestAppStoreToolSummaries::onlyChangedLinesAreAnnounced()
{
    OpenToolChat t;
    t.intelligence->gateToolSummaries = true;
    t.startRun();
    QList<ToolSummaryLineChanges> announced;
    QObject::connect(t.f.store.get(), &AppStore::toolSummaryLinesChanged, t.f.store.get(),
                     [&](const ToolSummaryLineChanges &changes) { announced.append(changes); });
    // Flattens the announcements into block ids. A family line or a change of everything adds
    // "(more)", so a comparison with {"b1"} also shows that nothing else was announced.
    const auto blocks = [&] {
        QStringList ids;
        for (const ToolSummaryLineChanges &changes : std::as_const(announced)) {
            if (changes.all || !changes.familySignatures.isEmpty())
                ids += QStringLiteral("(more)");
            ids += changes.blockIDs.values();
        }
        return ids;
    };

    t.add({bash("b1", "ls")});
    QCOMPARE(t.intelligence->waitingToolSummaries(), 1);
    t.intelligence->answerToolSummary(); // the command's summary
    QVERIFY(F::waitFor([&] { return t.intelligence->waitingToolSummaries() == 1; }));
    // The command's summary is cached by now, since the merge is already waiting, yet no row shows
    // it and so nothing is announced.
    QVERIFY(announced.isEmpty());
    t.intelligence->answerToolSummary(); // the block's line
    QVERIFY(F::waitFor([&] { return t.f.store->bashBlockLine(QStringLiteral("b1")).has_value(); }));
    QCOMPARE(blocks(), QStringList{"b1"});

    announced.clear();
    t.add({bash("b2", "make")});
    QVERIFY(F::waitFor([&] { return t.intelligence->waitingToolSummaries() == 1; }));
    t.intelligence->answerToolSummary();
    QVERIFY(F::waitFor([&] { return t.intelligence->waitingToolSummaries() == 1; }));
    // The old line M(S(ls)) is still in place while the merge is pending, so the growth of the
    // block alone is not announced either.
    QVERIFY(announced.isEmpty());
    t.intelligence->answerToolSummary();
    QVERIFY(F::waitFor([&] { return t.f.store->bashBlockLine(QStringLiteral("b1")) == QStringLiteral("M(S(ls) | S(make))"); }));
    QCOMPARE(blocks(), QStringList{"b1"});

    announced.clear();
    t.f.store->setSummarizeToolCalls(false);
    QCOMPARE(announced.size(), 1);
    // Emptying the caches names no single ids; one announcement with the all flag covers every
    // line.
    QVERIFY(announced.first().all);
}

void TestAppStoreToolSummaries::changingTheScopeStartsAgain()
{
    OpenToolChat t;
    t.startRun();
    t.add({bash("b1", "ls"), F::reply(QStringLiteral("next")), edit("e1", "/x/a.c"), edit("e2", "/x/b.c")});
    // In the shell-only scope the two edits are passed over. They become due only when the scope
    // widens.
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ls", "merge S(ls)"}));
    t.intelligence->asked.clear();

    t.f.store->setToolSummaryScopeText(QStringLiteral("all"));
    // Widening does more than add the edit group: the shell block is digested from scratch too, so
    // "ls" is asked for a second time. The requests follow the order of the groups in the
    // transcript.
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ls", "merge S(ls)", "family Edit Edit"}));
    QCOMPARE(t.cachedLines(), (QStringList{"F(Edit Edit)", "M(S(ls))"}));

    t.intelligence->asked.clear();
    t.f.store->setToolSummaryScope(ToolSummaryScope::bashOnly);
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ls", "merge S(ls)"}));
    // Narrowing again removes the edit line and repeats the shell requests, so what is cached
    // matches the current scope.
    QCOMPARE(t.cachedLines(), QStringList{"M(S(ls))"});
}

void TestAppStoreToolSummaries::aDigestForAChatNoLongerOpenIsDropped()
{
    OpenToolChat t({}, ToolSummaryScope::all);
    t.intelligence->gateToolSummaries = true;
    t.startRun();
    t.add({bash("b1", "ls"), F::reply(QStringLiteral("next")), edit("e1", "/x/a.c"), edit("e2", "/x/b.c")});
    // The shell block and the edit group have separate tasks, so both requests wait at once. Each
    // is at its first answer when the chat is switched.
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ls", "family Edit Edit"}));

    t.f.store->setOpenSessionID(kB);
    await(t.f.store->waitForOpenLoad());
    t.intelligence->answerToolSummary();
    t.intelligence->answerToolSummary();
    // A fixed pause, because there is no event to wait for when the point is that nothing happens.
    // It gives the late answers time to arrive.
    QTest::qWait(20);
    // The shell block stopped before its merge; nothing of A landed in B's caches.
    QCOMPARE(t.intelligence->asked, (QStringList{"bash ls", "family Edit Edit"}));
    QVERIFY(t.f.store->bashCallSummaries().isEmpty());
    QVERIFY(t.f.store->bashBlockLines().isEmpty());
    QVERIFY(t.f.store->familySummaryLines().isEmpty());
    // The in-flight sets must be empty as well, or B would carry marks for tasks that belong to A.
    QVERIFY(t.f.store->bashBlocksInFlight().isEmpty());
    QVERIFY(t.f.store->familyLinesInFlight().isEmpty());
}

void TestAppStoreToolSummaries::theChatKeepsASummaryMadeAfterItWasClosed()
{
    OpenToolChat t;
    // Unlike tool digests, a summary of the chat is held until answered without setting the gate,
    // so it is still open when the chat is switched.
    t.f.store->regenerateOpenSummary();
    QVERIFY(t.f.store->summarizing());
    t.f.store->setOpenSessionID(kB);
    await(t.f.store->waitForOpenLoad());

    t.intelligence->answerSummary(QStringLiteral("Late summary of A"));
    // The late answer goes to the chat it was asked for, through A's controller, while the card
    // goes on showing B's text. A late tool digest, by contrast, is dropped.
    QVERIFY(F::waitFor([&] { return t.f.store->controller(kA)->session().summary == "Late summary of A"; }));
    QCOMPARE(t.f.store->openSummary(), QStringLiteral("Stored B"));
    // Waited for separately, since the stored chat may be written later than the session in memory
    // changes.
    QVERIFY(F::waitFor([&] { return t.f.storedChat(QStringLiteral("A"))->summary == "Late summary of A"; }));
}

void TestAppStoreToolSummaries::onlyTheLatestSummaryIsShown()
{
    OpenToolChat t;
    t.f.store->regenerateOpenSummary();
    t.f.store->regenerateOpenSummary();
    // The second request does not cancel the first: both are pending, and the answers below go to
    // them in the order they were asked.
    QCOMPARE(t.intelligence->waitingSummaries(), 2);

    t.intelligence->answerSummary(QStringLiteral("first"));
    QTest::qWait(10);
    QCOMPARE(t.f.store->openSummary(), QStringLiteral("Stored"));
    // The older answer neither changes the card nor ends the busy state; both wait for the newest
    // request.
    QVERIFY(t.f.store->summarizing());
    t.intelligence->answerSummary(QStringLiteral("second"));
    QVERIFY(F::waitFor([&] { return !t.f.store->summarizing(); }));
    QCOMPARE(t.f.store->openSummary(), QStringLiteral("second"));
    QCOMPARE(t.f.store->openSession()->summary, std::optional<QString>("second"));
    // Both runs stored their text, in the order they finished.
    QCOMPARE(t.f.store->controller(kA)->session().summary, std::optional<QString>("second"));
}

// Runs the tests with a core application and no GUI. The application object is needed because the
// waits above depend on event processing.
QTEST_GUILESS_MAIN(TestAppStoreToolSummaries)
#include "tst_appstoretoolsummaries.moc"
