// Subagent and orchestration cards: the readers of a subagent call, and the cards drawn over a
// fixture transcript with subagents, opened to their own transcripts, which follow new events
// in place.

#include "Theme/Icons.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "TranscriptScene.h"
#include "TranscriptView/SubagentCards.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

namespace {

// The directory macro must expand to a string literal, since it is joined to the file name at
// compile time.
const QString kSubagentFixture = QStringLiteral(KELVANE_FIXTURES_DIR "/transcript/subagents.jsonl");

// Builds a Task call from JSON text. The text need not be an object, which lets the reader tests
// pass malformed input; the id is the same for each call.
ToolCall call(const char *input)
{
    return {QStringLiteral("t"), QStringLiteral("Task"), JSON::decode<JSONValue>(QByteArray(input)), std::nullopt};
}

// The argument has three states: no value leaves the call without a result, which counts as
// running, false gives it a successful result and true a failed one.
TranscriptToolEntry entry(std::optional<bool> failed)
{
    TranscriptToolEntry e{call("{}"), std::nullopt, true, {}};
    if (failed)
        e.result = ToolResult{QStringLiteral("t"), JSONValue(QStringLiteral("r")), *failed};
    return e;
}

// Clicks at half the item's width and 12 pixels below its top edge. The point is mapped to scene
// coordinates because the mouse event goes to the window, not to the item. For a null item the
// check fails and no click is sent.
void clickCard(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, 12)).toPoint());
}

// Scans the model for the row with this id. An unknown id gives an empty map, so reading a key
// from the result yields an invalid value, not a crash.
QVariantMap rowOf(const TranscriptScene &scene, const QString &id)
{
    for (int r = 0; r < scene.model.rowCount(); ++r) {
        if (scene.model.itemId(r) == id)
            return scene.model.data(scene.model.index(r), TranscriptListModel::RowRole).toMap();
    }
    return {};
}

// The marker keeps a missing item apart from one whose text is empty.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QStringLiteral("<none>");
}

} // namespace

