/*
 * Checks how transcript items become the maps that rows draw, and which rows are announced again
 * when something they read changes. Most tests draw some rows first, then change one input (a
 * summary line, a setting, a lock note, an approval answer, an expansion) and compare the
 * announced item ids with the rows that read it. Others put the presenter behind a list model and
 * check that its announcements arrive as dataChanged without a reset. The last two cover the model
 * that splits Markdown into blocks and updates them in place. Drawing before the change matters: a
 * row that was never asked for has no recorded reads.
 */
#include "AppStore/AppStore.h"
#include "AppStoreFixture.h"
#include "Await.h"
#include "Chat/TranscriptListModel.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "TranscriptItems.h"
#include "TranscriptView/MarkdownBlockModel.h"
#include "TranscriptView/TranscriptRowPresenter.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

// QFETCH and addColumn carry their values in a QVariant, which needs this type known to the
// meta-type system. The approval table has a column of it.
Q_DECLARE_METATYPE(std::optional<kelvane::ApprovalResolved>)

namespace {

// Serves shell summary lines from a map that the test fills, keyed by tool call id. A test keeps
// its own pointer to the object, inserts a line later and calls setSummaryLines again with the
// same object to announce it.
class FakeSummaryLines final : public ToolSummaryLines
{
public:
    QHash<QString, QString> bash;
    std::optional<QString> bashBlockLine(const QString &id) const override
    {
        // An id that is not in the map gives no value rather than an empty string, so the row sees
        // a missing line and not a blank one.
        const auto it = bash.constFind(id);
        return it == bash.cend() ? std::nullopt : std::optional(*it);
    }
    // No family ever has lines here, so a row that looks one up records the lookup and keeps its
    // own wording.
    std::optional<QStringList> toolFamilyLines(quint64) const override { return std::nullopt; }
};

// Joins the id lists of all recorded signals in the order they came. The borders between signals
// are lost: one signal with two ids and two signals with one id each give the same list, so a test
// that cares how often the signal came must use the spy's count.
QStringList spiedIds(const QSignalSpy &spy)
{
    QStringList ids;
    for (const QList<QVariant> &call : spy)
        ids << call.at(0).toStringList();
    return ids;
}

// The command sits under the "command" key of the input, where the row finds the text it shows as
// its detail. The id decides the row's name: a lone call b1 is drawn as tool-b1, and a group that
// starts with it as toolgroup-b1.
ToolCall bashCall(const QString &id, const QString &command)
{
    return ToolCall{id, QStringLiteral("Bash"), JSONValue::object({{QStringLiteral("command"), command}}), {}};
}

// The two ids do different jobs: toolCallID ties the request to the call whose row shows the
// state, and approvalID ties a later answer to this request. An answer made with another approval
// id would not belong to it.
ApprovalRequest requestFor(const QString &approvalID, const QString &toolCallID)
{
    ApprovalRequest request;
    request.id = ApprovalID(approvalID);
    request.toolCallID = toolCallID;
    request.toolName = QStringLiteral("Bash");
    request.title = QStringLiteral("Run touch DENYME.txt");
    return request;
}

// The decider is a stored word such as "mac-ui" or "always-rule", which the rows must turn into
// plain words and not show as it is.
ApprovalResolved answer(const QString &approvalID, Decision decision, const char *decidedBy)
{
    return ApprovalResolved{ApprovalID(approvalID), std::move(decision), QString::fromLatin1(decidedBy), Timestamp(5)};
}

// A lone shell call that asked for approval, with the answer when there is one.
std::vector<AgentEvent> gatedCall(const std::optional<ApprovalResolved> &resolved)
{
    // The sequence numbers are fixed because tests find rows by them: the call is drawn as
    // tool-b1, the request at 3 as seq-3 and the answer at 4 as seq-4.
    const ToolCall call = bashCall(QStringLiteral("b1"), QStringLiteral("touch DENYME.txt"));
    std::vector<AgentEvent> events{
        transcriptEvent(Kind::toolCallStarted(call), 1),
        transcriptEvent(Kind::toolCallCompleted(call), 2),
        transcriptEvent(Kind::approvalRequested(requestFor(QStringLiteral("AP1"), QStringLiteral("b1"))), 3),
    };
    // The result is added along with the answer, so a call without an answer has no output yet and
    // stays in its waiting state.
    if (resolved) {
        events.push_back(transcriptEvent(Kind::approvalResolved(*resolved), 4));
        events.push_back(transcriptEvent(Kind::toolResult(toolResult("b1", "\"done\"", false)), 5));
    }
    return events;
}

// Looks through the rows in order and returns the map of the first with this id. An unknown id
// gives an empty map, whose values read as empty strings, so compare at least one value that is
// not empty. The lookup goes through RowRole and therefore draws the row it finds, which counts as
// a read for later announcements.
QVariantMap rowWithId(const TranscriptListModel &model, const QString &id)
{
    for (int r = 0; r < model.rowCount(); ++r) {
        if (model.itemId(r) == id)
            return model.data(model.index(r), TranscriptListModel::RowRole).toMap();
    }
    return {};
}

} // namespace

// The tests that need a presenter build their own, and declare the settings store ahead of it, so
// that the store is destroyed after the presenter that was given its address. Keep that order when
// adding a test.
class TestTranscriptRowPresenter final : public QObject
{
    Q_OBJECT

private slots:
    void logInOnlyForClaudeCode_data();
    void logInOnlyForClaudeCode();
    void expansionIsKeptByItemId();
    void groupExpandsIntoItsCalls();
    void groupShowsTheHeuristicUntilTheModelLine();
    void cacheChangesRedrawOnlyTheirReaders();
    void announcedLinesRedrawOnlyTheRowsThatReadThem_data();
    void announcedLinesRedrawOnlyTheRowsThatReadThem();
    void theStoresLinesRedrawTheirRows();
    void settingChangesRedrawToolRows();
    void lockNotesRedrawOnlyTheirCalls();
    void revertFlagRedrawsNoRow();
    void revertFlagSendsNoDataChanged();
    void unchangedItemsAreNotRebuilt();
    void rowsAskedLongAgoAreRebuiltAndStillRedrawn();
    void agentTitlesAreEscaped();
    void listModelTurnsChangesIntoDataChanged();
    void dataChangedOnlyForWhatARowDraws_data();
    void dataChangedOnlyForWhatARowDraws();
    void markdownBlocksUpdateInPlace();
    void markdownBlocksOfADocumentLinkItsFiles();
    void approvalStatesOfAToolRow_data();
    void approvalStatesOfAToolRow();
    void anAnswerRedrawsTheCallAndTheRequest();
};

// Two conditions meet in canLogin: the failure comes from the Claude Code backend, and the
// presenter was told that a log-in action exists. Codex with an action available gives false, and
// so does Claude Code without one.
void TestTranscriptRowPresenter::logInOnlyForClaudeCode_data()
{
    QTest::addColumn<BackendID>("backend");
    QTest::addColumn<bool>("loginAvailable");
    QTest::addColumn<bool>("canLogin");
    QTest::addColumn<bool>("runEnd"); // the failure as the run's end, not as an error event
    QTest::newRow("claude") << BackendID::claudeCode << true << true << false;
    QTest::newRow("claude, the run's end") << BackendID::claudeCode << true << true << true;
    QTest::newRow("codex") << BackendID::codex << true << false << false;
    QTest::newRow("codex exec") << BackendID::codexExec << true << false << false;
    QTest::newRow("grok") << BackendID::grok << true << false << false;
    QTest::newRow("claude without a log-in action") << BackendID::claudeCode << false << false << false;
}

