/*
 * Checks which row kind the dispatch picks for a transcript item, without a window or model. The
 * data slot builds items from events, tool calls and groups through small helpers and pairs each
 * with the expected kind name; the test slot runs once per pair and compares. Many rows differ
 * from a neighbour in a single detail, so a failure points at the condition that decides between
 * two kinds.
 */
#include "TranscriptItems.h"
#include "TranscriptView/TranscriptDispatch.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

// Lets Qt Test store the item as a table column. The macro has to stand outside any namespace,
// hence the fully qualified name.
Q_DECLARE_METATYPE(kelvane::TranscriptItem)

namespace {

// The question here and the one quoted in kAnswerText must stay the same, since the answer card
// row pairs the two.
const char *kQuestionInput =
    R"({"questions":[{"question":"Which db?","options":[{"label":"SQLite"},{"label":"Postgres"}]}]})";
// moc reads raw strings with backslashes wrongly: spelled as an ordinary literal.
const char *kAnswerText = "\"User has answered your questions: \\\"Which db?\\\"=\\\"SQLite\\\". You can now continue.\"";

// Wraps an event of any kind as an item, not just those that carry text.
TranscriptItem text(Kind kind)
{
    return eventItem(transcriptEvent(std::move(kind)));
}

// Builds a group from tool names alone. The calls get the ids c1, c2 and so on, and share one
// input, so the names are what sets the groups apart.
TranscriptItem groupOf(std::initializer_list<const char *> names)
{
    QList<ToolCall> calls;
    int i = 0;
    for (const char *name : names)
        calls << toolCall(QStringLiteral("c%1").arg(++i), QString::fromLatin1(name), R"({"description":"d"})");
    return groupItem(calls);
}

} // namespace

class TestTranscriptDispatch final : public QObject
{
    Q_OBJECT

private slots:
    void rowKinds_data();
    void rowKinds();
};

