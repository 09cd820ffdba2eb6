/*
 * Shows transcript events in a real Quick window and checks the QML rows that result: which
 * delegates appear, how clicks and keys open them, and whether streamed changes reuse the
 * delegates already drawn. A test hands events to a TranscriptScene, waits until its window is
 * exposed, then finds items by name or row id. Expansion is read back from the presenter, drawing
 * from the items themselves. The streaming tests hold item pointers from before an append and
 * compare them afterwards, so a delegate made anew fails even if it looks the same. QTRY waits let
 * pending updates settle before the plain checks that depend on them.
 */
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "TranscriptItems.h"
#include "TranscriptScene.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// KELVANE_FIXTURES_DIR has to expand to a string literal, since it is joined to the path at
// compile time.
const QString kFixture = QStringLiteral(KELVANE_FIXTURES_DIR "/transcript/every-kind.jsonl");

// Left-clicks an item at a point in its own coordinates. A negative x, as in the default, stands
// for "no point given", so a caller cannot aim left of the item.
void click(QQuickWindow *window, QQuickItem *item, QPointF at = {-1, -1})
{
    // QVERIFY returns from this helper alone: a null item marks the test as failed, but the
    // calling test carries on with its next line.
    QVERIFY(item);
    // The default point is the horizontal middle, at most 12 pixels down, so that a tall open card
    // is hit near its top and not in its content. An item of 300 by 80 is clicked at (150, 12),
    // one of 300 by 16 at (150, 8).
    if (at.x() < 0)
        at = QPointF(item->width() / 2, qMin(item->height() / 2, 12.0));
    // mouseClick takes window coordinates, hence the mapping out of the item's own system.
    QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(at).toPoint());
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data is not
// a test: it fills the table for the slot of the same name, which then runs once per row.
class TestTranscriptDelegates final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void everyKindLoads_data();
    void everyKindLoads();
    void cardsExpandThroughThePresenter();
    void rowsFollowANewPresenter();
    void bubblesFollowTheRevertFlag();
    void cardsOpenFromTheKeyboard_data();
    void cardsOpenFromTheKeyboard();
    void streamingReplyKeepsItsBlocks();
    void aParagraphTurningIntoATableIsDrawnAsOne();
    void streamingParagraphKeepsItsLines_data();
    void streamingParagraphKeepsItsLines();
    void growingToolGroupKeepsItsLines();
};

// Both rows load the same fixture; the flag goes to the scene's constructor, so the delegates are
// created under either setting.
void TestTranscriptDelegates::everyKindLoads_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// Checks the fixture twice: first that the model reports the expected row kinds, then that items
// with the matching names exist in the scene. A kind the model knows but no delegate draws passes
// the first loop and fails the second.
void TestTranscriptDelegates::everyKindLoads()
{
    QFETCH(bool, dark);
    TranscriptScene scene(dark);
    QVERIFY(scene.window);
    const std::vector<AgentEvent> events = loadFixtureEvents(kFixture);
    // Guards against a fixture that is missing or cut short, which would otherwise show up later
    // as a puzzling missing kind.
    QVERIFY(events.size() > 40);
    scene.show(events);
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));

    // Every row kind of the dispatch appears once at least, from the fixture alone.
    QSet<QString> kinds;
    for (int r = 0; r < scene.model.rowCount(); ++r)
        kinds << scene.model.data(scene.model.index(r), TranscriptListModel::RowRole).toMap().value("kind").toString();
    // A new row kind needs an entry in this list, an item name in the list below and an event in
    // the fixture, or it goes untested here.
    for (RowKind kind : {RowKind::markdown, RowKind::thinking, RowKind::eventLine, RowKind::userBubble,
                         RowKind::toolResult, RowKind::authError, RowKind::toolCall, RowKind::toolGroup,
                         RowKind::orchestration, RowKind::subagent, RowKind::answerCard, RowKind::gitBlock,
                         RowKind::hostExecTool})
        QVERIFY2(kinds.contains(rawValue(kind)), qPrintable(rawValue(kind)));

    // The last two names are parts found inside cards, not row kinds, so this list is longer than
    // the one above.
    for (const char *name : {"markdownView", "thinkingRow", "eventLine", "userBubble", "toolResultLine",
                             "authErrorRow", "toolCallCard", "toolGroupCard", "orchestrationCard", "subagentCard",
                             "answerCard", "gitBlockCard", "hostExecToolCard", "summaryLine",
                             "commandDisclosure"})
        QVERIFY2(!scene.all(QString::fromLatin1(name)).isEmpty(), name);

    // The sign-in row of a Claude Code chat offers the log-in button.
    const QList<QQuickItem *> auth = scene.all(QStringLiteral("authErrorRow"));
    // The fixture must hold exactly one sign-in error; a second one added to it breaks this line.
    QCOMPARE(auth.size(), 1);
    QVERIFY(itemNamed(auth.first(), QStringLiteral("logIn"))->isVisible());
}