// The same message arrives either as an error event or as the text of an errored run's end. Both
// must give an authError row with the fixed headline, with the backend's own message kept apart
// from it.
void TestTranscriptRowPresenter::logInOnlyForClaudeCode()
{
    QFETCH(BackendID, backend);
    QFETCH(bool, loginAvailable);
    QFETCH(bool, canLogin);
    QFETCH(bool, runEnd);
    SettingsStore settings;
    // The first argument is the store. It is null wherever a test feeds the presenter by hand;
    // theStoresLinesRedrawTheirRows passes a real one.
    TranscriptRowPresenter presenter(nullptr, &settings);
    presenter.setLoginAvailable(loginAvailable);
    const QString message = QStringLiteral("401 Unauthorized");
    const AgentEvent event = transcriptEvent(runEnd ? Kind::runFinished({RunFinished::Outcome::errored, message, {}, {}})
                                                    : Kind::error({false, message, {}}),
                                             3, std::nullopt, backend);
    const QVariantMap row = presenter.row(eventItem(event));
    QCOMPARE(row.value("kind").toString(), QStringLiteral("authError"));
    QCOMPARE(row.value("canLogin").toBool(), canLogin);
    QCOMPARE(row.value("headline").toString(), QStringLiteral("Unauthenticated — log in to continue."));
    QCOMPARE(row.value("message").toString(), QStringLiteral("401 Unauthorized"));
}

// The open state lives in the presenter under the item id and a part key, not in the item. A new
// item with the same id therefore finds the state the old one left: the first tap is remembered
// while the call has no output, shows as expanded once the result is there, and the second tap
// closes it.
void TestTranscriptRowPresenter::expansionIsKeptByItemId()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    const ToolCall read{"r1", "Read", JSONValue::object({{QStringLiteral("file_path"), QStringLiteral("/a")}}), {}};
    const TranscriptItem running = toolItem(read, std::nullopt, false);
    QCOMPARE(presenter.row(running).value("expanded").toBool(), false);
    QCOMPARE(presenter.row(running).value("hasOutput").toBool(), false);

    // A tap without output changes nothing that is drawn.
    presenter.toggle(QStringLiteral("tool-r1"));
    QCOMPARE(presenter.row(running).value("expanded").toBool(), false);

    // The result arrives: the same item id, now with output, opens where the tap left it.
    const TranscriptItem done = toolItem(read, toolResult("r1", "\"line 1\""), true);
    QCOMPARE(presenter.row(done).value("expanded").toBool(), true);
    presenter.toggle(QStringLiteral("tool-r1"));
    QCOMPARE(presenter.row(done).value("expanded").toBool(), false);
    // Both taps are announced, including the first, which changed nothing that is drawn. The
    // presenter does not compare maps before it announces; a list model in front of it does.
    QCOMPARE(spiedIds(changed), (QStringList{"tool-r1", "tool-r1"}));

    // Details of a sign-in failure, by its own part key.
    const TranscriptItem auth = eventItem(transcriptEvent(Kind::error({false, "not logged in", {}}), 9));
    // The error has sequence number 9, so its row is named seq-9. Its details open under the part
    // key "details", separate from the row's own state, which is stored under an empty part.
    QCOMPARE(presenter.row(auth).value("detailsShown").toBool(), false);
    presenter.toggle(QStringLiteral("seq-9"), QStringLiteral("details"));
    QCOMPARE(presenter.row(auth).value("detailsShown").toBool(), true);
    presenter.toggle(QStringLiteral("seq-9"), QStringLiteral("details"));
    QCOMPARE(presenter.row(auth).value("detailsShown").toBool(), false);
}

// A collapsed group cuts its list of lines and leaves out its call rows; an expanded one carries
// both in full. Seven calls show the cut with numbers: 5 lines and 2 hidden when collapsed, 7 and
// 0 when expanded.
void TestTranscriptRowPresenter::groupExpandsIntoItsCalls()
{
    SettingsStore settings;
    // With summaries off, each of the seven calls keeps a line of its own. That makes the line
    // counts below follow directly from the number of calls.
    settings.setBool(SettingsKeys::kSummarizeToolCalls, false);
    TranscriptRowPresenter presenter(nullptr, &settings);
    QList<ToolCall> calls;
    for (int i = 0; i < 7; ++i)
        calls << toolCall(QStringLiteral("c%1").arg(i), QStringLiteral("Tool%1").arg(i));
    // Passing false leaves the calls unfinished, which the row reports as running.
    const TranscriptItem group = groupItem(calls, false);
    QVariantMap row = presenter.row(group);
    QCOMPARE(row.value("kind").toString(), QStringLiteral("toolGroup"));
    QCOMPARE(row.value("lines").toList().size(), 5);
    QCOMPARE(row.value("hiddenCount").toInt(), 2);
    QCOMPARE(row.value("callCount").toInt(), 7);
    QCOMPARE(row.value("callCountText").toString(), QStringLiteral("7 calls"));
    QCOMPARE(row.value("running").toBool(), true);
    // The call rows are not built for a collapsed group, so a view must not expect them until the
    // group is expanded.
    QVERIFY(row.value("calls").toList().isEmpty());

    // The group takes its id from its first call, c0. The empty part key means the row itself and
    // not something inside it.
    presenter.setExpanded(QStringLiteral("toolgroup-c0"), {}, true);
    row = presenter.row(group);
    QCOMPARE(row.value("lines").toList().size(), 7);
    QCOMPARE(row.value("hiddenCount").toInt(), 0);
    const QVariantList callRows = row.value("calls").toList();
    QCOMPARE(callRows.size(), 7);
    QCOMPARE(callRows.first().toMap().value("inGroup").toBool(), true);
    // A call inside a group has no list item of its own, so its map carries a part key made of
    // "call:" and the call's id, which tells it from its siblings under the group's item id.
    QCOMPARE(callRows.first().toMap().value("part").toString(), QStringLiteral("call:c0"));
}

