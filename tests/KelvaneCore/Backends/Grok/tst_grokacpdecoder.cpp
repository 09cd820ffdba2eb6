/*
 * Feeds JSON notifications to a GrokACPDecoder and compares the events that come out with expected
 * text. The decoder keeps state between notifications: tool calls by id, the paths an edit will
 * report, and the message text gathered so far. The order inside a row is therefore part of the
 * test, and each run of a test function builds its own decoder. Message text is handed out whole
 * by finishTurn(), while the input and path helpers are static and are tested without a decoder.
 */
#include "Backends/Grok/GrokACPDecoder.h"
#include "Coding/JSONCoding.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Decoded = GrokACPDecoder::Decoded;

namespace {

// One decoded event as "<nativeType> <kind as transcript JSON>".
QStringList render(const std::vector<Decoded> &events)
{
    // An event without a native type shows as "-". The encoder writes objects compactly with
    // sorted keys, so expected strings must do the same: an update sent with "used" before "size"
    // is expected back with "size" first.
    QStringList lines;
    for (const Decoded &d : events)
        lines.append(d.nativeType.value_or(QStringLiteral("-")) + u' ' + QString::fromUtf8(JSON::encode(d.kind)));
    return lines;
}

// Each notification is written as {"method": ..., "params": ...}; a bare object is the params
// of a "session/update".
std::vector<Decoded> decodeAll(GrokACPDecoder &decoder, const QByteArrayList &notifications)
{
    // The caller's decoder is used for the whole list, so later notifications see what earlier
    // ones left behind. The events are joined into one list, and a notification that yields none
    // leaves no trace in it.
    std::vector<Decoded> events;
    for (const QByteArray &text : notifications) {
        const JSONValue message = JSONValue::parse(text);
        const std::optional<QString> method = message["method"] ? message["method"]->stringValue() : std::nullopt;
        // A notification with a method but no params is decoded with a default JSONValue. Without
        // a string "method", the whole object is passed on as params.
        auto decoded = method ? decoder.decode(*method, message["params"].value_or(JSONValue()))
                              : decoder.decode(QStringLiteral("session/update"), message);
        events.insert(events.end(), decoded.begin(), decoded.end());
    }
    return events;
}

} // namespace

// QtTest pairs a slot with its table by name: decode_data() fills the rows and decode() then runs
// once per row. Renaming one of a pair without the other breaks that link.
class TestGrokACPDecoder final : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void announcedCallsMerge();
    void wholeMessagesEndTheTurn_data();
    void wholeMessagesEndTheTurn();
    void normalizedInput_data();
    void normalizedInput();
    void editPaths_data();
    void editPaths();
};