// Relies on fixed ids in the fixture: the group toolgroup-g1, the lone call tool-r1 and the commit
// tool-c1. Renaming or regrouping those calls there breaks the lookups here.
void TestTranscriptDelegates::cardsExpandThroughThePresenter()
{
    TranscriptScene scene;
    scene.show(loadFixtureEvents(kFixture));
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));

    // A group opens into its calls and closes again with "Collapse".
    QQuickItem *group = scene.row(QStringLiteral("toolgroup-g1"));
    QVERIFY(group);
    QCOMPARE(scene.all(QStringLiteral("toolCallBody")).size(), 1); // the lone Read call
    click(scene.window, itemNamed(group, QStringLiteral("toolGroupCard")));
    QTRY_VERIFY(scene.presenter->isExpanded(QStringLiteral("toolgroup-g1")));
    // Opening the group adds the bodies of its three calls to the lone one: 1 + 3 = 4. Closing it
    // has to bring the count back to 1.
    QTRY_COMPARE(scene.all(QStringLiteral("toolCallBody")).size(), 4);
    // The button is looked up once, so the wait that follows covers its becoming visible, not its
    // creation. Waiting for the four bodies first gives the opened content time to exist.
    QQuickItem *collapse = itemNamed(scene.row(QStringLiteral("toolgroup-g1")), QStringLiteral("collapse"));
    QTRY_VERIFY(collapse && collapse->isVisible());
    click(scene.window, collapse);
    QTRY_VERIFY(!scene.presenter->isExpanded(QStringLiteral("toolgroup-g1")));
    QTRY_COMPARE(scene.all(QStringLiteral("toolCallBody")).size(), 1);

    // The lone call shows its output on a tap.
    QQuickItem *read = scene.row(QStringLiteral("tool-r1"));
    click(scene.window, itemNamed(read, QStringLiteral("toolCallBody")));
    QTRY_VERIFY(scene.presenter->isExpanded(QStringLiteral("tool-r1")));

    // The commit card's command disclosure.
    QQuickItem *disclosure = itemNamed(scene.row(QStringLiteral("tool-c1")), QStringLiteral("commandDisclosure"));
    QVERIFY(disclosure && disclosure->isVisible());
    // An explicit point near the left edge replaces the helper's default of the horizontal middle.
    click(scene.window, disclosure, QPointF(20, 6));
    // The disclosure's state is asked for by row id plus the part name "command", unlike the
    // whole-row queries above.
    QTRY_VERIFY(scene.presenter->isExpanded(QStringLiteral("tool-c1"), QStringLiteral("command")));
}