// A group whose model line is not there shows the heuristic line at once, and the model's line
// in its place when it comes; nothing is drawn as loading.
void TestTranscriptRowPresenter::groupShowsTheHeuristicUntilTheModelLine()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    auto cache = std::make_shared<FakeSummaryLines>();
    presenter.setSummaryLines(cache);
    const TranscriptItem group = groupItem({bashCall("b1", "make"), bashCall("b2", "ctest")}, true);
    // Asks the presenter again on every use instead of keeping a map, so the same expression shows
    // the heuristic line before the announcement and the model's line after it.
    const auto firstLine = [&] { return presenter.row(group).value("lines").toList().first().toMap(); };
    QVERIFY(!firstLine().contains(QStringLiteral("pending")));
    QVERIFY2(firstLine().value("text").toString().startsWith(QLatin1String("Ran make")),
             qPrintable(firstLine().value("text").toString()));
    QVERIFY(firstLine().value("html").toString().contains(QLatin1String("make")));
    QCOMPARE(presenter.row(group).value("callCountText").toString(), QStringLiteral("2 calls"));

    // The line is stored under b1 because a block of shell calls is looked up by its first call.
    // It replaces the wording for both calls, make and ctest.
    cache->bash.insert(QStringLiteral("b1"), QStringLiteral("Built and tested the app"));
    presenter.setSummaryLines(cache);
    QCOMPARE(firstLine().value("text").toString(), QStringLiteral("Built and tested the app"));
}

// Three rows are drawn, but only the shell call looks up a line in this setup. Announcing new
// lines must therefore name tool-b1 and leave out the read and the reply, even though the whole
// source was handed over again.
void TestTranscriptRowPresenter::cacheChangesRedrawOnlyTheirReaders()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    auto cache = std::make_shared<FakeSummaryLines>();
    presenter.setSummaryLines(cache);
    const TranscriptItem bash = toolItem(bashCall("b1", "make"));
    const TranscriptItem read = toolItem(ToolCall{"r1", "Read", JSONValue::parse("{}"), {}});
    const TranscriptItem reply(TranscriptItem::Assistant{"m", "hi", false});
    // no model line yet: the call itself, not a loading bar
    QCOMPARE(presenter.row(bash).value("titleKind").toString(), QStringLiteral("name"));
    QCOMPARE(presenter.row(read).value("titleKind").toString(), QStringLiteral("name"));
    (void)presenter.row(reply);

    // The spy starts after the rows are drawn and the first source is set, so it records the
    // second announcement alone.
    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    cache->bash.insert(QStringLiteral("b1"), QStringLiteral("Built the app"));
    presenter.setSummaryLines(cache); // the store announcing a stored line
    QCOMPARE(spiedIds(changed), QStringList{"tool-b1"});
    QCOMPARE(presenter.row(bash).value("titleKind").toString(), QStringLiteral("summary"));
}

// The cases cover the three ways a change can be described: ids of shell blocks, signatures of
// tool families, and a flag for everything. The expected ids are in sorted order because the test
// sorts what it recorded; "tool-c1" comes before "toolgroup-b1" since the hyphen sorts before
// letters.
void TestTranscriptRowPresenter::announcedLinesRedrawOnlyTheRowsThatReadThem_data()
{
    QTest::addColumn<QStringList>("blocks");
    QTest::addColumn<bool>("edits"); // the edit family's lines
    QTest::addColumn<bool>("all");
    QTest::addColumn<QStringList>("redrawn");
    QTest::newRow("a shell block's line") << QStringList{"b1"} << false << false << QStringList{"toolgroup-b1"};
    QTest::newRow("a lone call's line") << QStringList{"c1"} << false << false << QStringList{"tool-c1"};
    QTest::newRow("a family's lines") << QStringList{} << true << false << QStringList{"toolgroup-e1"};
    QTest::newRow("two at once") << QStringList{"b1", "c1"} << false << false
                                 << QStringList{"tool-c1", "toolgroup-b1"};
    // b2 is in b1's block: the block's line is keyed by its first call
    QTest::newRow("a line no row looked up") << QStringList{"b2", "zz"} << false << false << QStringList{};
    // The flag needs no ids beside it. It names the three rows that looked up a line, and the
    // reply, which was drawn as well, is still left out.
    QTest::newRow("every line") << QStringList{} << false << true
                                << QStringList{"tool-c1", "toolgroup-b1", "toolgroup-e1"};
}

// Draws a shell group, a lone shell call, an edit group and a reply, then announces a change and
// compares the redrawn rows. The presenter has to remember for each drawn row which keys it looked
// up, since the announcement carries keys and no row ids.
void TestTranscriptRowPresenter::announcedLinesRedrawOnlyTheRowsThatReadThem()
{
    QFETCH(QStringList, blocks);
    QFETCH(bool, edits);
    QFETCH(bool, all);
    QFETCH(QStringList, redrawn);
    SettingsStore settings;
    // With this scope the edit group looks up its family's lines, as the shell rows look up those
    // of their blocks. The family case depends on it.
    settings.setString(SettingsKeys::kToolSummaryScope, QStringLiteral("all"));
    TranscriptRowPresenter presenter(nullptr, &settings);
    // The source is empty, so every lookup misses. A miss must be remembered like a hit, or a row
    // that is waiting for its first line would never be told that it came.
    presenter.setSummaryLines(std::make_shared<FakeSummaryLines>());
    const auto edit = [](const char *id, const char *path) {
        return ToolCall{QString::fromLatin1(id), QStringLiteral("Edit"),
                        JSONValue::object({{QStringLiteral("file_path"), QString::fromLatin1(path)}}), {}};
    };
    // Kept in a variable because the group row and the signature further down must be made from
    // the same calls; other calls could give another signature, which no row has read.
    const QList<ToolCall> editCalls{edit("e1", "/x/a.c"), edit("e2", "/x/b.c")};
    (void)presenter.row(groupItem({bashCall("b1", "make"), bashCall("b2", "ctest")}));
    (void)presenter.row(toolItem(bashCall("c1", "ls")));
    (void)presenter.row(groupItem(editCalls));
    (void)presenter.row(TranscriptItem(TranscriptItem::Assistant{"m", "hi", false}));

    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    ToolSummaryLineChanges changes;
    changes.blockIDs = QSet<QString>(blocks.cbegin(), blocks.cend());
    // Families have no single call id to go by. Their lines are keyed by a signature computed from
    // the group's calls, the same function here as in the code being tested.
    if (edits)
        changes.familySignatures.insert(TranscriptProjection::toolGroupSignature(editCalls));
    changes.all = all;
    presenter.summaryLinesChanged(changes);
    QStringList ids = spiedIds(changed);
    ids.sort();
    QCOMPARE(ids, redrawn);

    // Drawn again, a row is redrawn for its new lines only, once.
    changed.clear();
    (void)presenter.row(toolItem(bashCall("c1", "ls")));
    // The fields are the block ids, the family signatures and the flag for everything, in that
    // order. Drawing c1 a second time must not record it twice, so one id is expected.
    presenter.summaryLinesChanged(ToolSummaryLineChanges{{QStringLiteral("c1")}, {}, false});
    QCOMPARE(spiedIds(changed), QStringList{"tool-c1"});
}