// The native type tells how far decoding got. A recognised update is labelled with its name, as in
// "session/update:usage_update", while one passed through raw keeps the plain "session/update".
// Other methods keep their own name.
void TestGrokACPDecoder::decode_data()
{
    QTest::addColumn<QByteArrayList>("notifications");
    QTest::addColumn<QStringList>("expected");

    // ---- Dispatch
    QTest::newRow("other method is raw with the whole params")
        << QByteArrayList{R"({"method":"_x/status","params":{"a":1}})"}
        << QStringList{R"(_x/status {"native":{"a":1},"type":"raw"})"};
    // These five updates produce no event at all, not even a raw one, so the expected list is
    // empty.
    QTest::newRow("ignored updates")
        << QByteArrayList{R"({"update":{"sessionUpdate":"plan","entries":[]}})",
                          R"({"update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"x"}]}})",
                          R"({"update":{"sessionUpdate":"current_mode_update"}})",
                          R"({"update":{"sessionUpdate":"config_option_update"}})",
                          R"({"update":{"sessionUpdate":"user_message_chunk","content":{"text":"x"}}})"}
        << QStringList{};
    QTest::newRow("a name that only begins like an ignored one is raw")
        << QByteArrayList{R"({"update":{"sessionUpdate":"plan_v2"}})"}
        << QStringList{R"(session/update {"native":{"sessionUpdate":"plan_v2"},"type":"raw"})"};
    QTest::newRow("a name the protocol does not have is raw")
        << QByteArrayList{R"({"update":{"sessionUpdate":"available_commands"}})"}
        << QStringList{R"(session/update {"native":{"sessionUpdate":"available_commands"},"type":"raw"})"};
    // Here the raw event carries the inner update and not the params, so "sessionId" is gone from
    // the expected text. For methods other than "session/update" the params are kept whole
    // instead.
    QTest::newRow("unknown, missing and mistyped sessionUpdate carry the update")
        << QByteArrayList{R"({"sessionId":"s","update":{"sessionUpdate":"usage_report","used":3}})",
                          R"({"sessionId":"s","update":{"x":1}})", R"({"update":{"sessionUpdate":4}})"}
        << QStringList{R"(session/update {"native":{"sessionUpdate":"usage_report","used":3},"type":"raw"})",
                       R"(session/update {"native":{"x":1},"type":"raw"})",
                       R"(session/update {"native":{"sessionUpdate":4},"type":"raw"})"};

    // ---- Usage: the context's tokens, and the session's cost when it is in dollars
    QTest::newRow("usage with its cost")
        << QByteArrayList{R"({"update":{"sessionUpdate":"usage_update","used":53000,"size":200000,"cost":{"amount":0.045,"currency":"USD"}}})"}
        << QStringList{R"(session/update:usage_update {"contextInputTokens":53000,"costUSD":0.045,"type":"usage"})"};
    // A cost in another currency is left out, not converted: 3 EUR gives the same event as no cost
    // at all. The token count still gets through, and "size" is not part of the event.
    QTest::newRow("usage without a cost, or one in another currency")
        << QByteArrayList{R"({"update":{"sessionUpdate":"usage_update","used":12,"size":100}})",
                          R"({"update":{"sessionUpdate":"usage_update","used":12,"size":100,"cost":{"amount":3,"currency":"EUR"}}})"}
        << QStringList{R"(session/update:usage_update {"contextInputTokens":12,"type":"usage"})",
                       R"(session/update:usage_update {"contextInputTokens":12,"type":"usage"})"};
    // Without a numeric "used" there is no usage event to build, so the update falls back to raw
    // and its native type loses the ":usage_update" suffix.
    QTest::newRow("usage without a token count is raw")
        << QByteArrayList{R"({"update":{"sessionUpdate":"usage_update","used":"many","size":100}})"}
        << QStringList{R"(session/update {"native":{"sessionUpdate":"usage_update","size":100,"used":"many"},"type":"raw"})"};
    // With no "update" key the params themselves are read as the update. The chunk has no
    // messageId and the decoder was built without a run id, so the message gets the fallback
    // "msg-unknown".
    QTest::newRow("params without update are the update")
        << QByteArrayList{R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hi"}})"}
        << QStringList{R"(session/update:agent_message_chunk {"isPartial":true,"messageID":"msg-unknown","text":"hi",)"
                       R"("type":"assistantText"})"};

    // ---- Text
    QTest::newRow("message and thought chunks")
        << QByteArrayList{R"({"update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel"}}})",
                          R"({"update":{"sessionUpdate":"agent_thought_chunk","messageId":"m2","content":"plain"}})"}
        << QStringList{R"(session/update:agent_message_chunk {"isPartial":true,"messageID":"m1","text":"Hel",)"
                       R"("type":"assistantText"})",
                       R"(session/update:agent_thought_chunk {"isPartial":true,"messageID":"m2","text":"plain",)"
                       R"("type":"thinking"})"};
    // Inside an array only objects with a text count: "a" and "b" join without a separator, while
    // {"x":1} and the bare string "c" add nothing. A bare string is accepted only as the whole
    // content. The numeric messageId 7 is treated as missing. Content without usable text still
    // gives a chunk, with empty text.
    QTest::newRow("content arrays concatenate, odd content is empty")
        << QByteArrayList{R"({"update":{"sessionUpdate":"agent_message_chunk","messageId":7,"content":[{"text":"a"},{"x":1},{"text":"b"},"c"]}})",
                          R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":5}}})",
                          R"({"update":{"sessionUpdate":"agent_message_chunk"}})"}
        << QStringList{R"(session/update:agent_message_chunk {"isPartial":true,"messageID":"msg-unknown","text":"ab",)"
                       R"("type":"assistantText"})",
                       R"(session/update:agent_message_chunk {"isPartial":true,"messageID":"msg-unknown","text":"",)"
                       R"("type":"assistantText"})",
                       R"(session/update:agent_message_chunk {"isPartial":true,"messageID":"msg-unknown","text":"",)"
                       R"("type":"assistantText"})"};

    // ---- Tool calls
    QTest::newRow("announced already completed, with its file change last")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"edit","status":"completed",)"
                          R"("rawInput":{"path":"/w/a.txt"},"content":[{"type":"content","content":{"type":"text","text":"ok"}}]}})"}
        << QStringList{R"(session/update:tool_call {"input":{"file_path":"/w/a.txt","path":"/w/a.txt"},"name":"Edit",)"
                       R"("toolCallID":"c1","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"file_path":"/w/a.txt","path":"/w/a.txt"},"name":"Edit",)"
                       R"("toolCallID":"c1","type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":"ok","isError":false,"toolCallID":"c1","type":"toolResult"})",
                       R"(session/update:tool_call_update {"kind":"update","path":"/w/a.txt","toolCallID":"c1","type":"fileChange"})"};
    // The failure gives an error result and discards the path "/w/a" noted at the announcement.
    // The call itself stays known, so the later "completed" gives a second completion and result,
    // but no file change. An update without content has null as its result.
    QTest::newRow("failed edit drops its file changes for good")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"edit","locations":[{"path":"/w/a"}]}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":"denied"}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"}})"}
        << QStringList{R"(session/update:tool_call {"input":{"file_path":"/w/a"},"name":"Edit","toolCallID":"c1",)"
                       R"("type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"file_path":"/w/a"},"name":"Edit","toolCallID":"c1",)"
                       R"("type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":"denied","isError":true,"toolCallID":"c1","type":"toolResult"})",
                       R"(session/update:tool_call_update {"input":{"file_path":"/w/a"},"name":"Edit","toolCallID":"c1",)"
                       R"("type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"c1","type":"toolResult"})"};
    // An update does not register a call. With no announcement for "zz" there is no name or input
    // to show and no path to report, so the kind and path sent here are ignored and just the
    // result comes out.
    QTest::newRow("completion of a call never announced is only a result")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"zz","kind":"edit","rawInput":{"path":"/a"},"status":"completed"}})"}
        << QStringList{R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"zz","type":"toolResult"})"};
    QTest::newRow("an update that does not complete is silent, even for an unknown id")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"zz","status":"in_progress"}})"}
        << QStringList{};
    // The second announcement replaces kind and input as a whole, so "/a" is gone and the
    // completion reads as Grep with the pattern copied to "query". The result content holds no
    // text, so it is passed on as the JSON array it came as.
    QTest::newRow("a repeated announcement starts nothing but replaces the call")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read","rawInput":{"path":"/a"}}})",
                          R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"search","rawInput":{"pattern":"x"}}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"x"}]}})"}
        << QStringList{R"(session/update:tool_call {"input":{"file_path":"/a","path":"/a"},"name":"Read","toolCallID":"c1",)"
                       R"("type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"pattern":"x","query":"x"},"name":"Grep","toolCallID":"c1",)"
                       R"("type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":[{"type":"x"}],"isError":false,"toolCallID":"c1",)"
                       R"("type":"toolResult"})"};
    // Merging works on top-level keys: "b" goes from {"x":1} to {"y":2} and not to both, "a" stays
    // and "c" is added. The new kind turns the name from Tool into Edit, and the location supplies
    // file_path. The empty locations in the last update do not erase "/w/gone", which is still
    // reported as deleted.
    QTest::newRow("updates merge input shallowly, kind and locations before completion")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":{"a":1,"b":{"x":1}}}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"delete","rawInput":{"b":{"y":2},"c":3},)"
                          R"("locations":[{"path":"/w/gone"}],"status":"in_progress"}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","locations":[]}})"}
        << QStringList{R"(session/update:tool_call {"input":{"a":1,"b":{"x":1}},"name":"Tool","toolCallID":"c1","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"a":1,"b":{"y":2},"c":3,"file_path":"/w/gone"},"name":"Edit",)"
                       R"("toolCallID":"c1","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"a":1,"b":{"y":2},"c":3,"file_path":"/w/gone"},"name":"Edit",)"
                       R"("toolCallID":"c1","type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"c1","type":"toolResult"})",
                       R"(session/update:tool_call_update {"kind":"delete","path":"/w/gone","toolCallID":"c1","type":"fileChange"})"};
    // A string cannot be merged into an object, so it takes its place and "cmd" disappears. The
    // change arrives together with the completion, so it is applied first and shows in the
    // completed event, with no extra toolCallStarted before it.
    QTest::newRow("raw input that is not an object replaces the input")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","rawInput":{"cmd":"ls"}}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","rawInput":"pwd","status":"completed"}})"}
        << QStringList{R"(session/update:tool_call {"input":{"cmd":"ls","command":"ls"},"name":"Bash","toolCallID":"c1",)"
                       R"("type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"command":"pwd"},"name":"Bash","toolCallID":"c1",)"
                       R"("type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"c1","type":"toolResult"})"};
    // Locations without a string path are skipped, which leaves "/w/a". The source names the same
    // path and is not repeated, then the destination adds "/w/b". Both ends of the move are
    // reported as "rename", after the result.
    QTest::newRow("move reports locations then named paths as renames")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"m","kind":"move","status":"completed",)"
                          R"("locations":[{"path":"/w/a"},{"nopath":1},{"path":3}],"rawInput":{"source":"/w/a","destination":"/w/b"}}})"}
        << QStringList{R"(session/update:tool_call {"input":{"destination":"/w/b","file_path":"/w/a","source":"/w/a"},)"
                       R"("name":"Edit","toolCallID":"m","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"destination":"/w/b","file_path":"/w/a","source":"/w/a"},)"
                       R"("name":"Edit","toolCallID":"m","type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"m","type":"toolResult"})",
                       R"(session/update:tool_call_update {"kind":"rename","path":"/w/a","toolCallID":"m","type":"fileChange"})",
                       R"(session/update:tool_call_update {"kind":"rename","path":"/w/b","toolCallID":"m","type":"fileChange"})"};
    // Announcements and updates without an id all use the key "call-unknown", so the fetch
    // replaces the think call and the completion belongs to the fetch. Tool results join their
    // texts with a newline, unlike message chunks, and take a text either directly or from a
    // nested "content".
    QTest::newRow("calls without id share one entry")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","kind":"think"}})",
                          R"({"update":{"sessionUpdate":"tool_call","kind":"fetch","rawInput":{"uri":"https://x"}}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","status":"completed","content":[{"text":"a"},{"content":{"text":"b"}}]}})"}
        << QStringList{R"(session/update:tool_call {"input":{},"name":"Think","toolCallID":"call-unknown","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"uri":"https://x","url":"https://x"},"name":"WebFetch",)"
                       R"("toolCallID":"call-unknown","type":"toolCallCompleted"})",
                       "session/update:tool_call_update {\"content\":\"a\\nb\",\"isError\":false,\"toolCallID\":\"call-unknown\","
                       "\"type\":\"toolResult\"}"};
    // Edit paths are kept apart from the call's input. The second announcement empties the input,
    // as the completed event shows, but brings no paths of its own, so "/w/x" is still reported as
    // changed.
    QTest::newRow("a later edit without paths keeps the earlier ones")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"e","kind":"edit","rawInput":{"file_path":"/w/x"}}})",
                          R"({"update":{"sessionUpdate":"tool_call","toolCallId":"e","kind":"edit","rawInput":{}}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"e","status":"completed"}})"}
        << QStringList{R"(session/update:tool_call {"input":{"file_path":"/w/x"},"name":"Edit","toolCallID":"e","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{},"name":"Edit","toolCallID":"e","type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"e","type":"toolResult"})",
                       R"(session/update:tool_call_update {"kind":"update","path":"/w/x","toolCallID":"e","type":"fileChange"})"};
    // A running call is shown again when its input or kind changes; the bare in_progress repeats
    // nothing. Input is normalized afresh from the raw input each time: as Bash it has "command"
    // added from "cmd", and once the kind is read that key is gone, because it was never stored.
    // The last update comes after completion and is silent, although it changes the input.
    QTest::newRow("an update that refines a running call shows it again")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"x","kind":"execute","status":"pending"}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"x","status":"in_progress",)"
                          R"("rawInput":{"cmd":"ls -la"}}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"x","status":"in_progress"}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"x","kind":"read"}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed"}})",
                          R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"x","rawInput":{"cmd":"pwd"}}})"}
        << QStringList{R"(session/update:tool_call {"input":{"command":""},"name":"Bash","toolCallID":"x","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"cmd":"ls -la","command":"ls -la"},"name":"Bash",)"
                       R"("toolCallID":"x","type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"cmd":"ls -la"},"name":"Read","toolCallID":"x",)"
                       R"("type":"toolCallStarted"})",
                       R"(session/update:tool_call_update {"input":{"cmd":"ls -la"},"name":"Read","toolCallID":"x",)"
                       R"("type":"toolCallCompleted"})",
                       R"(session/update:tool_call_update {"content":null,"isError":false,"toolCallID":"x","type":"toolResult"})"};
    // Status names are compared exactly: "Completed" is not "completed", so the call stays
    // running.
    QTest::newRow("a status of another case does not complete")
        << QByteArrayList{R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c","kind":"read","status":"Completed"}})"}
        << QStringList{R"(session/update:tool_call {"input":{},"name":"Read","toolCallID":"c","type":"toolCallStarted"})"};
}