// Rows drawn before the list is given another presenter act through the new one.
void TestTranscriptDelegates::rowsFollowANewPresenter()
{
    // The group item is fetched before the swap and used after it. Were the row rebuilt for the
    // new presenter, the old pointer would not serve, so the test also requires the row to stay.
    TranscriptScene scene;
    scene.show(loadFixtureEvents(kFixture));
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));
    QQuickItem *group = scene.row(QStringLiteral("toolgroup-g1"));
    QVERIFY(group);
    auto *later = new TranscriptRowPresenter(nullptr, &scene.settings, &scene.model);
    later->setWorktreeRoot(QStringLiteral("/work/repo"));
    scene.model.setPresenter(later);
    // This wait has to come before the click, or the tap could still reach the earlier presenter.
    QTRY_COMPARE(group->property("presenter").value<QObject *>(), later);
    click(scene.window, itemNamed(group, QStringLiteral("toolGroupCard")));
    QTRY_VERIFY(later->isExpanded(QStringLiteral("toolgroup-g1")));
    // Checking the first presenter too shows that the tap was not handled by both. It must
    // therefore still be alive after setPresenter.
    QVERIFY(!scene.presenter->isExpanded(QStringLiteral("toolgroup-g1")));
}

// The revert button follows the presenter's flag in the bubble already drawn: no row is
// redrawn for it.
void TestTranscriptDelegates::bubblesFollowTheRevertFlag()
{
    TranscriptScene scene;
    scene.show(loadFixtureEvents(kFixture));
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));
    const QList<QQuickItem *> bubbles = scene.all(QStringLiteral("userBubble"));
    QVERIFY(!bubbles.isEmpty());
    // Collects the visibility of the revert buttons afresh at each call, one entry per bubble in
    // the order the scene returns them. With two bubbles and the flag off the result is {false,
    // false}.
    const auto reverts = [&] {
        QList<bool> shown;
        for (QQuickItem *bubble : scene.all(QStringLiteral("userBubble")))
            shown << itemNamed(bubble, QStringLiteral("bubbleRevert"))->isVisible();
        return shown;
    };
    QCOMPARE(reverts(), QList<bool>(bubbles.size(), false));

    // The spy has to exist before the flag first changes, as it counts only signals sent after its
    // creation.
    QSignalSpy changed(&scene.model, &QAbstractItemModel::dataChanged);
    scene.presenter->setRevertAvailable(true);
    // Compared without a wait: the flag has to reach the buttons before setRevertAvailable
    // returns.
    QCOMPARE(reverts(), QList<bool>(bubbles.size(), true));
    scene.presenter->setRevertAvailable(false);
    QCOMPARE(reverts(), QList<bool>(bubbles.size(), false));
    QCOMPARE(changed.count(), 0);
    // Equal lists mean the same item pointers in the same order, so no bubble was replaced along
    // the way.
    QCOMPARE(scene.all(QStringLiteral("userBubble")), bubbles);
}

// The row id serves both to find the row and to query the presenter. Keys travel as int and are
// cast back to Qt::Key in the test. Return is the main key and Enter the keypad one, so the two
// are covered separately.
void TestTranscriptDelegates::cardsOpenFromTheKeyboard_data()
{
    QTest::addColumn<QString>("rowId");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("key");
    QTest::newRow("group, space") << "toolgroup-g1" << "toolGroupHeader" << int(Qt::Key_Space);
    QTest::newRow("group, return") << "toolgroup-g1" << "toolGroupHeader" << int(Qt::Key_Return);
    QTest::newRow("lone call, space") << "tool-r1" << "toolCallHeader" << int(Qt::Key_Space);
    QTest::newRow("lone call, enter") << "tool-r1" << "toolCallHeader" << int(Qt::Key_Enter);
}

// Drives a card header without the mouse: Tab moves focus onto it, one key press opens the card
// and a second closes it.
void TestTranscriptDelegates::cardsOpenFromTheKeyboard()
{
    QFETCH(QString, rowId);
    QFETCH(QString, header);
    QFETCH(int, key);
    TranscriptScene scene;
    scene.show(loadFixtureEvents(kFixture));
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));

    QQuickItem *target = itemNamed(scene.row(rowId), header);
    QVERIFY(target);
    QVERIFY(target->activeFocusOnTab());
    // Tab reaches the header from the item before it in the focus chain.
    QQuickItem *before = target->nextItemInFocusChain(false);
    QVERIFY(before);
    // Focus is placed one item earlier so that a real Tab press does the last step; focusing the
    // header directly would not prove that Tab can reach it.
    before->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(scene.window, Qt::Key_Tab);
    QTRY_VERIFY(target->hasActiveFocus());
    QQuickItem *ring = itemNamed(target, QStringLiteral("focusRing"));
    QVERIFY(ring && ring->isVisible());

    QTest::keyClick(scene.window, Qt::Key(key));
    QTRY_VERIFY(scene.presenter->isExpanded(rowId));
    // The second press goes to whatever holds focus now, so the header must keep focus while its
    // card opens.
    QTest::keyClick(scene.window, Qt::Key(key));
    QTRY_VERIFY(!scene.presenter->isExpanded(rowId));
}