// Follows a summary line through the real store: a run reports a completed shell call, the store
// obtains a line for it, and the presenter hears of it and announces the row. No setSummaryLines
// call is made here; the presenter gets its lines from the store it was built with.
void TestTranscriptRowPresenter::theStoresLinesRedrawTheirRows()
{
    AppStoreFixture f;
    const auto intelligence = std::make_shared<GatedIntelligence>();
    f.store->setIntelligence(intelligence);
    const Project project = f.makeProject(QStringLiteral("Repo"));
    const SessionID id(QStringLiteral("A"));
    f.makeChat(project, QStringLiteral("A"), SessionStatus::finished, {AppStoreFixture::userText(QStringLiteral("go"))},
               [](Session &s) { s.summary = QStringLiteral("Stored"); });
    f.launch();
    // The chat must be open and loaded before the presenter draws, so that the load itself does
    // not mix with the changes the test waits for.
    f.store->setOpenSessionID(id);
    await(f.store->waitForOpenLoad());
    SettingsStore settings;
    TranscriptRowPresenter presenter(f.store.get(), &settings);
    const ToolCall first = bashCall(QStringLiteral("b1"), QStringLiteral("ls"));
    const ToolCall later = bashCall(QStringLiteral("b2"), QStringLiteral("make"));
    // Both calls are drawn while neither has a line. This records the lookups of b1 and b2 and
    // gives the state to compare with at the end.
    QCOMPARE(presenter.row(toolItem(first)).value("titleKind").toString(), QStringLiteral("name"));
    QCOMPARE(presenter.row(toolItem(later)).value("titleKind").toString(), QStringLiteral("name"));

    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    const std::shared_ptr<SessionController> controller = f.store->controller(id);
    controller->start(AgentInput::fromText(QStringLiteral("more")));
    // Starting a run takes effect later, so the test waits until the backend exists and has a run.
    // The contains check comes first because the value for an absent id would be a null pointer,
    // and the line below uses that pointer directly.
    QVERIFY(AppStoreFixture::waitFor([&] { return f.backends->backends.contains(id) && !f.backends->backends.value(id)->runs.isEmpty(); }));
    f.backends->backends.value(id)->release(Kind::toolCallCompleted(first));
    // The line is produced after the event was released, so the test waits until the store holds
    // it. Call b2 was never reported, which is why its row keeps its name.
    QVERIFY(AppStoreFixture::waitFor([&] { return f.store->bashBlockLine(QStringLiteral("b1")).has_value(); }));
    QCOMPARE(spiedIds(changed), QStringList{"tool-b1"});
    QCOMPARE(presenter.row(toolItem(first)).value("titleKind").toString(), QStringLiteral("summary"));
    QCOMPARE(presenter.row(toolItem(later)).value("titleKind").toString(), QStringLiteral("name"));
}

// Settings reach rows that are already drawn: a changed one announces the tool row and not the
// reply. The writes are made one after another on the same store, so each step starts from the
// settings the previous one left.
void TestTranscriptRowPresenter::settingChangesRedrawToolRows()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    // Lock lines are keyed by tool call id, with a list of notes for each call. The row of b1
    // shows one line for its single note.
    presenter.setLockLines({{"b1", {NoteLock{NoteLock::State::acquired, {"a.txt"}}}}});
    const TranscriptItem bash = toolItem(bashCall("b1", "make"));
    const TranscriptItem reply(TranscriptItem::Assistant{"m", "hi", false});
    QCOMPARE(presenter.row(bash).value("lockLines").toList().size(), 1);
    (void)presenter.row(reply);

    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    // Hiding lock events removes the line from the row's map but not the note from the presenter,
    // which was given no new lines.
    settings.setBool(SettingsKeys::kShowLockEvents, false);
    QCOMPARE(spiedIds(changed), QStringList{"tool-b1"});
    QCOMPARE(presenter.row(bash).value("lockLines").toList().size(), 0);

    settings.setBool(SettingsKeys::kSummarizeToolCalls, false);
    QCOMPARE(presenter.row(bash).value("titleKind").toString(), QStringLiteral("name"));
    QCOMPARE(presenter.row(bash).value("detail").toString(), QStringLiteral("make"));
    // Another key, or the same value again, redraws nothing.
    changed.clear();
    settings.setBool(SettingsKeys::kShowDebugLines, true);
    settings.setBool(SettingsKeys::kSummarizeToolCalls, false);
    // A value that names no known scope counts as no change of scope, so nothing is redrawn. The
    // count below covers all three writes.
    settings.setString(SettingsKeys::kToolSummaryScope, QStringLiteral("bogus"));
    QCOMPARE(changed.count(), 0);
}

// The revert button comes and goes twice a turn: the bubbles read the flag from the
// presenter, so a flip redraws no row; inside a subagent's card it is never offered.
void TestTranscriptRowPresenter::revertFlagRedrawsNoRow()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    // Two bubbles and a reply are drawn, so that a flag that did leak into the maps would have
    // rows to announce.
    const TranscriptItem first = eventItem(transcriptEvent(Kind::userText({"u1", "tidy the parser", false, {}}), 1));
    const TranscriptItem second = eventItem(transcriptEvent(Kind::userText({"u2", "and the tests", false, {}}), 5));
    const TranscriptItem reply(TranscriptItem::Assistant{"m", "hi", false});
    const QVariantMap before = presenter.row(first);
    QCOMPARE(before.value("kind").toString(), QStringLiteral("userBubble"));
    QCOMPARE(before.value("seq").toULongLong(), 1ULL);
    // The map has no key for the flag. If one were added, each flip would change the map of every
    // bubble, and the comparison with the earlier map below would fail.
    QVERIFY(!before.contains("canRevert"));
    (void)presenter.row(second);
    (void)presenter.row(reply);
    QVERIFY(!presenter.revertAvailable());

    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    QSignalSpy flag(&presenter, &TranscriptRowPresenter::revertAvailableChanged);
    presenter.setRevertAvailable(true);
    QVERIFY(presenter.revertAvailable());
    QCOMPARE(flag.count(), 1);
    // Setting the value it already has must stay silent; the count remains 1.
    presenter.setRevertAvailable(true);
    QCOMPARE(flag.count(), 1);
    presenter.setRevertAvailable(false);
    QVERIFY(!presenter.revertAvailable());
    QCOMPARE(flag.count(), 2);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(presenter.row(first), before);

    // Inside a subagent's card the flag stays off, and a flip there announces nothing.
    presenter.setRevertAvailable(true);
    flag.clear();
    presenter.setInSubagent(true);
    QVERIFY(!presenter.revertAvailable());
    QCOMPARE(flag.count(), 1);
    // What is offered is the set flag combined with not being in a subagent, and the signal
    // follows that combined value. Entering the card turns it off (count 1). Both writes inside
    // the card leave it off, so nothing is sent, but the last one is remembered: leaving the card
    // turns it on again (count 2).
    presenter.setRevertAvailable(false);
    presenter.setRevertAvailable(true);
    QCOMPARE(flag.count(), 1);
    presenter.setInSubagent(false);
    QVERIFY(presenter.revertAvailable());
    QCOMPARE(flag.count(), 2);
}