void TestGrokACPDecoder::decode()
{
    QFETCH(QByteArrayList, notifications);
    QFETCH(QStringList, expected);
    // A new decoder per row keeps ids such as "c1", which many rows use, from being taken for
    // repeats of a call in an earlier row.
    GrokACPDecoder decoder;
    QCOMPARE(render(decodeAll(decoder, notifications)), expected);
}

// The end of a turn gives each message of the agent whole, under its chunks' id; chunks without
// one are a message until something else comes between them.
void TestGrokACPDecoder::wholeMessagesEndTheTurn_data()
{
    QTest::addColumn<QByteArrayList>("notifications");
    QTest::addColumn<QStringList>("partialIDs"); // of the message chunks, in order
    QTest::addColumn<QStringList>("whole");      // "<id> <text>"

    // None of these chunks has a messageId, so their ids must come from the decoder's run id and
    // from what lies between them.
    const QByteArray a = R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})";
    const QByteArray b = R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}}})";
    const QByteArray call = R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read"}})";
    const QByteArray thought = R"({"update":{"sessionUpdate":"agent_thought_chunk","content":"hm"}})";
    const QByteArray plan = R"({"update":{"sessionUpdate":"plan","entries":[]}})";
    QTest::newRow("unnamed chunks") << QByteArrayList{a, b, a} << QStringList{"run", "run", "run"}
                                    << QStringList{"run aba"};
    // The tool call ends the message "run", so the next unnamed chunk opens "run-2". The second
    // "b" follows directly and stays in it, giving "bb".
    QTest::newRow("a tool call between")
        << QByteArrayList{a, call, b, b} << QStringList{"run", "run-2", "run-2"} << QStringList{"run a", "run-2 bb"};
    // Thoughts take a number too, and the two in a row take one between them. That uses up 2, so
    // the text after them is "run-3".
    QTest::newRow("a thought between")
        << QByteArrayList{a, thought, thought, b} << QStringList{"run", "run-3"} << QStringList{"run a", "run-3 b"};
    // The plan update yields no event, so it does not split the message: both chunks stay under
    // "run" and end as "ab".
    QTest::newRow("what the chat does not show changes nothing")
        << QByteArrayList{a, plan, b} << QStringList{"run", "run"} << QStringList{"run ab"};
    // A given id outlives interruptions: "z" joins "x" under "m1" although a tool call and another
    // message came between. Whole messages come in the order in which they began, so "m1" stays
    // before "m2".
    QTest::newRow("named messages")
        << QByteArrayList{R"({"update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":"x"}})", call,
                          R"({"update":{"sessionUpdate":"agent_message_chunk","messageId":"m2","content":"y"}})",
                          R"({"update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":"z"}})"}
        << QStringList{"m1", "m2", "m1"} << QStringList{"m1 xz", "m2 y"};
    // The chunk with unusable text still gives a partial event under "run", but a message that
    // gathered no text is left out at the end of the turn. Thoughts are not given whole either.
    QTest::newRow("no text, no reply")
        << QByteArrayList{R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":5}}})", thought}
        << QStringList{"run"} << QStringList{};
}

