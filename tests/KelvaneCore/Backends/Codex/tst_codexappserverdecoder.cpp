// The decoder of `codex app-server` notifications: a recorded session of the real tool, and
// every fallback for missing or mistyped members.
#include "Backends/Codex/CodexAppServerDecoder.h"
#include "DecodedText.h"
#include "TestEnvironment.h"

#include <QtTest/QTest>

#include <functional>

using namespace kelvane;
using AppDecoder = CodexAppServerDecoder;

namespace {

// One notification taken from a fixture: the method name and its params. `params` is an empty
// object when the message carried none, so the tests can hand it straight to `decode()` and
// `fileChangeItemPaths()`.
struct Received
{
    QString method;
    JSONValue params;
};

// The server's notifications in a recorded session, in order.
QList<Received> recordedNotifications(const QString &fixture = QStringLiteral("codex/app-server-session.log"))
{
    QList<Received> out;
    for (const QByteArray &line : test::readFixture(fixture).split('\n')) {
        // Fixture lines start with a direction mark and a tab; "<" marks what the server sent.
        // `mid(2)` below cuts off exactly these two characters and leaves the JSON.
        if (!line.startsWith("<\t"))
            continue;
        const JSONValue message = JSONValue::parse(line.mid(2));
        // A notification has a method and no id. An id marks a request or a response, and a
        // message without a method is a response, so neither reaches the decoder here.
        if (message["id"] || !message["method"])
            continue;
        out.append(
            {message["method"]->stringValue().value(), message["params"].value_or(JSONValue(JSONValue::Object{}))});
    }
    return out;
}

// Runs each "method TAB params" string through one decoder and collects the events as text, in
// order. The decoder is shared on purpose: rows such as "command started then completed" depend on
// what it remembers from earlier notifications.
QStringList decodeAll(const QStringList &notifications)
{
    AppDecoder decoder;
    QStringList out;
    for (const QString &notification : notifications) {
        // The first tab is the separator, so each input string needs one; the method name itself
        // contains none.
        const qsizetype tab = notification.indexOf(QLatin1Char('\t'));
        out += test::decodedTexts(decoder.decode(notification.left(tab), JSONValue::parse(notification.mid(tab + 1))));
    }
    return out;
}

// The first message of a recorded session that the filter picks, as received or sent.
std::optional<JSONValue> recordedMessage(const QString &fixture, const std::function<bool(const JSONValue &)> &filter)
{
    for (const QByteArray &line : test::readFixture(fixture).split('\n')) {
        // Splitting at newlines leaves an empty last piece when the file ends with one. Such a
        // piece has no direction mark to cut off and no JSON to parse.
        if (line.size() < 2)
            continue;
        const JSONValue message = JSONValue::parse(line.mid(2));
        if (filter(message))
            return message;
    }
    return std::nullopt;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in `_data`
// first to fill its table; the test then runs once per row. Renaming one of such a pair without
// the other breaks the link.
class TestCodexAppServerDecoder final : public QObject
{
    Q_OBJECT

private slots:
    void recordedSession();
    void recordedDecline_data();
    void recordedDecline();
    void recordedResumeRepeatsTheLastUsage();
    void notifications_data();
    void notifications();
    void fileChangeItemPaths_data();
    void fileChangeItemPaths();
};

void TestCodexAppServerDecoder::recordedSession()
{
    AppDecoder decoder;
    QStringList kinds;
    QStringList details;
    QStringList paths;
    for (const Received &n : recordedNotifications()) {
        // `fileChangeItemPaths()` is static and is asked about every notification, independently
        // of the decoder's state. It therefore reports the item each time it appears, while
        // `decode()` gives a single fileChange event for it in the list below.
        if (const auto item = AppDecoder::fileChangeItemPaths(n.method, n.params))
            paths.append(item->id + QLatin1Char(' ') + item->paths.join(QLatin1Char(',')));
        for (const AppDecoder::Decoded &d : decoder.decode(n.method, n.params)) {
            kinds.append(d.nativeType.value_or(QStringLiteral("-")) + QLatin1Char(' ') + d.kind.tag());
            // Raw and assistantText events are checked by their kind alone. Leaving them out also
            // keeps the substring filters below from matching text inside a raw payload or a
            // message.
            if (!d.kind.is(AgentEvent::Kind::Case::raw) && !d.kind.is(AgentEvent::Kind::Case::assistantText))
                details.append(test::decodedText(d.nativeType, d.kind));
        }
    }
    // Unknown methods pass as raw events; the known noise gives nothing.
    QCOMPARE(kinds, (QStringList{
                        QStringLiteral("configWarning raw"),
                        QStringLiteral("warning raw"),
                        QStringLiteral("item/commandExecution toolCallStarted"),
                        QStringLiteral("serverRequest/resolved raw"),
                        QStringLiteral("item/commandExecution toolCallCompleted"),
                        QStringLiteral("item/commandExecution toolResult"),
                        QStringLiteral("thread/tokenUsage/updated usage"),
                        QStringLiteral("item/agentMessage/delta assistantText"),
                        QStringLiteral("item/agentMessage/delta assistantText"),
                        QStringLiteral("item/agentMessage assistantText"),
                        QStringLiteral("thread/tokenUsage/updated usage"),
                        QStringLiteral("turn/completed turnCompleted"),
                        QStringLiteral("warning raw"),
                        QStringLiteral("serverRequest/resolved raw"),
                        QStringLiteral("item/fileChange fileChange"),
                        QStringLiteral("turn/diff/updated raw"),
                        QStringLiteral("thread/tokenUsage/updated usage"),
                        QStringLiteral("item/agentMessage/delta assistantText"),
                        QStringLiteral("item/agentMessage/delta assistantText"),
                        QStringLiteral("item/agentMessage assistantText"),
                        QStringLiteral("thread/tokenUsage/updated usage"),
                        QStringLiteral("turn/diff/updated raw"),
                        QStringLiteral("turn/completed turnCompleted"),
                    }));
    // The same item is seen twice with the same id and path. The size is tested first because
    // indexing a shorter list would be out of range; a failed QVERIFY leaves the function, so the
    // next two lines are reached only with two entries.
    QVERIFY(paths.size() == 2 && paths[0] == paths[1]);
    QVERIFY(paths[0].startsWith(QStringLiteral("call_")));
    QVERIFY(paths[0].endsWith(QStringLiteral("/notes.txt")));
    // The per-call figures ("last"), not the thread's running total.
    QCOMPARE(
        details.filter(QStringLiteral("\"usage\"")).value(1),
        QStringLiteral(
            R"(thread/tokenUsage/updated {"cachedInputTokens":40,"contextInputTokens":140,"inputTokens":100,"outputTokens":20,"reasoningTokens":5,"type":"usage"})"));
    // `value(0)` gives an empty string when the filter finds nothing, so a missing event fails the
    // check instead of reading past the end of the list.
    QVERIFY(details.filter(QStringLiteral("toolResult")).value(0).contains(QStringLiteral("\"isError\":false")));
    QCOMPARE(details.filter(QStringLiteral("turnCompleted")).value(0),
             QStringLiteral(R"(turn/completed {"stopReason":"completed","type":"turnCompleted"})"));
}

// A command the user declined never ran: an error result with the denial's text.
void TestCodexAppServerDecoder::recordedDecline_data()
{
    QTest::addColumn<std::optional<QString>>("reason");
    QTest::addColumn<QString>("shown");
    QTest::newRow("with a reason") << std::optional<QString>(QStringLiteral("not now")) << QStringLiteral("not now");
    // With no reason noted beforehand, the decoder has to supply its own default text.
    QTest::newRow("without") << std::optional<QString>() << QString(AppDecoder::kDeniedText);
}

void TestCodexAppServerDecoder::recordedDecline()
{
    QFETCH(std::optional<QString>, reason);
    QFETCH(QString, shown);
    const QString fixture = QStringLiteral("codex/app-server-declined.log");
    // The approval message is looked up with `recordedMessage()`, which filters by neither
    // direction nor id; `recordedNotifications()` would drop a message that carries an id. Its
    // `itemId` ties the denial to the tool result.
    const std::optional<JSONValue> asked = recordedMessage(fixture, [](const JSONValue &m) {
        return m["method"] == JSONValue(QStringLiteral("item/commandExecution/requestApproval"));
    });
    QVERIFY(asked);
    const QString item = (*asked)["params"]->operator[]("itemId")->stringValue().value();

    AppDecoder decoder;
    // The denial must be noted before the session is decoded, since the decoder needs the reason
    // at the moment it builds the result for this item. The row without a reason skips the call
    // altogether.
    if (reason)
        decoder.noteDenial(item, *reason);
    QList<ToolResult> results;
    for (const Received &n : recordedNotifications(fixture))
        for (const AppDecoder::Decoded &d : decoder.decode(n.method, n.params))
            if (const auto *result = d.kind.as<ToolResult>())
                results.append(*result);
    // Comparing the whole list also proves that the declined command gives exactly one result, not
    // an additional one from its ordinary completion.
    QCOMPARE(results, (QList<ToolResult>{ToolResult{item, JSONValue(shown), true}}));
}

// On a resumed thread the server repeats the previous turn's last usage before the new turn:
// two usage notifications for the one request of the turn.
void TestCodexAppServerDecoder::recordedResumeRepeatsTheLastUsage()
{
    const QString fixture = QStringLiteral("codex/app-server-resumed.log");
    // A message with a result holding a turn, and no method, is the response that announces the
    // new turn. Its id is what separates the new turn's usage from the repeated one.
    const std::optional<JSONValue> started = recordedMessage(fixture, [](const JSONValue &m) {
        return !m["method"] && m["result"] && (*m["result"])["turn"];
    });
    QVERIFY(started);
    const QString turn = (*(*started)["result"])["turn"]->operator[]("id")->stringValue().value();

    // Each call decodes the whole session with a fresh decoder, so the two counts can't influence
    // each other. Without a turn id both usage notifications pass; with the new turn's id the
    // repeated one is dropped.
    const auto usages = [&](std::optional<QString> turnID) {
        AppDecoder decoder;
        decoder.setTurnID(std::move(turnID));
        int count = 0;
        for (const Received &n : recordedNotifications(fixture))
            for (const AppDecoder::Decoded &d : decoder.decode(n.method, n.params))
                count += d.kind.is(AgentEvent::Kind::Case::usage) ? 1 : 0;
        return count;
    };
    QCOMPARE(usages(std::nullopt), 2);
    QCOMPARE(usages(turn), 1);
}

void TestCodexAppServerDecoder::notifications_data()
{
    QTest::addColumn<QStringList>("input"); // method TAB params
    QTest::addColumn<QStringList>("expected");

    // Each row lists its inputs and the complete expected output, in order. An empty expected list
    // means that the decoder must stay silent.
    const auto row = [](const char *name, QStringList input, QStringList expected) {
        QTest::newRow(name) << input << expected;
    };
    const auto s = [](const char *text) { return QString::fromUtf8(text); };

    row("silent methods",
        {s("thread/started\t{}"), s("turn/started\t{}"), s("item/plan/delta\t{}"), s("account/rateLimits/updated\t{}"),
         s("item/fileChange/patchUpdated\t{}")},
        {});
    row("unknown method", {s("thread/compacted\t{\"a\":1}")},
        {s(R"(thread/compacted {"native":{"a":1},"type":"raw"})")});
    // `decode()` doesn't treat item/updated as an item event, even for a file change, and passes
    // the params on whole. `fileChangeItemPaths()` does accept the same method.
    row("item/updated is raw", {s("item/updated\t{\"item\":{\"type\":\"fileChange\"}}")},
        {s(R"(item/updated {"native":{"item":{"type":"fileChange"}},"type":"raw"})")});
    // With no item to hand on, the raw event carries the method name as its native value.
    row("item/started without item", {s("item/started\t{}")},
        {s(R"(item/started {"native":"item/started","type":"raw"})")});
    // Here the native value is the item alone, not the params around it, and the native type stays
    // the method because no item type can be read.
    row("item without a string type", {s("item/completed\t{\"item\":{\"type\":1}}")},
        {s(R"(item/completed {"native":{"type":1},"type":"raw"})")});
    // An unknown type gives one raw event for the started and completed pair, not two, labelled
    // with "item/" and the type.
    row("unknown item type",
        {s("item/started\t{\"item\":{\"type\":\"plan\"}}"), s("item/completed\t{\"item\":{\"type\":\"plan\"}}")},
        {s(R"(item/plan {"native":{"type":"plan"},"type":"raw"})")});
    row("user message", {s("item/completed\t{\"item\":{\"type\":\"userMessage\"}}")}, {});
    // The text comes from "delta" or, failing that, "text". A value that isn't a string, such as
    // 7, becomes empty text but still gives an event, and a missing item id becomes "msg-unknown".
    row("deltas",
        {s("item/agentMessage/delta\t{\"itemId\":\"m\",\"delta\":\"He\"}"),
         s("item/reasoning/textDelta\t{\"text\":\"hm\"}"), s("item/reasoning/summaryTextDelta\t{\"delta\":7}")},
        {s(R"(item/agentMessage/delta {"isPartial":true,"messageID":"m","text":"He","type":"assistantText"})"),
         s(R"(item/reasoning/textDelta {"isPartial":true,"messageID":"msg-unknown","text":"hm","type":"thinking"})"),
         s(R"(item/reasoning/summaryTextDelta {"isPartial":true,"messageID":"msg-unknown","text":"","type":"thinking"})")});
    // Only the completed item gives an event. The id "m" from item/started isn't carried over, so
    // a completion without an id falls back to "msg-unknown".
    row("agent message",
        {s("item/started\t{\"item\":{\"type\":\"agentMessage\",\"id\":\"m\"}}"),
         s("item/completed\t{\"item\":{\"type\":\"agentMessage\",\"text\":\"Hi\"}}")},
        {s(R"(item/agentMessage {"isPartial":false,"messageID":"msg-unknown","text":"Hi","type":"assistantText"})")});
    // The strings of "summary" and then "content" are joined by newlines and the number 1 is
    // skipped, giving "a\nb\nc". "text" counts only when these give nothing, as in the second
    // item, whose summary isn't an array.
    row("reasoning join",
        {s("item/"
           "completed\t{\"item\":{\"type\":\"reasoning\",\"id\":\"r\",\"summary\":[\"a\",1,\"b\"],\"content\":[\"c\"],"
           "\"text\":\"t\"}}"),
         s("item/completed\t{\"item\":{\"type\":\"reasoning\",\"summary\":\"no\",\"text\":\"t\"}}")},
        {s(R"(item/reasoning {"isPartial":false,"messageID":"r","text":"a\nb\nc","type":"thinking"})"),
         s(R"(item/reasoning {"isPartial":false,"messageID":"msg-unknown","text":"t","type":"thinking"})")});
    // The repeated item/started adds no second toolCallStarted for the id "c". The completion
    // gives two events, and exit code 2 makes the result an error.
    row("command started then completed",
        {s("item/started\t{\"item\":{\"type\":\"commandExecution\",\"id\":\"c\",\"command\":\"ls\",\"cwd\":\"/w\"}}"),
         s("item/started\t{\"item\":{\"type\":\"commandExecution\",\"id\":\"c\",\"command\":\"ls\",\"cwd\":\"/w\"}}"),
         s("item/completed\t{\"item\":{\"type\":\"commandExecution\",\"id\":\"c\",\"command\":\"ls\",\"cwd\":\"/"
           "w\",\"exitCode\":2,\"aggregatedOutput\":\"x\"}}")},
        {s(R"(item/commandExecution {"input":{"command":"ls","cwd":"/w"},"name":"Bash","toolCallID":"c","type":"toolCallStarted"})"),
         s(R"(item/commandExecution {"input":{"command":"ls","cwd":"/w"},"name":"Bash","toolCallID":"c","type":"toolCallCompleted"})"),
         s(R"(item/commandExecution {"content":"x","isError":true,"toolCallID":"c","type":"toolResult"})")});
    // A completion without an earlier start gives the toolCallStarted first, so consumers still
    // see the call open before it closes. Exit code 1.5 isn't a whole number and doesn't count as
    // a failure, while the status "failed" makes an error even of exit code 0. The numeric cwd is
    // left out of the input.
    row("command only completed, failed status, fractional exit code",
        {s("item/completed\t{\"item\":{\"type\":\"commandExecution\",\"exitCode\":1.5,\"cwd\":3}}"),
         s("item/"
           "completed\t{\"item\":{\"type\":\"commandExecution\",\"id\":\"d\",\"exitCode\":0,\"status\":\"failed\"}}")},
        {s(R"(item/commandExecution {"input":{"command":""},"name":"Bash","toolCallID":"cmd-unknown","type":"toolCallStarted"})"),
         s(R"(item/commandExecution {"input":{"command":""},"name":"Bash","toolCallID":"cmd-unknown","type":"toolCallCompleted"})"),
         s(R"(item/commandExecution {"content":"","isError":false,"toolCallID":"cmd-unknown","type":"toolResult"})"),
         s(R"(item/commandExecution {"input":{"command":""},"name":"Bash","toolCallID":"d","type":"toolCallStarted"})"),
         s(R"(item/commandExecution {"input":{"command":""},"name":"Bash","toolCallID":"d","type":"toolCallCompleted"})"),
         s(R"(item/commandExecution {"content":"","isError":true,"toolCallID":"d","type":"toolResult"})")});
    // Missing server and tool names fall back to "server" and "tool". The arguments pass through
    // unchanged even when they aren't an object, and a missing result becomes null content.
    row("MCP call fallbacks", {s("item/completed\t{\"item\":{\"type\":\"mcpToolCall\",\"arguments\":[1]}}")},
        {s(R"(item/mcpToolCall {"input":[1],"name":"mcp__server__tool","toolCallID":"mcp-unknown","type":"toolCallStarted"})"),
         s(R"(item/mcpToolCall {"input":[1],"name":"mcp__server__tool","toolCallID":"mcp-unknown","type":"toolCallCompleted"})"),
         s(R"(item/mcpToolCall {"content":null,"isError":false,"toolCallID":"mcp-unknown","type":"toolResult"})")});
    // A web search is opened and closed like other tool calls but gives no toolResult.
    row("web search", {s("item/completed\t{\"item\":{\"type\":\"webSearch\",\"id\":\"w\",\"query\":\"qt\"}}")},
        {s(R"(item/webSearch {"input":{"query":"qt"},"name":"WebSearch","toolCallID":"w","type":"toolCallStarted"})"),
         s(R"(item/webSearch {"input":{"query":"qt"},"name":"WebSearch","toolCallID":"w","type":"toolCallCompleted"})")});
    // Events come only from item/completed with the status "completed", so the first two inputs
    // give nothing. In the third, the entry without a path is skipped and the other five give one
    // event each. An update with a string `move_path` becomes a rename; with null it stays an
    // update. A kind without a readable type counts as an update, even beside a `move_path` or
    // when it is the plain string "add". A missing id stays empty here, with no placeholder.
    row("file changes",
        {s("item/"
           "started\t{\"item\":{\"type\":\"fileChange\",\"id\":\"f\",\"status\":\"completed\",\"changes\":[{\"path\":"
           "\"a\"}]}}"),
         s("item/"
           "completed\t{\"item\":{\"type\":\"fileChange\",\"id\":\"f\",\"status\":\"inProgress\",\"changes\":[{"
           "\"path\":\"a\"}]}}"),
         s("item/completed\t{\"item\":{\"type\":\"fileChange\",\"id\":\"f\",\"status\":\"completed\",\"changes\":["
           "{\"path\":\"a\",\"kind\":{\"type\":\"add\"}},{\"kind\":{\"type\":\"add\"}},{\"path\":\"b\",\"kind\":{"
           "\"type\":\"delete\"}},"
           "{\"path\":\"c\",\"kind\":{\"type\":\"update\",\"move_path\":\"d\"}},{\"path\":\"e\",\"kind\":{\"type\":"
           "\"update\",\"move_path\":null}},"
           "{\"path\":\"g\",\"kind\":{\"move_path\":\"h\"}}]}}"),
         s("item/"
           "completed\t{\"item\":{\"type\":\"fileChange\",\"status\":\"completed\",\"changes\":[{\"path\":\"z\","
           "\"kind\":\"add\"}]}}")},
        {s(R"(item/fileChange {"kind":"add","path":"a","toolCallID":"f","type":"fileChange"})"),
         s(R"(item/fileChange {"kind":"delete","path":"b","toolCallID":"f","type":"fileChange"})"),
         s(R"(item/fileChange {"destination":"d","kind":"rename","path":"c","toolCallID":"f","type":"fileChange"})"),
         s(R"(item/fileChange {"kind":"update","path":"e","toolCallID":"f","type":"fileChange"})"),
         s(R"(item/fileChange {"kind":"update","path":"g","toolCallID":"f","type":"fileChange"})"),
         s(R"(item/fileChange {"kind":"update","path":"z","toolCallID":"","type":"fileChange"})")});
    // A failed turn gives the error first and turnCompleted second, so the turn is still closed
    // after a failure.
    row("turn failed with an error object",
        {s("turn/completed\t{\"turn\":{\"status\":\"failed\",\"error\":{\"message\":\"quota\"}}}")},
        {s(R"(turn/completed {"message":"quota","native":{"message":"quota"},"recoverable":false,"type":"error"})"),
         s(R"(turn/completed {"stopReason":"failed","type":"turnCompleted"})")});
    // The second input has its status directly in the params, without a "turn" object, and is read
    // the same way. Without an error the message is "Turn failed" and there is no native value.
    row("turn failed with an error string, and without error",
        {s("turn/completed\t{\"turn\":{\"status\":\"failed\",\"error\":\"gone\"}}"),
         s("turn/completed\t{\"status\":\"failed\"}")},
        {s(R"(turn/completed {"message":"gone","native":"gone","recoverable":false,"type":"error"})"),
         s(R"(turn/completed {"stopReason":"failed","type":"turnCompleted"})"),
         s(R"(turn/completed {"message":"Turn failed","recoverable":false,"type":"error"})"),
         s(R"(turn/completed {"stopReason":"failed","type":"turnCompleted"})")});
    row("turn completed without status", {s("turn/completed\t{\"turn\":{}}")},
        {s(R"(turn/completed {"type":"turnCompleted"})")});
    // "last" wins over "total": 100 input and 40 cached tokens give a context of 140, and the 900
    // is ignored. Params without the "tokenUsage" wrapper are read directly. Absent figures are
    // left out, not reported as zero, and the context figure is missing when neither input count
    // is known.
    row("token usage",
        {s("thread/tokenUsage/"
           "updated\t{\"tokenUsage\":{\"total\":{\"inputTokens\":900},\"last\":{\"inputTokens\":100,"
           "\"cachedInputTokens\":40,\"reasoningOutputTokens\":2}}}"),
         s("thread/tokenUsage/updated\t{\"cachedInputTokens\":40}"),
         s("thread/tokenUsage/updated\t{\"outputTokens\":3}")},
        {s(R"(thread/tokenUsage/updated {"cachedInputTokens":40,"contextInputTokens":140,"inputTokens":100,"reasoningTokens":2,"type":"usage"})"),
         s(R"(thread/tokenUsage/updated {"cachedInputTokens":40,"contextInputTokens":40,"type":"usage"})"),
         s(R"(thread/tokenUsage/updated {"outputTokens":3,"type":"usage"})")});
    // The message is taken from the error object, a plain error string, the top-level "message" or
    // the fixed text "Error". Only a boolean true in `willRetry` makes the error recoverable; the
    // string "true" doesn't. The native value is the whole params, unlike for a failed turn, where
    // it is the error alone.
    row("error notifications",
        {s("error\t{\"error\":{\"message\":\"rate\"},\"willRetry\":true}"),
         s("error\t{\"error\":\"plain\",\"willRetry\":\"true\"}"), s("error\t{\"message\":\"top\"}"), s("error\t{}")},
        {s(R"(error {"message":"rate","native":{"error":{"message":"rate"},"willRetry":true},"recoverable":true,"type":"error"})"),
         s(R"(error {"message":"plain","native":{"error":"plain","willRetry":"true"},"recoverable":false,"type":"error"})"),
         s(R"(error {"message":"top","native":{"message":"top"},"recoverable":false,"type":"error"})"),
         s(R"(error {"message":"Error","native":{},"recoverable":false,"type":"error"})")});
}

void TestCodexAppServerDecoder::notifications()
{
    QFETCH(QStringList, input);
    QFETCH(QStringList, expected);
    QCOMPARE(decodeAll(input), expected);
}

void TestCodexAppServerDecoder::fileChangeItemPaths_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("expected"); // id and paths, or empty for none

    // The middle change has no path and is skipped, leaving "a,b". The status "inProgress" doesn't
    // matter here, whereas `decode()` waits for "completed".
    const QString item = QStringLiteral(
        R"({"item":{"type":"fileChange","id":"f","status":"inProgress","changes":[{"path":"a"},{"kind":{}},{"path":"b"}]}})");
    QTest::newRow("started") << "item/started" << item << "f a,b";
    QTest::newRow("updated") << "item/updated" << item << "f a,b";
    QTest::newRow("completed") << "item/completed" << item << "f a,b";
    QTest::newRow("other method") << "item/fileChange/outputDelta" << item << "";
    // The item type decides: a "changes" array in another kind of item is ignored.
    QTest::newRow("not a file change") << "item/started"
                                       << R"({"item":{"type":"commandExecution","id":"f","changes":[{"path":"a"}]}})"
                                       << "";
    // A numeric id gives no result at all. There is no placeholder as in `decode()`, because the
    // paths would belong to no known item.
    QTest::newRow("id not a string") << "item/started"
                                     << R"({"item":{"type":"fileChange","id":1,"changes":[{"path":"a"}]}})"
                                     << "";
    // An item with no usable path must give no value, not an id with an empty list. The test can
    // tell them apart: the latter would read "f " with a trailing space.
    QTest::newRow("no string path") << "item/started"
                                    << R"({"item":{"type":"fileChange","id":"f","changes":[{"path":2}]}})"
                                    << "";
}

void TestCodexAppServerDecoder::fileChangeItemPaths()
{
    QFETCH(QString, method);
    QFETCH(QString, params);
    QFETCH(QString, expected);
    const auto paths = AppDecoder::fileChangeItemPaths(method, JSONValue::parse(params));
    // No value is shown as a null QString, which compares equal to the empty string in the table.
    QCOMPARE(paths ? paths->id + QLatin1Char(' ') + paths->paths.join(QLatin1Char(',')) : QString(), expected);
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc include that
// follows is required because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestCodexAppServerDecoder)
#include "tst_codexappserverdecoder.moc"