// The first text ends inside an open code fence, giving an intro block and a code block. The delta
// continues the code line to "first second", closes the fence and starts a third block. Both
// events carry the id s1, so they feed one row, assist-s1.
void TestTranscriptDelegates::streamingReplyKeepsItsBlocks()
{
    using Kind = AgentEvent::Kind;
    TranscriptScene scene;
    std::vector<AgentEvent> events{
        transcriptEvent(Kind::assistantText({"s1", "Intro line\n```\nfirst", true, {}}), 1),
    };
    scene.show(events);
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));
    QQuickItem *view = itemNamed(scene.row(QStringLiteral("assist-s1")), QStringLiteral("markdownView"));
    QVERIFY(view);
    const QList<QQuickItem *> before = view->childItems();

    scene.append(transcriptEvent(Kind::assistantText({"s1", " second\n```\nAfter the code.", true, {}}), 2));
    QTRY_COMPARE(itemNamed(scene.row(QStringLiteral("assist-s1")), QStringLiteral("markdownView")), view);
    // Counting relative to the earlier size leaves room for children of the view that are not
    // blocks.
    QTRY_COMPARE(view->childItems().size(), before.size() + 1);
    // The intro and the code block are the same delegates, updated in place.
    for (QQuickItem *item : before)
        QVERIFY(view->childItems().contains(item));
}

// A table's first line streams in as a paragraph; once its separator comes, the block is drawn
// as a table, with no paragraph left in its place.
void TestTranscriptDelegates::aParagraphTurningIntoATableIsDrawnAsOne()
{
    using Kind = AgentEvent::Kind;
    TranscriptScene scene;
    scene.show({transcriptEvent(Kind::assistantText({"s1", "| Name | Size |", true, {}}), 1)});
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));
    QTRY_COMPARE(itemsNamed(scene.row(QStringLiteral("assist-s1")), QStringLiteral("markdownText")).size(), 1);

    scene.append(transcriptEvent(Kind::assistantText({"s1", "\n|---|---|\n| parser | 12 |", true, {}}), 2));
    // Two columns times two rows, the header and the parser line, make four cells.
    QTRY_COMPARE(itemsNamed(scene.row(QStringLiteral("assist-s1")), QStringLiteral("markdownCell")).size(), 4);
    QCOMPARE(itemsNamed(scene.row(QStringLiteral("assist-s1")), QStringLiteral("markdownText")).size(), 0);
}

// The starting text is "- one\n- two". The first delta lengthens its last line and keeps two
// lines; the second begins with a line break and makes three.
void TestTranscriptDelegates::streamingParagraphKeepsItsLines_data()
{
    QTest::addColumn<QString>("delta");
    QTest::addColumn<QStringList>("texts"); // the lines' texts after the delta
    QTest::newRow("the last line grows") << QStringLiteral(" and more") << QStringList{"one", "two and more"};
    QTest::newRow("a line is added") << QStringLiteral("\n- three") << QStringList{"one", "two", "three"};
}