void TestGrokACPDecoder::wholeMessagesEndTheTurn()
{
    QFETCH(QByteArrayList, notifications);
    QFETCH(QStringList, partialIDs);
    QFETCH(QStringList, whole);

    // The constructor argument is the base for the ids of unnamed messages: the first uses it as
    // it is, later ones add a number, as in "run-2".
    GrokACPDecoder decoder(QStringLiteral("run"));
    QStringList ids;
    for (const Decoded &d : decodeAll(decoder, notifications)) {
        // The kind must be tested first, because as<TextChunk>() is dereferenced without a check.
        // Tool calls are passed over here, and so are thoughts, which the decoder emits under
        // another case.
        if (d.kind.is(AgentEvent::Kind::Case::assistantText))
            ids << d.kind.as<TextChunk>()->messageID;
    }
    QCOMPARE(ids, partialIDs);
    QStringList finished;
    // The whole messages are labelled "session/prompt" and not with the update that brought the
    // chunks, and they are no longer partial. A consumer can thus tell them from the chunks that
    // share their id.
    for (const Decoded &d : decoder.finishTurn()) {
        QCOMPARE(d.nativeType, std::optional<QString>(QStringLiteral("session/prompt")));
        QVERIFY(d.kind.is(AgentEvent::Kind::Case::assistantText));
        QVERIFY(!d.kind.as<TextChunk>()->isPartial);
        finished << d.kind.as<TextChunk>()->messageID + u' ' + d.kind.as<TextChunk>()->text;
    }
    QCOMPARE(finished, whole);
    // The first finishTurn() takes the gathered text with it. Were it kept, the next turn would
    // give the old replies again.
    QVERIFY(decoder.finishTurn().empty());
}