// Through the list: a flip sends no dataChanged for any bubble, drawn or not.
void TestTranscriptRowPresenter::revertFlagSendsNoDataChanged()
{
    SettingsStore settings;
    TranscriptListModel model(nullptr);
    // The model is the presenter's parent and deletes it, so it is created with new and never
    // deleted here. The settings store is declared before the model and outlives them both.
    auto *presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
    model.setPresenter(presenter);
    std::vector<AgentEvent> events;
    // Each turn takes two sequence numbers, an odd one for the question and the next for the
    // answer: turn 0 gives 1 and 2, turn 3 gives 7 and 8.
    for (quint64 turn = 0; turn < 4; ++turn) {
        const QString n = QString::number(turn);
        events.push_back(transcriptEvent(Kind::userText({"u" + n, "ask " + n, false, {}}), turn * 2 + 1));
        events.push_back(transcriptEvent(Kind::assistantText({"m" + n, "answer " + n, false, std::nullopt}), turn * 2 + 2));
    }
    model.reproject(events, std::nullopt);
    // The loop does two things: it counts the bubbles, and by asking for RowRole it draws every
    // row, so that there are kept maps a flip could have changed.
    int bubbles = 0;
    for (int r = 0; r < model.rowCount(); ++r)
        bubbles += model.data(model.index(r), TranscriptListModel::RowRole).toMap().value("kind") == "userBubble";
    QCOMPARE(bubbles, 4);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The flag starts off, so all three values are real changes and none is dropped as a repeat.
    for (const bool available : {true, false, true})
        presenter->setRevertAvailable(available);
    QCOMPARE(changed.count(), 0);
    QVERIFY(presenter->revertAvailable());
}

// A new set of lock lines is compared with the old one call by call, and only rows that show a
// call with changed notes are announced.
void TestTranscriptRowPresenter::lockNotesRedrawOnlyTheirCalls()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    const NoteLock acquired{NoteLock::State::acquired, {"a.txt"}};
    presenter.setLockLines({{"b1", {acquired}}});
    const TranscriptItem bash = toolItem(bashCall("b1", "make"));
    const TranscriptItem read = toolItem(ToolCall{"r1", "Read", JSONValue::parse("{}"), {}});
    // The note will go to g2, the second call, while the row is named after g1. This checks that a
    // group is found through any of its calls and not just through the one in its id.
    const TranscriptItem group = groupItem({bashCall("g1", "ls"), bashCall("g2", "pwd")}, true);
    (void)presenter.row(bash);
    (void)presenter.row(read);
    // A collapsed group shows its notes as one icon, which is empty while none of its calls has a
    // note.
    QCOMPARE(presenter.row(group).value("lockIcon").toString(), QString());

    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    // A later call gets a note: the earlier rows keep theirs.
    presenter.setLockLines({{"b1", {acquired}}, {"g2", {acquired}}});
    QCOMPARE(spiedIds(changed), QStringList{"toolgroup-g1"});
    QVERIFY(!presenter.row(group).value("lockIcon").toString().isEmpty());
    // A note gone redraws its row; the same lines again redraw nothing.
    changed.clear();
    // Leaving b1 out is how its note is taken away; there is no separate call for removing one.
    presenter.setLockLines({{"g2", {acquired}}});
    QCOMPARE(spiedIds(changed), QStringList{"tool-b1"});
    QCOMPARE(presenter.row(bash).value("lockLines").toList().size(), 0);
    changed.clear();
    presenter.setLockLines({{"g2", {acquired}}});
    QCOMPARE(changed.count(), 0);
}

// Building a map can be costly, so a row asked for twice with the same item must get the map that
// was kept. The test sees this by comparing the addresses of the texts, not just their contents.
void TestTranscriptRowPresenter::unchangedItemsAreNotRebuilt()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    const QString big = QStringLiteral(R"({"k":")") + QString(5000, QLatin1Char('x')) + QStringLiteral(R"("})");
    const TranscriptItem raw = eventItem(transcriptEvent(Kind::raw({JSONValue::parse(big)}), 4, QStringLiteral("t")));
    const QVariantMap first = presenter.row(raw);
    // The text starts with "[t] ", which is 4 characters, followed by the first 160 characters of
    // the cut payload. The payload has more than 5000, so the limit certainly applies.
    QCOMPARE(first.value("text").toString().size(), 4 + 160);
    // The memoised map shares its data with the first: nothing was recomputed.
    const QVariantMap second = presenter.row(raw);
    // QString copies share their characters until one is written to. Equal addresses therefore
    // mean the same string was handed out again, while a rebuilt one would have its own buffer.
    QCOMPARE(second.value("text").toString().constData(), first.value("text").toString().constData());
    // This item has the same sequence number and therefore the same id, but other content. The
    // kept map must not be returned on the strength of the id alone.
    const TranscriptItem other = eventItem(transcriptEvent(Kind::raw({JSONValue::parse("[1]")}), 4, QStringLiteral("t")));
    QCOMPARE(presenter.row(other).value("text").toString(), QStringLiteral("[t] [1]"));
}

// A long chat asks for more rows than keep their maps: the row asked for longest ago is built
// again on its next ask, and a change of it is still announced to the row drawing it.
void TestTranscriptRowPresenter::rowsAskedLongAgoAreRebuiltAndStillRedrawn()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    const QString big = QStringLiteral(R"({"k":")") + QString(500, QLatin1Char('x')) + QStringLiteral(R"("})");
    const TranscriptItem raw = eventItem(transcriptEvent(Kind::raw({JSONValue::parse(big)}), 4, QStringLiteral("t")));
    const TranscriptItem bash = toolItem(bashCall("b1", "make"));
    const QVariantMap first = presenter.row(raw);
    QCOMPARE(presenter.row(bash).value("lockLines").toList().size(), 0);
    // These replies have different ids and fill all the places for kept maps. The two rows drawn
    // before them, the raw event and the shell call, are thereby pushed out.
    for (int i = 0; i < TranscriptRowPresenter::kKeptMaps; ++i)
        (void)presenter.row(TranscriptItem(TranscriptItem::Assistant{QString::number(i), "hi", false}));

    const QVariantMap again = presenter.row(raw);
    QCOMPARE(again.value("text").toString(), first.value("text").toString());
    // The first map is still held here, so its buffer cannot have been freed and used again. A
    // different address proves that the text was built anew.
    QVERIFY(again.value("text").toString().constData() != first.value("text").toString().constData());

    QSignalSpy changed(&presenter, &TranscriptRowPresenter::rowsChanged);
    // The map of b1 is gone by now, but the record of what its row read must outlast it: a
    // delegate may still be showing the row and would otherwise keep its old state.
    presenter.setLockLines({{"b1", {NoteLock{NoteLock::State::acquired, {"a.txt"}}}}});
    QCOMPARE(spiedIds(changed), QStringList{"tool-b1"});
    QCOMPARE(presenter.row(bash).value("lockLines").toList().size(), 1);
}

// A summary line is plain text, whatever it looks like. Tags, entities and Markdown links in it
// must come out as the characters that were written, since the title is handed to the view as
// HTML.
void TestTranscriptRowPresenter::agentTitlesAreEscaped()
{
    SettingsStore settings;
    TranscriptRowPresenter presenter(nullptr, &settings);
    auto cache = std::make_shared<FakeSummaryLines>();
    cache->bash.insert(QStringLiteral("b1"), QStringLiteral("Ran <img src=http://evil/x.png> &amp; [x](file:///etc)"));
    presenter.setSummaryLines(cache);
    const QString title = presenter.row(toolItem(bashCall("b1", "x"))).value("titleHtml").toString();
    QVERIFY2(!title.contains(QLatin1String("<img")), qPrintable(title));
    QVERIFY2(!title.contains(QLatin1String("href")), qPrintable(title));
    // The line already contains "&amp;", and its ampersand is escaped once more. The reader then
    // sees the entity as it was typed instead of a bare ampersand.
    QVERIFY2(title.contains(QLatin1String("&amp;amp;")), qPrintable(title));
    // openLink returns false for these schemes. The title above offers no link, and this covers a
    // link that reaches the presenter some other way.
    QVERIFY(!presenter.openLink(QStringLiteral("file:///etc/passwd")));
    QVERIFY(!presenter.openLink(QStringLiteral("javascript:alert(1)")));
}