// The first two tests feed hand-built calls to the readers. The last two draw the fixture, so
// their ids, such as tool-s1 and toolgroup-o1, must stay in step with that file.
class TestSubagentCards final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void readers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<std::optional<QString>>("type");
        QTest::addColumn<QString>("task");
        const std::optional<QString> none;
        QTest::newRow("trimmed type and description")
            << QByteArray(R"({"subagent_type":" \n reviewer\n","description":"  Check it ","prompt":"p"})")
            << std::optional(QStringLiteral("reviewer")) << QStringLiteral("Check it");
        // Text of spaces alone counts as missing: the type becomes no value, and the task label
        // moves on from the description to the trimmed prompt.
        QTest::newRow("blank type, blank description: the prompt")
            << QByteArray(R"({"subagent_type":"   ","description":" ","prompt":" Do it "})") << none
            << QStringLiteral("Do it");
        // A value that is not a string is ignored, not converted, so the type is absent and never
        // "7".
        QTest::newRow("a number for a type") << QByteArray(R"({"subagent_type":7,"description":"d"})") << none
                                             << QStringLiteral("d");
        // With a numeric description and an empty prompt, neither source is usable and the fixed
        // label remains.
        QTest::newRow("nothing usable") << QByteArray(R"({"description":3,"prompt":""})") << none
                                        << QStringLiteral("Subagent task");
        QTest::newRow("not an object") << QByteArray(R"(["a"])") << none << QStringLiteral("Subagent task");
    }
    void readers()
    {
        QFETCH(QByteArray, input);
        QFETCH(std::optional<QString>, type);
        QFETCH(QString, task);
        QCOMPARE(Subagent::type(call(input.constData())), type);
        QCOMPARE(Subagent::taskLabel(call(input.constData())), task);
    }

    void overallState_data()
    {
        QTest::addColumn<QList<int>>("results"); // -1 none, 0 done, 1 failed
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("line");
        QTest::newRow("two running") << QList<int>{-1, -1} << "running" << QStringLiteral("2 subagents \u00B7 0 done");
        // A failed call counts as finished in the line, hence 1 done, while the state is failed
        // even though the other call still runs.
        QTest::newRow("failure outranks running") << QList<int>{1, -1} << "failed"
                                                  << QStringLiteral("2 subagents \u00B7 1 done");
        QTest::newRow("all done") << QList<int>{0, 0} << "done" << QStringLiteral("2 subagents \u00B7 2 done");
        // An empty list counts as done, since no call in it is running or failed.
        QTest::newRow("none") << QList<int>{} << "done" << QStringLiteral("0 subagents \u00B7 0 done");
    }
    void overallState()
    {
        QFETCH(QList<int>, results);
        QFETCH(QString, state);
        QFETCH(QString, line);
        std::vector<TranscriptToolEntry> calls;
        // Turns the table's numbers into the helper's three states: -1 becomes no value, 0 becomes
        // false and 1 becomes true.
        for (int r : results)
            calls.push_back(entry(r < 0 ? std::nullopt : std::optional(r == 1)));
        QCOMPARE(Subagent::stateName(Subagent::overall(calls)), state);
        QCOMPARE(Subagent::countLine(calls), line);
        // The icon names are plain strings, so a misspelt one would compile; asking the icon table
        // catches it here.
        for (SubagentRunState s : {SubagentRunState::done, SubagentRunState::failed})
            QVERIFY(Icons::knows(Subagent::stateIcon(s)));
    }

    void cardsOverTheFixture()
    {
        TranscriptScene scene(false, 760, 3000);
        scene.show(loadFixtureEvents(kSubagentFixture));
        QVERIFY(QTest::qWaitForWindowExposed(scene.window));

        // The running subagent: type in its title, a working chip even though its call finished.
        QQuickItem *running = scene.row(QStringLiteral("tool-s1"));
        QVERIFY(running);
        QCOMPARE(textOf(itemNamed(running, "subagentTitle")), QStringLiteral("Subagent \u00B7 code-reviewer"));
        QCOMPARE(textOf(itemNamed(running, "subagentTask")), QStringLiteral("Review the parser change"));
        QCOMPARE(itemNamed(running, "subagentChip")->property("label").toString(), QStringLiteral("Working"));
        // The failed one shows its prompt, cut to two lines while collapsed.
        QQuickItem *failed = scene.row(QStringLiteral("tool-s2"));
        QCOMPARE(itemNamed(failed, "subagentChip")->property("label").toString(), QStringLiteral("Failed"));
        QCOMPARE(textOf(itemNamed(failed, "subagentTitle")), QStringLiteral("Subagent"));
        // The item reports truncation only when its layout really cut the text, so this checks the
        // drawing and not just the string.
        QVERIFY(itemNamed(failed, "subagentTask")->property("truncated").toBool());

        // The three launched together.
        const QVariantMap group = rowOf(scene, QStringLiteral("toolgroup-o1"));
        QCOMPARE(group.value("kind").toString(), QStringLiteral("orchestration"));
        QQuickItem *orchestration = scene.row(QStringLiteral("toolgroup-o1"));
        QCOMPARE(textOf(itemNamed(orchestration, "orchestrationTitle")), QStringLiteral("Multiple Subagents"));
        // Two of three are done and the third keeps the whole group at Working, the same rule that
        // the overall state follows.
        QCOMPARE(textOf(itemNamed(orchestration, "orchestrationCount")), QStringLiteral("3 subagents \u00B7 2 done"));
        QCOMPARE(itemNamed(orchestration, "orchestrationChip")->property("label").toString(), QStringLiteral("Working"));
        const QVariantList agents = group.value("agents").toList();
        QCOMPARE(agents.size(), 3);
        // The first label joins a type and a task with a dash; the last one is a task alone.
        QCOMPARE(agents.at(0).toMap().value("label").toString(), QStringLiteral("test-writer \u2014 Write parser tests"));
        QCOMPARE(agents.at(2).toMap().value("label").toString(), QStringLiteral("Check the changelog"));
        // The one still running has nothing to open.
        QVERIFY(!agents.at(1).toMap().value("hasDetail").toBool());
    }

    // One continuous story on a single scene: each step builds on the cards opened and the events
    // appended before it, so the steps cannot be reordered freely.
    void openedCardsFollowTheirSubagent()
    {
        TranscriptScene scene(false, 760, 3000);
        scene.show(loadFixtureEvents(kSubagentFixture));
        QVERIFY(QTest::qWaitForWindowExposed(scene.window));

        clickCard(scene.window, itemNamed(scene.row(QStringLiteral("tool-s1")), "subagentHeader"));
        QTRY_VERIFY(scene.presenter->isExpanded(QStringLiteral("tool-s1")));
        auto *stream = qvariant_cast<SubagentStream *>(rowOf(scene, QStringLiteral("tool-s1")).value("stream"));
        QVERIFY(stream);
        // The tester stays attached for the rest of the test and checks the stream's signals and
        // indexes at each later change. It is declared after the scene, so it is destroyed first.
        QAbstractItemModelTester tester(stream, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(stream->count() >= 3);
        // The rows inside know they stand in a subagent: no log-in, no model lines.
        QTRY_VERIFY(scene.row(QStringLiteral("assist-c1")));
        // The guarded pointer turns null if the item is destroyed, which is how the test later
        // tells a kept row from one built anew.
        QPointer<QQuickItem> firstChild = scene.row(QStringLiteral("assist-c1"));
        // Taken as a baseline: if the count is unchanged after the append, the new event was
        // handled without projecting the whole transcript again.
        const qint64 projections = scene.model.fullProjections();

        // The subagent goes on: its new row appears in the open card, the rows before stay.
        const int before = stream->count();
        // The last member names the subagent's call, which is what places this text in the open
        // card. The false marks a whole message, where the deltas below pass true.
        TextChunk more{QStringLiteral("c3"), QStringLiteral("Writing the review now."), false, QStringLiteral("s1")};
        scene.append(AgentEvent(SessionID(QStringLiteral("AGENTS")), 100, Timestamp(5000), BackendID::claudeCode,
                                std::nullopt, Kind::assistantText(more)));
        QTRY_VERIFY(scene.row(QStringLiteral("assist-c3")));
        // Exactly one row more: a rebuilt or doubled entry would change the count differently.
        QCOMPARE(stream->count(), before + 1);
        // The row must keep handing out the same stream object, because the open card and the
        // model tester are both bound to it.
        QCOMPARE(qvariant_cast<SubagentStream *>(rowOf(scene, QStringLiteral("tool-s1")).value("stream")), stream);
        QVERIFY(firstChild);
        QCOMPARE(scene.row(QStringLiteral("assist-c1")), firstChild.data());
        QCOMPARE(scene.model.fullProjections(), projections);

        // A reply streaming in the open card shows each delta as it comes.
        const auto streamed = [&] {
            QQuickItem *text = itemNamed(scene.row(QStringLiteral("assist-c4")), "markdownText");
            QString plain;
            if (text)
                QMetaObject::invokeMethod(text, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                                          Q_ARG(int, text->property("length").toInt()));
            return plain;
        };
        // Both deltas share the id c4, so the second extends the first: "Checking" and " the
        // tests." join into one reply, with the space supplied by the second. Sequence numbers
        // keep rising through the test, from 100 to 103.
        const auto delta = [&](quint64 seq, const char *text) {
            TextChunk part{QStringLiteral("c4"), QString::fromLatin1(text), true, QStringLiteral("s1")};
            scene.append(AgentEvent(SessionID(QStringLiteral("AGENTS")), seq, Timestamp(5000 + qint64(seq)),
                                    BackendID::claudeCode, std::nullopt, Kind::assistantText(part)));
        };
        delta(101, "Checking");
        QTRY_COMPARE(streamed(), QStringLiteral("Checking"));
        delta(102, " the tests.");
        QTRY_COMPARE(streamed(), QStringLiteral("Checking the tests."));

        // Its result arrives: the chip turns, the transcript still shows rather than the report.
        scene.append(AgentEvent(SessionID(QStringLiteral("AGENTS")), 103, Timestamp(5001), BackendID::claudeCode,
                                std::nullopt,
                                Kind::toolResult({QStringLiteral("s1"), JSONValue(QStringLiteral("LGTM")), false})));
        QTRY_COMPARE(itemNamed(scene.row(QStringLiteral("tool-s1")), "subagentChip")->property("label").toString(),
                     QStringLiteral("Done"));
        QCOMPARE(rowOf(scene, QStringLiteral("tool-s1")).value("report").toString(), QString());

        // A failed subagent without a transcript opens to its report.
        clickCard(scene.window, itemNamed(scene.row(QStringLiteral("tool-s2")), "subagentHeader"));
        // Until the report item exists the helper returns its marker, so the check keeps polling.
        QTRY_COMPARE(textOf(itemNamed(scene.row(QStringLiteral("tool-s2")), "subagentReport")),
                     QStringLiteral("The corpus file is missing."));

        // Opening one subagent of the group leaves the others closed.
        clickCard(scene.window, itemNamed(scene.row(QStringLiteral("toolgroup-o1")), "orchestrationAgent-o1"));
        // Agents of one group share the row id, and the second argument keeps a separate open
        // state for each of them.
        QTRY_VERIFY(scene.presenter->isExpanded(QStringLiteral("toolgroup-o1"), QStringLiteral("agent:o1")));
        QVERIFY(!scene.presenter->isExpanded(QStringLiteral("toolgroup-o1"), QStringLiteral("agent:o3")));
        QTRY_VERIFY(scene.row(QStringLiteral("assist-o1c")));
        // A row with nothing to show does not open.
        clickCard(scene.window, itemNamed(scene.row(QStringLiteral("toolgroup-o1")), "orchestrationAgent-o2"));
        QVERIFY(!scene.presenter->isExpanded(QStringLiteral("toolgroup-o1"), QStringLiteral("agent:o2")));
    }
};

// Windows and mouse events need a GUI application, which this main creates.
QTEST_MAIN(TestSubagentCards)
#include "tst_subagentcards.moc"