// Looks at the merged call directly instead of through its events. The events are discarded, since
// they matter here just for the state they leave in the decoder.
void TestGrokACPDecoder::announcedCallsMerge()
{
    GrokACPDecoder decoder;
    QVERIFY(!decoder.announcedToolCall(QStringLiteral("c1")));
    (void)decodeAll(decoder, {R"({"update":{"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":{"a":1,"b":2},)"
                              R"("locations":[{"path":"/w/1"}]}})",
                              R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"edit",)"
                              R"("rawInput":{"b":3,"c":4}}})",
                              R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"c9","kind":"edit"}})"});
    // The stored input is the raw one after merging: "b" goes from 2 to 3 and "c" is added, but no
    // file_path appears although the kind is edit and a location is known. The location survives
    // because the update sent none, and the kind, absent at first, comes from the update.
    const std::optional<GrokACPDecoder::AnnouncedToolCall> announced = decoder.announcedToolCall(QStringLiteral("c1"));
    QVERIFY(announced);
    QCOMPARE(announced->kind, QStringLiteral("edit"));
    QCOMPARE(announced->rawInput, JSONValue::parse(R"({"a":1,"b":3,"c":4})"));
    QCOMPARE(announced->locations, QStringList{QStringLiteral("/w/1")});
    // An update of a call never announced creates nothing.
    QVERIFY(!decoder.announcedToolCall(QStringLiteral("c9")));
}