void TestTranscriptRowPresenter::listModelTurnsChangesIntoDataChanged()
{
    SettingsStore settings;
    TranscriptListModel model(nullptr);
    // Checks the model's own consistency on each of its signals and reports a breach as a failure
    // of this test, so index or row count errors show up without an explicit comparison.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    auto *presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
    auto cache = std::make_shared<FakeSummaryLines>();
    presenter->setSummaryLines(cache);
    model.setPresenter(presenter);

    const std::vector<AgentEvent> events{
        transcriptEvent(Kind::assistantText({"m1", "Hello **there**", false, {}}), 1),
        transcriptEvent(Kind::toolCallStarted(bashCall("b1", "make")), 2),
        transcriptEvent(Kind::toolCallCompleted(bashCall("b1", "make")), 3),
        transcriptEvent(Kind::toolResult(toolResult("b1", "\"built\"")), 4),
    };
    // The three events of b1 fold into a single row. With the reply before it that makes 2 rows,
    // the call at index 1.
    model.reproject(events, std::nullopt);
    QCOMPARE(model.rowCount(), 2);
    const auto rowOf = [&](int r) { return model.data(model.index(r), TranscriptListModel::RowRole).toMap(); };
    QCOMPARE(rowOf(0).value("kind").toString(), QStringLiteral("markdown"));
    QCOMPARE(rowOf(1).value("titleKind").toString(), QStringLiteral("name"));

    // A reset would make a view throw away its delegates and lose its place, so all the changes
    // below must arrive as dataChanged.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);
    cache->bash.insert(QStringLiteral("b1"), QStringLiteral("Built it"));
    presenter->setSummaryLines(cache);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(dataChanged.count(), 1);
    QCOMPARE(dataChanged.first().at(0).toModelIndex().row(), 1);
    QCOMPARE(rowOf(1).value("titleKind").toString(), QStringLiteral("summary"));
    // The same lines announced again redraw the row in the presenter but draw nothing new.
    presenter->setSummaryLines(cache);
    QCOMPARE(dataChanged.count(), 1);

    // The call has a result, so opening it changes its map and one more dataChanged is due.
    // Without output the same tap would leave the map as it was.
    presenter->toggle(model.itemId(1));
    QCOMPARE(dataChanged.count(), 2);
    QCOMPARE(rowOf(1).value("expanded").toBool(), true);
    QCOMPARE(reset.count(), 0);
}

// The events of the list-change cases, by name (a column of events would need their type
// registered for every test of this program).
static std::vector<AgentEvent> caseEvents(const QString &name)
{
    // The added events carry on where their starting events end: the group stops at sequence
    // number 4 and the result of g1 is 5, the reply is 1 and its delta 2. Keep this when adding a
    // case, since both lists are joined into one history.
    const ToolCall g1 = bashCall("g1", "ls"), g2 = bashCall("g2", "pwd"), b1 = bashCall("b1", "make");
    const std::vector<AgentEvent> group{
        transcriptEvent(Kind::toolCallStarted(g1), 1), transcriptEvent(Kind::toolCallCompleted(g1), 2),
        transcriptEvent(Kind::toolCallStarted(g2), 3), transcriptEvent(Kind::toolCallCompleted(g2), 4)};
    const QHash<QString, std::vector<AgentEvent>> events{
        {"group", group},
        {"running group", std::vector<AgentEvent>(group.begin(), group.begin() + 3)},
        {"g1 result", {transcriptEvent(Kind::toolResult(toolResult("g1", "\"out\"")), 5)}},
        {"g2 completed", {transcriptEvent(Kind::toolCallCompleted(g2), 4)}},
        {"lone call", {transcriptEvent(Kind::toolCallStarted(b1), 1), transcriptEvent(Kind::toolCallCompleted(b1), 2)}},
        {"b1 result", {transcriptEvent(Kind::toolResult(toolResult("b1", "\"built\"")), 3)}},
        {"reply", {transcriptEvent(Kind::assistantText({"m1", "Hel", true, {}}), 1)}},
        {"delta", {transcriptEvent(Kind::assistantText({"m1", "lo", true, {}}), 2)}},
        {"thinking", {transcriptEvent(Kind::thinking({"t1", "Weighing", true, {}}), 1)}},
        {"thinking delta", {transcriptEvent(Kind::thinking({"t1", " the parser", true, {}}), 2)}},
    };
    // Looking up a name that is not listed would return an empty history, and a case that expects
    // no announcement could then pass without testing anything.
    Q_ASSERT(events.contains(name));
    return events.value(name);
}

// Names the events shown first, the events that follow, and the exact announcements expected. The
// role lists are compared as text, so the order of the roles counts too.
void TestTranscriptRowPresenter::dataChangedOnlyForWhatARowDraws_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("expand"); // the row expanded before the change, if any
    QTest::addColumn<bool>("drawn"); // whether every row's map was asked for before the change
    QTest::addColumn<QString>("added");
    QTest::addColumn<QStringList>("announced"); // "<item id>: <roles>", one per dataChanged

    QTest::newRow("a result in a collapsed group draws nothing new")
        << "group" << QString() << true << "g1 result" << QStringList{};
    QTest::newRow("a result in an expanded group")
        << "group" << QStringLiteral("toolgroup-g1") << true << "g1 result" << QStringList{"toolgroup-g1: row"};
    // The running group has the first three of the four events, so g2 has started but not
    // completed. The fourth ends the group's running state, which is drawn even when it is
    // collapsed.
    QTest::newRow("the group's last call completing")
        << "running group" << QString() << true << "g2 completed" << QStringList{"toolgroup-g1: row"};
    QTest::newRow("a lone call's result") << "lone call" << QString() << true << "b1 result"
                                          << QStringList{"tool-b1: row"};
    // The text a row streams comes apart from its map, which the delta leaves as it was.
    QTest::newRow("a reply's delta") << "reply" << QString() << true << "delta" << QStringList{"assist-m1: text"};
    QTest::newRow("a thinking block's delta")
        << "thinking" << QString() << true << "thinking delta" << QStringList{"think-t1: text"};
    // Without the map it showed, the row cannot be told unchanged: it is announced.
    QTest::newRow("a row whose map is not kept")
        << "group" << QString() << false << "g1 result" << QStringList{"toolgroup-g1: row,view,text"};
}