void TestTranscriptDispatch::rowKinds_data()
{
    QTest::addColumn<TranscriptItem>("item");
    QTest::addColumn<QString>("kind");

    // The third field marks a partial chunk. A partial assistantText event yields no row, while an
    // Assistant item with its partial flag set is still drawn.
    const TextChunk whole{QStringLiteral("m"), QStringLiteral("**hi**"), false, {}};
    const TextChunk partial{QStringLiteral("m"), QStringLiteral("**h"), true, {}};
    QTest::newRow("assistant item") << TranscriptItem(TranscriptItem::Assistant{"m", "hi", false}) << "markdown";
    QTest::newRow("partial assistant item still draws")
        << TranscriptItem(TranscriptItem::Assistant{"m", "hi", true}) << "markdown";
    QTest::newRow("complete assistantText event") << text(Kind::assistantText(whole)) << "markdown";
    QTest::newRow("partial assistantText event") << text(Kind::assistantText(partial)) << "nothing";
    // Thinking is drawn from the item, not from the event further down, and text made up of
    // whitespace alone gives no row.
    QTest::newRow("thinking item") << TranscriptItem(TranscriptItem::Thinking{"t", "hmm", true}) << "thinking";
    QTest::newRow("blank thinking item")
        << TranscriptItem(TranscriptItem::Thinking{"t", " \n\t\n", false}) << "nothing";
    QTest::newRow("thinking tokens") << TranscriptItem(TranscriptItem::ThinkingTokens{"k", 10, 2, 1.0})
                                     << "eventLine";
    QTest::newRow("user text") << text(Kind::userText(whole)) << "userBubble";
    QTest::newRow("thinking event") << text(Kind::thinking(whole)) << "nothing";
    // The start, input and completion events of a call draw nothing by themselves; of the bare
    // tool events here, the result alone has a row.
    QTest::newRow("tool started event") << text(Kind::toolCallStarted(toolCall("c", "Bash"))) << "nothing";
    QTest::newRow("tool delta event") << text(Kind::toolCallInputDelta({"c", "{"})) << "nothing";
    QTest::newRow("tool completed event") << text(Kind::toolCallCompleted(toolCall("c", "Bash"))) << "nothing";
    QTest::newRow("tool result event") << text(Kind::toolResult(toolResult("c", "\"ok\""))) << "toolResult";
    // Same event kind and flag in both rows: the message text decides between the sign-in row and
    // a plain line.
    QTest::newRow("auth error") << text(Kind::error({false, "Please run /login", {}})) << "authError";
    QTest::newRow("other error") << text(Kind::error({false, "boom", {}})) << "eventLine";
    // How the tool ends a run when it is not logged in: no error event, only the run's end.
    QTest::newRow("run errored, not logged in")
        << text(Kind::runFinished({RunFinished::Outcome::errored, QStringLiteral("Not logged in"), {}, {}})) << "authError";
    QTest::newRow("run errored otherwise")
        << text(Kind::runFinished({RunFinished::Outcome::errored, QStringLiteral("boom"), {}, {}})) << "eventLine";
    QTest::newRow("run errored without a text")
        << text(Kind::runFinished({RunFinished::Outcome::errored, {}, {}, {}})) << "eventLine";
    // Mentioning a sign-in failure is not enough here: this run was interrupted, not errored, so
    // it stays a plain line.
    QTest::newRow("run interrupted, its text naming a 401")
        << text(Kind::runFinished({RunFinished::Outcome::interrupted, QStringLiteral("HTTP 401"), {}, {}})) << "eventLine";
    QTest::newRow("raw") << text(Kind::raw({JSONValue::parse("{}")})) << "eventLine";
    QTest::newRow("note") << text(Kind::note({"n", {}, false, false, {}})) << "eventLine";

    // Tool rows, in the order the tests run.
    const ToolCall ask = toolCall("q", "AskUserQuestion", kQuestionInput);
    // An answer card needs questions in the input and a result that is no error and holds an
    // answer. The four rows after this one each take away one of these and fall back to the plain
    // tool card.
    QTest::newRow("1 answered question") << toolItem(ask, toolResult("q", kAnswerText)) << "answerCard";
    QTest::newRow("1 question with an error result")
        << toolItem(ask, toolResult("q", kAnswerText, true)) << "toolCall";
    QTest::newRow("1 question without answer") << toolItem(ask, toolResult("q", "\"no answer here\"")) << "toolCall";
    QTest::newRow("1 question without result") << toolItem(ask) << "toolCall";
    QTest::newRow("1 question without questions")
        << toolItem(toolCall("q", "AskUserQuestion", R"({"questions":[]})"), toolResult("q", kAnswerText))
        << "toolCall";
    const ToolCall commit = toolCall("g", "Bash", R"({"command":"git commit -m \"Fix it\""})");
    // The commit card depends on the command, not on the outcome: an empty result and a call still
    // without one both give it.
    QTest::newRow("2 git commit, empty result") << toolItem(commit, toolResult("g", "\"\"")) << "gitBlock";
    QTest::newRow("2 git commit, running") << toolItem(commit, std::nullopt, false) << "gitBlock";
    QTest::newRow("2 git status") << toolItem(toolCall("g", "Bash", R"({"command":"git status"})")) << "toolCall";
    // The array spells the same command, but only a string counts.
    QTest::newRow("2 command not a string") << toolItem(toolCall("g", "Bash", R"({"command":["git","commit"]})"))
                                            << "toolCall";
    // Tool names are matched with their case: "bash" is not "Bash".
    QTest::newRow("2 git commit under another tool name")
        << toolItem(toolCall("g", "bash", R"({"command":"git commit -m x"})")) << "toolCall";
    QTest::newRow("3 host command") << toolItem(toolCall("h", "mcp__kelvane__host_exec", R"({"command":"ls"})"))
                                    << "hostExecTool";
    QTest::newRow("3 host command, empty") << toolItem(toolCall("h", "mcp__kelvane__host_exec", R"({"command":""})"))
                                           << "toolCall";
    // The command alone would suit the git card, so this row pins that the host tool's name takes
    // precedence. With an empty command, as above, the host card is not used.
    QTest::newRow("3 host git commit is a host card")
        << toolItem(toolCall("h", "mcp__kelvane__host_exec", R"({"command":"git commit -m x"})")) << "hostExecTool";
    QTest::newRow("4 Task") << toolItem(toolCall("t", "Task")) << "subagent";
    QTest::newRow("4 Agent") << toolItem(toolCall("t", "Agent")) << "subagent";
    QTest::newRow("5 Read") << toolItem(toolCall("r", "Read", R"({"file_path":"/a"})")) << "toolCall";
    QTest::newRow("5 unknown") << toolItem(toolCall("x", "Frobnicate")) << "toolCall";

    // A group is an orchestration when its calls are all Task or Agent, in any mix. One Read among
    // three agents makes it an ordinary tool group.
    QTest::newRow("three agents") << groupOf({"Agent", "Agent", "Agent"}) << "orchestration";
    QTest::newRow("task and agent") << groupOf({"Task", "Agent"}) << "orchestration";
    QTest::newRow("agents and a read") << groupOf({"Agent", "Agent", "Agent", "Read"}) << "toolGroup";
    // With no calls there is none that is not an agent, so the empty group counts as an
    // orchestration.
    QTest::newRow("empty group") << groupItem({}) << "orchestration";
    QTest::newRow("reads") << groupOf({"Read", "Bash"}) << "toolGroup";
}

// Comparing the raw names instead of the enum values makes a failure print both kinds in readable
// form.
void TestTranscriptDispatch::rowKinds()
{
    QFETCH(TranscriptItem, item);
    QFETCH(QString, kind);
    QCOMPARE(rawValue(TranscriptDispatch::rowKind(item)), kind);
}

// Starts a core application without a GUI, so the dispatch has to work without windows or fonts.
QTEST_GUILESS_MAIN(TestTranscriptDispatch)
#include "tst_transcriptdispatch.moc"