void TestGrokACPDecoder::normalizedInput_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("rawInput");
    QTest::addColumn<QStringList>("locations");
    QTest::addColumn<QByteArray>("expected");

    // A raw input that is a plain JSON string is itself the command. The inner quotes are needed
    // to make the text valid JSON.
    QTest::newRow("execute from a plain string") << "execute" << QByteArray(R"("ls -la")") << QStringList{}
                                                 << QByteArray(R"({"command":"ls -la"})");
    // The common key is added beside the agent's own, which stays in place.
    QTest::newRow("execute from cmd") << "execute" << QByteArray(R"({"cmd":"make"})") << QStringList{}
                                      << QByteArray(R"({"cmd":"make","command":"make"})");
    // With nothing to take the command from, the key is still added as an empty string.
    QTest::newRow("execute with neither") << "execute" << QByteArray(R"({"x":1})") << QStringList{}
                                          << QByteArray(R"({"command":"","x":1})");
    // A "command" that is already there wins even when it is an array. It is neither converted nor
    // replaced by the "x" from "cmd".
    QTest::newRow("present key of another type stays") << "execute" << QByteArray(R"({"command":["ls"],"cmd":"x"})")
                                                       << QStringList{} << QByteArray(R"({"cmd":"x","command":["ls"]})");
    // With several locations the first one becomes file_path; "/w/b" is not used.
    QTest::newRow("read from locations only") << "read" << QByteArray("{}") << QStringList{"/w/a", "/w/b"}
                                              << QByteArray(R"({"file_path":"/w/a"})");
    // "path" is preferred to "filePath", whatever their order in the text, and both fields come
    // before the location "/w/a".
    QTest::newRow("read prefers fields in order") << "read" << QByteArray(R"({"filePath":"/f","path":"/p"})")
                                                  << QStringList{"/w/a"} << QByteArray(R"({"filePath":"/f","file_path":"/p","path":"/p"})");
    // A field counts only if it holds a string, so the number 1 is passed over, kept as it was,
    // and "notebook_path" supplies the path.
    QTest::newRow("read with a number path falls through") << "read" << QByteArray(R"({"path":1,"notebook_path":"/n"})")
                                                           << QStringList{} << QByteArray(R"({"file_path":"/n","notebook_path":"/n","path":1})");
    // A missing path adds no key at all, whereas a missing url, in the next row, becomes an empty
    // string.
    QTest::newRow("delete without any path") << "delete" << QByteArray("{}") << QStringList{} << QByteArray("{}");
    QTest::newRow("fetch") << "fetch" << QByteArray("{}") << QStringList{} << QByteArray(R"({"url":""})");
    QTest::newRow("search") << "search" << QByteArray(R"({"pattern":"TODO"})") << QStringList{}
                            << QByteArray(R"({"pattern":"TODO","query":"TODO"})");
    // A kind without a rule of its own gets no added key, so the location "/x" has no effect.
    QTest::newRow("other kinds keep the raw object") << "other" << QByteArray(R"({"a":[1]})") << QStringList{"/x"}
                                                     << QByteArray(R"({"a":[1]})");
    // A raw array has no keys to keep, so the result is an empty object.
    QTest::newRow("raw input that is no object") << "think" << QByteArray("[1,2]") << QStringList{} << QByteArray("{}");
}