// A change of a row's item reaches its delegate only when the row draws something new, and then
// only the roles that changed: an unchanged map would still be made into new JS objects.
void TestTranscriptRowPresenter::dataChangedOnlyForWhatARowDraws()
{
    QFETCH(QString, expand);
    QFETCH(bool, drawn);
    QFETCH(QStringList, announced);
    QFETCH(QString, before);
    QFETCH(QString, added);
    const std::vector<AgentEvent> shown = caseEvents(before);

    SettingsStore settings;
    TranscriptListModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    auto *presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
    model.setPresenter(presenter);
    model.reproject(shown, std::nullopt);
    if (!expand.isEmpty())
        presenter->setExpanded(expand, {}, true);
    // The kept map is what a changed item is compared with. Leaving this step out is a case of its
    // own, in which the model has nothing to compare and announces the row with all its content
    // roles.
    if (drawn) {
        for (int r = 0; r < model.rowCount(); ++r)
            (void)model.data(model.index(r), TranscriptListModel::RowRole);
    }

    QStringList seen;
    // A direct connection is used rather than a spy because the row's id is looked up while the
    // signal is being sent, when the row number is sure to fit the model.
    connect(&model, &QAbstractItemModel::dataChanged, this,
            [&](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                static const QHash<int, QString> names{{TranscriptListModel::KindRole, "kind"},
                                                       {TranscriptListModel::RowRole, "row"},
                                                       {TranscriptListModel::ViewRole, "view"},
                                                       {TranscriptListModel::TextRole, "text"}};
                for (int r = from.row(); r <= to.row(); ++r) {
                    QStringList shown;
                    // A role missing from the table is written as its number, so an unexpected
                    // role still shows up in the comparison. An empty role list, which in Qt means
                    // that everything changed, gives an entry with nothing after the colon.
                    for (const int role : roles)
                        shown << names.value(role, QString::number(role));
                    seen << model.itemId(r) + QStringLiteral(": ") + shown.join(QLatin1Char(','));
                }
            });
    std::vector<AgentEvent> history = shown;
    const std::vector<AgentEvent> more = caseEvents(added);
    history.insert(history.end(), more.begin(), more.end());
    // extend takes the whole history, old events included, and not just those that were added.
    model.extend(history);
    QCOMPARE(seen, announced);

    // What the rows show is the new items' all the same.
    TranscriptListModel fresh(nullptr);
    // A second model is built in one go from the full history with the same expansion. If an
    // announcement was skipped wrongly and a stale map kept, the first model's rows would differ
    // from these.
    auto *other = new TranscriptRowPresenter(nullptr, &settings, &fresh);
    fresh.setPresenter(other);
    if (!expand.isEmpty())
        other->setExpanded(expand, {}, true);
    fresh.reproject(history, std::nullopt);
    QCOMPARE(fresh.rowCount(), model.rowCount());
    for (int r = 0; r < model.rowCount(); ++r) {
        QCOMPARE(model.data(model.index(r), TranscriptListModel::RowRole).toMap(),
                 fresh.data(fresh.index(r), TranscriptListModel::RowRole).toMap());
        QCOMPARE(model.data(model.index(r), TranscriptListModel::TextRole).toString(),
                 fresh.data(fresh.index(r), TranscriptListModel::TextRole).toString());
    }
}

// The wording depends on the decision and on the stored decider: "mac-ui" reads as you,
// "always-rule" as an automatic approval, "system" as an automatic denial, and an unlisted device
// id as a paired device.
void TestTranscriptRowPresenter::approvalStatesOfAToolRow_data()
{
    QTest::addColumn<std::optional<ApprovalResolved>>("resolved");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("resolution");
    QTest::addColumn<QString>("requestColor");

    using R = std::optional<ApprovalResolved>;
    // Without an answer the resolution is empty and the request keeps its attention colour. Every
    // answered case, allowed or denied, turns it to secondary.
    QTest::newRow("waiting") << R() << "waiting" << "Waiting for approval" << "pause.circle.fill" << "" << "attention";
    QTest::newRow("allowed by you") << R(answer("AP1", Decision::allow(), "mac-ui")) << "allowed" << "Allowed"
                                    << "checkmark.circle.fill" << "Allowed by you" << "secondary";
    QTest::newRow("always allowed by you")
        << R(answer("AP1", Decision::allowAlways(AlwaysScope::toolName), "mac-ui")) << "allowed" << "Allowed"
        << "checkmark.circle.fill" << "Always allowed by you" << "secondary";
    QTest::newRow("denied by you") << R(answer("AP1", Decision::deny(), "mac-ui")) << "denied" << "Denied"
                                   << "octagon" << "Denied by you" << "secondary";
    // The decision is a plain allow, as in the first answered case. The decider alone makes it the
    // automatic state, with a word and a mark of its own.
    QTest::newRow("approved by a rule") << R(answer("AP1", Decision::allow(), "always-rule")) << "automatic"
                                        << "Approved automatically" << "checkmark.seal" << "Approved automatically"
                                        << "secondary";
    // The denial carries a reason, which is appended after a colon. The denial by the user has
    // none and ends without one.
    QTest::newRow("denied at the run's end")
        << R(answer("AP1", Decision::deny(QStringLiteral("Run ended")), "system")) << "denied" << "Denied"
        << "octagon" << "Denied automatically: Run ended" << "secondary";
    QTest::newRow("allowed on an unknown device") << R(answer("AP1", Decision::allow(), "d-81f2")) << "allowed"
                                                  << "Allowed" << "checkmark.circle.fill"
                                                  << "Allowed by a paired device" << "secondary";
}

// The collapsed row tells the four states apart by word and mark; the answer reads in plain
// words, never as the stored decider; an answered request loses its warning colour.
void TestTranscriptRowPresenter::approvalStatesOfAToolRow()
{
    QFETCH(std::optional<ApprovalResolved>, resolved);
    QFETCH(QString, state);
    QFETCH(QString, word);
    QFETCH(QString, icon);
    QFETCH(QString, resolution);
    QFETCH(QString, requestColor);

    SettingsStore settings;
    TranscriptListModel model(nullptr);
    auto *presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
    model.setPresenter(presenter);
    model.reproject(gatedCall(resolved), std::nullopt);

    // The state is read from the call's row, the colour from the request's line and the wording
    // from the answer's line, so the three rows have to agree on one approval.
    const QVariantMap tool = rowWithId(model, QStringLiteral("tool-b1"));
    QCOMPARE(tool.value("approval").toString(), state);
    QCOMPARE(tool.value("approvalText").toString(), word);
    QCOMPARE(tool.value("approvalIcon").toString(), icon);
    QCOMPARE(tool.value("approvalResolution").toString(), resolution);
    QCOMPARE(rowWithId(model, QStringLiteral("seq-3")).value("color").toString(), requestColor);
    // The line seq-4 exists only when there is an answer. It shows the same words as the
    // resolution in the call's row.
    if (resolved) {
        const QVariantMap line = rowWithId(model, QStringLiteral("seq-4"));
        QCOMPARE(line.value("text").toString(), resolution);
        QVERIFY(!line.value("text").toString().contains(resolved->decidedBy));
    }
}