// A reply's paragraph is one text item for all its lines: a delta to its last line updates that
// item in place, and it shows every line, one per paragraph of its text.
void TestTranscriptDelegates::streamingParagraphKeepsItsLines()
{
    QFETCH(QString, delta);
    QFETCH(QStringList, texts);
    using Kind = AgentEvent::Kind;
    TranscriptScene scene;
    std::vector<AgentEvent> events{transcriptEvent(Kind::assistantText({"s1", "- one\n- two", true, {}}), 1)};
    scene.show(events);
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));
    const auto paragraphs = [&] {
        return itemsNamed(scene.row(QStringLiteral("assist-s1")), QStringLiteral("markdownText"));
    };
    // Reads the displayed text through the item's QML method getText, called by name, over its
    // full length. Lines come back joined by the Unicode paragraph separator, not by "\n", so that
    // is the character to split on.
    const auto shownLines = [](QQuickItem *edit) {
        QString plain;
        QMetaObject::invokeMethod(edit, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                                  Q_ARG(int, edit->property("length").toInt()));
        return plain.split(QChar::ParagraphSeparator);
    };
    QTRY_COMPARE(paragraphs().size(), 1);
    QQuickItem *before = paragraphs().first();
    QTRY_COMPARE(shownLines(before).size(), 2);

    scene.append(transcriptEvent(Kind::assistantText({"s1", delta, true, {}}), 2));
    // When the last line merely grows, the count is 2 before and after and this wait passes at
    // once; the next one, on the last line's text, is what awaits the update.
    QTRY_COMPARE(shownLines(before).size(), texts.size());
    QTRY_VERIFY(shownLines(before).last().contains(texts.last()));
    // The list must hold the earlier item and nothing else, which rules out both a replacement and
    // a second text item for the added line.
    QCOMPARE(paragraphs(), QList<QQuickItem *>{before});
    const QStringList lines = shownLines(before);
    // The sizes were matched above, so the index stays in range. Only the bullet at the start and
    // the text at the end are checked, leaving the spacing between them open.
    for (qsizetype i = 0; i < texts.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(u'\u2022') && lines.at(i).endsWith(texts.at(i)), qPrintable(lines.at(i)));
}

// A call joining a tool group changes its summary lines; the lines that stay are the same
// delegates, and the changed one is updated in place.
void TestTranscriptDelegates::growingToolGroupKeepsItsLines()
{
    using Kind = AgentEvent::Kind;
    const auto call = [](const char *id, const char *name, const char *path) {
        return ToolCall{id, name, JSONValue::object({{QStringLiteral("file_path"), path}}), std::nullopt};
    };
    // Produces a finished call as three events that take three sequence numbers in a row, which is
    // why the calls below start at 1, 4 and 7.
    const auto done = [&](const ToolCall &c, int seq) {
        return std::vector<AgentEvent>{transcriptEvent(Kind::toolCallStarted(c), seq),
                                       transcriptEvent(Kind::toolCallCompleted(c), seq + 1),
                                       transcriptEvent(Kind::toolResult({c.toolCallID, JSONValue(QStringLiteral("ok")), false}), seq + 2)};
    };
    TranscriptScene scene;
    std::vector<AgentEvent> events = done(call("e1", "Edit", "/w/a.cpp"), 1);
    for (AgentEvent &e : done(call("r1", "Read", "/w/b.cpp"), 4))
        events.push_back(std::move(e));
    scene.show(events);
    QVERIFY(QTest::qWaitForWindowExposed(scene.window));
    // The row id comes from the first call of the group, e1, so it stays the same when later calls
    // join.
    const auto lines = [&] { return itemsNamed(scene.row(QStringLiteral("toolgroup-e1")), QStringLiteral("summaryLine")); };
    QTRY_COMPARE(lines().size(), 2);
    const QList<QQuickItem *> before = lines();
    const QString lastBefore = before.at(1)->property("text").toString();

    for (AgentEvent &e : done(call("r2", "Read", "/w/c.cpp"), 7))
        scene.append(std::move(e));
    // The second Read joins the existing Read line, so the count stays at 2 and a changed text is
    // the sign that the update arrived. The size is tested first to keep at(1) in range during the
    // wait.
    QTRY_VERIFY(lines().size() == 2 && lines().at(1)->property("text").toString() != lastBefore);
    QCOMPARE(lines().at(0), before.at(0));
    QCOMPARE(lines().at(1), before.at(1));
}

// Creates the application object that windows need and runs the slots. The moc output is included
// below because a Q_OBJECT class declared in a .cpp file needs it in the same translation unit.
QTEST_MAIN(TestTranscriptDelegates)
#include "tst_transcriptdelegates.moc"