void TestGrokACPDecoder::normalizedInput()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, rawInput);
    QFETCH(QStringList, locations);
    QFETCH(QByteArray, expected);
    QCOMPARE(GrokACPDecoder::normalizedInput(kind, JSONValue::parse(rawInput), locations), JSONValue::parse(expected));
}

void TestGrokACPDecoder::editPaths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("rawInput");
    QTest::addColumn<QStringList>("locations");
    QTest::addColumn<QStringList>("expected");

    // For an edit the locations replace the input's path and are not joined with it: "/p" is
    // missing from the result.
    QTest::newRow("edit: locations win") << "edit" << QByteArray(R"({"path":"/p"})") << QStringList{"/a", "/b"}
                                         << QStringList{"/a", "/b"};
    QTest::newRow("edit: canonical path") << "edit" << QByteArray(R"({"file_path":"/f"})") << QStringList{}
                                          << QStringList{"/f"};
    QTest::newRow("delete: nothing") << "delete" << QByteArray("{}") << QStringList{} << QStringList{};
    // A move joins both sources: the location "/a" first, then the fields in a fixed order, not
    // that of the text, where "to" comes first. "from" repeats "/a", "/t" is named twice but
    // listed once, and the number in file_path is skipped.
    QTest::newRow("move: fields in order, no duplicates")
        << "move" << QByteArray(R"({"to":"/t","from":"/a","new_path":"/n","path":"/t","file_path":3})")
        << QStringList{"/a"} << QStringList{"/a", "/n", "/t"};
    // A read changes no file, so neither its path nor its location may be listed; otherwise a
    // finished read would be reported as a file change.
    QTest::newRow("read has none") << "read" << QByteArray(R"({"path":"/p"})") << QStringList{"/a"} << QStringList{};
}

void TestGrokACPDecoder::editPaths()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, rawInput);
    QFETCH(QStringList, locations);
    QFETCH(QStringList, expected);
    QCOMPARE(GrokACPDecoder::editPaths(kind, JSONValue::parse(rawInput), locations), expected);
}

// This main sets up a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestGrokACPDecoder)
#include "tst_grokacpdecoder.moc"