// The answer arriving later redraws the call's row and the request's line, and nothing else.
void TestTranscriptRowPresenter::anAnswerRedrawsTheCallAndTheRequest()
{
    SettingsStore settings;
    TranscriptListModel model(nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    auto *presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
    model.setPresenter(presenter);
    std::vector<AgentEvent> events = gatedCall(std::nullopt);
    // The reply goes in front with sequence number 0, so the numbers of the gated call, and with
    // them the row ids, stay the same. It is the row that must not be redrawn.
    events.insert(events.begin(), transcriptEvent(Kind::assistantText({"m1", "Let me try", false, {}}), 0));
    model.reproject(events, std::nullopt);
    // All rows are drawn first, so that the presenter has recorded which of them depend on the
    // approval.
    for (int r = 0; r < model.rowCount(); ++r)
        (void)model.data(model.index(r), TranscriptListModel::RowRole);
    QCOMPARE(rowWithId(model, QStringLiteral("tool-b1")).value("approval").toString(), QStringLiteral("waiting"));

    QSignalSpy changed(presenter, &TranscriptRowPresenter::rowsChanged);
    events.push_back(transcriptEvent(Kind::approvalResolved(answer("AP1", Decision::deny(), "mac-ui")), 4));
    model.extend(events);
    // The list is compared unsorted, so the order of the ids is part of the check. The answer's
    // own line, seq-4, is missing because it is a new row and not a redrawn one.
    QCOMPARE(spiedIds(changed), (QStringList{QStringLiteral("seq-3"), QStringLiteral("tool-b1")}));
    QCOMPARE(rowWithId(model, QStringLiteral("tool-b1")).value("approvalText").toString(), QStringLiteral("Denied"));
    QCOMPARE(rowWithId(model, QStringLiteral("seq-3")).value("color").toString(), QStringLiteral("secondary"));
    QCOMPARE(rowWithId(model, QStringLiteral("seq-4")).value("text").toString(), QStringLiteral("Denied by you"));
}

// Feeds growing text to the block model as a streamed reply would and counts its signals. Blocks
// that stay equal must send nothing, a block that grows is changed in place, and new ones are
// inserted, so a view keeps the delegates it has.
void TestTranscriptRowPresenter::markdownBlocksUpdateInPlace()
{
    MarkdownBlockModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    model.setMarkdown(QStringLiteral("Intro"));
    model.setMarkdown(QStringLiteral("Intro\n```\nlet a"));
    // Of the three blocks, the intro was inserted by the first call and the code block by the
    // second. This call changes the code and inserts the table, which gives 3 insertions and 1
    // change in all.
    model.setMarkdown(QStringLiteral("Intro\n```\nlet a = 1\n```\n| h | i |\n|---|---|\n| 1 |"));
    QCOMPARE(model.count(), 3);
    // The intro never changed: only the code block was updated, the table added.
    QCOMPARE(inserted.count(), 3);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
    // The fence closed in the last step, and the fence lines are not part of the code.
    QCOMPARE(model.data(model.index(1), MarkdownBlockModel::CodeRole).toString(), QStringLiteral("let a = 1"));
    QCOMPARE(model.data(model.index(2), MarkdownBlockModel::ColumnCountRole).toInt(), 2);
    // The header gives 2 cells. The row "| 1 |" has a single cell and is filled up to the column
    // count of 2, so there are 4 and not 3.
    QCOMPARE(model.data(model.index(2), MarkdownBlockModel::CellsRole).toList().size(), 4);
    // Unchanged blocks are cut from the newest text, so no older version of it is kept.
    for (const MarkdownBlock &block : model.blocks()) {
        // A block holds a view into the text and no copy. Its start and end must lie inside the
        // newest buffer, also for the intro, whose content did not change but whose view had to be
        // moved over.
        const QChar *text = model.markdown().constData();
        QVERIFY(block.view().data() >= text && block.view().data() <= text + model.markdown().size());
    }

    model.setMarkdown(QStringLiteral("Intro"));
    QCOMPARE(model.count(), 1);
    // The code block and the table go in one removal signal, because they are neighbours at the
    // end.
    QCOMPARE(removed.count(), 1);

    // A paragraph that turns out to be a table's first line is a block of another kind, for
    // another delegate: it comes anew rather than changed in place.
    model.setMarkdown(QStringLiteral("```\nlet a\n```\n| h | i |"));
    QCOMPARE(model.data(model.index(1), MarkdownBlockModel::BlockKindRole).toString(), QStringLiteral("text"));
    changed.clear();
    inserted.clear();
    removed.clear();
    // The divider line turns the paragraph above it into a table header. The count stays 2, so one
    // removal and one insertion are expected, both at index 1, and no change in place.
    model.setMarkdown(QStringLiteral("```\nlet a\n```\n| h | i |\n|---|---|"));
    QCOMPARE(model.count(), 2);
    QCOMPARE(model.data(model.index(1), MarkdownBlockModel::BlockKindRole).toString(), QStringLiteral("table"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(inserted.count(), 1);
    // The second argument of rowsInserted is the first inserted row.
    QCOMPARE(inserted.first().at(1).toInt(), 1);
    // The spy was never cleared, so this covers every step of the test.
    QCOMPARE(reset.count(), 0);
}

// A worktree document's blocks link its files, in lines and table cells alike; switching
// re-renders every block in place.
void TestTranscriptRowPresenter::markdownBlocksOfADocumentLinkItsFiles()
{
    MarkdownBlockModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Makes two blocks: a line with a relative link and a mail link, and a table with a relative
    // link in its header cell.
    model.setMarkdown(QStringLiteral("See [notes](notes.md) or [mail](mailto:a@example.com)\n\n| [b](x.md) |\n|---|\n| c |"));
    QCOMPARE(model.count(), 2);
    // Joins the HTML of the line with that of all table cells, read anew on each use, so one
    // search covers both places a link can stand in.
    const auto html = [&] {
        QString all = model.data(model.index(0), MarkdownBlockModel::HtmlRole).toString();
        for (const QVariant &cell : model.data(model.index(1), MarkdownBlockModel::CellsRole).toList())
            all += cell.toString();
        return all;
    };
    QVERIFY(!html().contains(QLatin1String("href=\"notes.md\"")));
    QVERIFY(!html().contains(QLatin1String("href=\"x.md\"")));
    // With document links off, relative targets are not made into links and the mail address is.
    // Switching the mode turns both around, as the second set of checks shows.
    QVERIFY(html().contains(QLatin1String("href=\"mailto:a@example.com\"")));

    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setDocumentLinks(true);
    QCOMPARE(reset.count(), 0);
    // One signal covers both blocks, which is why its last row, the second argument, is compared
    // with index 1.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), 1);
    QVERIFY(html().contains(QLatin1String("href=\"notes.md\"")));
    QVERIFY(html().contains(QLatin1String("href=\"x.md\"")));
    QVERIFY(!html().contains(QLatin1String("href=\"mailto")));
    // Setting the mode it already has renders nothing again.
    model.setDocumentLinks(true);
    QCOMPARE(changed.count(), 1);
}

QTEST_MAIN(TestTranscriptRowPresenter)
#include "tst_transcriptrowpresenter.moc"
