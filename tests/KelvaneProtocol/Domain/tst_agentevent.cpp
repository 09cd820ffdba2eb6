/*
 * Checks how agent events are written to JSON and read back, and how the values they carry behave.
 * The helpers at the top build an event and the matching envelope text from the same fixed values,
 * so a test can encode one and compare it byte for byte with the other. Data functions supply rows
 * of kinds and JSON text, and the test of the same name runs them through encode and decode: exact
 * round trips, inputs that must be refused, and inputs that are accepted but written back
 * differently. The remaining tests cover sequence number range, copying and equality of events,
 * token sums, note prefixes and the joining of streamed tool input.
 */
#include "Coding/JSONCoding.h"
#include "Domain/AgentEvent.h"

#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

// Must stay the same instant as the "at" text in eventJSON(), or the byte comparison in
// roundTrip() fails. Rows derive other times from it by adding seconds.
const Timestamp kAt = *Timestamp::fromIso8601(QStringLiteral("2024-05-01T12:30:00Z"));

// The defaults mirror eventJSON(): session S1, sequence 42, backend claudeCode. The native type is
// absent by default because that envelope text has no nativeType member.
AgentEvent eventWith(Kind kind, quint64 seq = 42, std::optional<QString> nativeType = std::nullopt)
{
    return AgentEvent(SessionID(QStringLiteral("S1")), seq, kAt, BackendID::claudeCode, std::move(nativeType),
                      std::move(kind));
}

// The envelope around a kind object given as JSON text.
QByteArray eventJSON(const QByteArray &kind, const QByteArray &seq = "42")
{
    // Members stand in alphabetical order because the default encoder output is compared with this
    // text byte for byte. The sequence number is pasted in as raw JSON, so a caller can pass -1,
    // 1.5 or even a quoted string.
    return R"({"at":"2024-05-01T12:30:00Z","backend":"claudeCode","kind":)" + kind + R"(,"seq":)" + seq
        + R"(,"sessionID":"S1"})";
}

// Returns nothing when decoding succeeds, which the caller treats as a test failure. Only
// DecodingError is caught; an exception of another type leaves this function and is not mistaken
// for an expected refusal.
std::optional<DecodingError> decodeFailure(const QByteArray &json)
{
    try {
        (void)JSON::decode<AgentEvent>(json);
    } catch (const DecodingError &e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

// Qt Test finds the slots by name: a slot with a matching _data function runs once for each row of
// it, and one without, such as envelope(), runs once. Renaming one half of a pair therefore breaks
// the link between them.
class TestAgentEvent final : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void decodingFailures_data();
    void decodingFailures();
    void lenientDecoding_data();
    void lenientDecoding();
    void seqRange_data();
    void seqRange();
    void envelope();
    void totalTokens_data();
    void totalTokens();
    void notePrefixes_data();
    void notePrefixes();
    void inputFragments();
};

// Each JSON text is the kind object alone, with its keys sorted at every level, exactly as the
// default encoder writes it. The type tag is sorted among the payload's members and gets no
// special place.
void TestAgentEvent::roundTrip_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("json");

    // The absent parent at the end must leave no parentToolCallID key in the output, while the
    // tool call below has a parent and must write it.
    const TextChunk chunk{QStringLiteral("m1"), QStringLiteral("Hello"), true, std::nullopt};
    const ToolCall call{QStringLiteral("t1"), QStringLiteral("Read"),
                        JSONValue::object({{QStringLiteral("path"), "a.txt"}}), QStringLiteral("p1")};

    QTest::newRow("sessionStarted")
        << Kind::sessionStarted({QStringLiteral("b-1"), QStringLiteral("opus"), QStringLiteral("/w"),
                                 {QStringLiteral("Read"), QStringLiteral("Bash")}, QStringLiteral("/t.jsonl")})
        << QByteArray(R"({"backendSessionID":"b-1","cwd":"/w","model":"opus","nativeTranscriptPath":"/t.jsonl",)"
                      R"("toolNames":["Read","Bash"],"type":"sessionStarted"})");
    QTest::newRow("userText") << Kind::userText(chunk)
                              << QByteArray(R"({"isPartial":true,"messageID":"m1","text":"Hello","type":"userText"})");
    QTest::newRow("assistantText")
        << Kind::assistantText(chunk)
        << QByteArray(R"({"isPartial":true,"messageID":"m1","text":"Hello","type":"assistantText"})");
    // An optional that holds an empty string is not an absent one: the key is still written, with
    // "" as its value, and has to come back as present.
    QTest::newRow("thinking with empty parent")
        << Kind::thinking({QStringLiteral("m2"), QStringLiteral("hmm"), false, QString()})
        << QByteArray(R"({"isPartial":false,"messageID":"m2","parentToolCallID":"","text":"hmm","type":"thinking"})");
    QTest::newRow("toolCallStarted")
        << Kind::toolCallStarted(call)
        << QByteArray(R"({"input":{"path":"a.txt"},"name":"Read","parentToolCallID":"p1","toolCallID":"t1",)"
                      R"("type":"toolCallStarted"})");
    // The fragment stops inside a key, so it is not valid JSON by itself. It travels as an
    // ordinary string, with its quote escaped.
    QTest::newRow("toolCallInputDelta")
        << Kind::toolCallInputDelta({QStringLiteral("t1"), QStringLiteral("{\"pa")})
        << QByteArray(R"({"partialJSON":"{\"pa","toolCallID":"t1","type":"toolCallInputDelta"})");
    // An empty object has to stay {} and must not turn into null, which is a different input
    // value.
    QTest::newRow("toolCallCompleted with empty input")
        << Kind::toolCallCompleted({QStringLiteral("t1"), QStringLiteral("Read"), JSONValue(JSONValue::Object()),
                                    std::nullopt})
        << QByteArray(R"({"input":{},"name":"Read","toolCallID":"t1","type":"toolCallCompleted"})");
    QTest::newRow("toolResult")
        << Kind::toolResult({QStringLiteral("t1"), JSONValue::array({"line", 2}), true})
        << QByteArray(R"({"content":["line",2],"isError":true,"toolCallID":"t1","type":"toolResult"})");
    // The payload has a "kind" member of its own, the sort of change, next to the "type" tag that
    // names the event kind. The enumerator delete_ is written without its underscore, which C++
    // needs because delete is a keyword.
    QTest::newRow("fileChange")
        << Kind::fileChange({QStringLiteral("src/a.cpp"), FileChange::ChangeKind::delete_, QStringLiteral("t1"),
                             QStringLiteral("-3 lines")})
        << QByteArray(R"({"diffHint":"-3 lines","kind":"delete","path":"src/a.cpp","toolCallID":"t1",)"
                      R"("type":"fileChange"})");
    // The suggested decision is a nested tagged object with its own "type", separate from the tag
    // of the event kind at the end.
    QTest::newRow("approvalRequested")
        << Kind::approvalRequested({ApprovalID(QStringLiteral("A1")), SessionID(QStringLiteral("S1")),
                                    QStringLiteral("t1"), QStringLiteral("Bash"),
                                    JSONValue::object({{QStringLiteral("command"), "ls"}}), QStringLiteral("Run ls"),
                                    Risk::execute, Decision::deny(QStringLiteral("no")), kAt})
        << QByteArray(R"({"createdAt":"2024-05-01T12:30:00Z","id":"A1","input":{"command":"ls"},"risk":"execute",)"
                      R"("sessionID":"S1","suggested":{"reason":"no","type":"deny"},"title":"Run ls",)"
                      R"("toolCallID":"t1","toolName":"Bash","type":"approvalRequested"})");
    // Five seconds after 12:30:00 gives the 12:30:05 in the text, so decidedAt is shown to come
    // from the payload and not from the envelope's time.
    QTest::newRow("approvalResolved")
        << Kind::approvalResolved({ApprovalID(QStringLiteral("A1")), Decision::allowAlways(AlwaysScope::toolName),
                                   QStringLiteral("mac-ui"), kAt.addingSeconds(5)})
        << QByteArray(R"({"decidedAt":"2024-05-01T12:30:05Z","decidedBy":"mac-ui","decision":{"scope":"toolName",)"
                      R"("type":"allowAlways"},"id":"A1","type":"approvalResolved"})");
    // The initialiser is positional: 10 is the input count, 100 the cached input, 5 the output,
    // 0.25 the cost and 500 the context input. The two absent counts leave no key. The cost is a
    // fraction that binary floating point holds exactly, so its text is stable.
    QTest::newRow("usage")
        << Kind::usage({10, 100, std::nullopt, 5, std::nullopt, 0.25, 500})
        << QByteArray(R"({"cachedInputTokens":100,"contextInputTokens":500,"costUSD":0.25,"inputTokens":10,)"
                      R"("outputTokens":5,"type":"usage"})");
    QTest::newRow("empty usage") << Kind::usage({}) << QByteArray(R"({"type":"usage"})");
    QTest::newRow("rateLimit")
        << Kind::rateLimit({QStringLiteral("allowed_warning"), QStringLiteral("five_hour"), kAt.addingSeconds(3600),
                            false, std::nullopt})
        << QByteArray(R"({"isUsingOverage":false,"rateLimitType":"five_hour","resetsAt":"2024-05-01T13:30:00Z",)"
                      R"("status":"allowed_warning","type":"rateLimit"})");
    // Here the usage is nested and has no "type" member, unlike the usage kind above, whose counts
    // lie beside the tag.
    QTest::newRow("turnCompleted")
        << Kind::turnCompleted({QStringLiteral("end_turn"), Usage{1, {}, {}, 2, {}, {}, {}}})
        << QByteArray(R"({"stopReason":"end_turn","type":"turnCompleted","usage":{"inputTokens":1,"outputTokens":2}})");
    // A total usage that is present but has no counts is written as {}. An absent one would leave
    // out the key, as the row with only an outcome in lenientDecoding_data() shows.
    QTest::newRow("runFinished")
        << Kind::runFinished({RunFinished::Outcome::maxTurns, QStringLiteral("done"), Usage{}, 1234})
        << QByteArray(R"({"durationMs":1234,"finalText":"done","outcome":"maxTurns","totalUsage":{},)"
                      R"("type":"runFinished"})");
    // The optional native value is present and holds JSON null, so the encoder writes the key.
    // Decoding cannot give that state back, which is why roundTrip() has a separate branch for
    // errors.
    QTest::newRow("error with null native")
        << Kind::error({false, QStringLiteral("boom"), JSONValue()})
        << QByteArray(R"({"message":"boom","native":null,"recoverable":false,"type":"error"})");
    // A false flag is left out, so a plain note consists of its text and tag.
    QTest::newRow("note, flags false") << Kind::note({QStringLiteral("hello"), std::nullopt, false, false, std::nullopt})
                                       << QByteArray(R"({"text":"hello","type":"note"})");
    // Only object keys are sorted. The paths are a list and keep the order b, a in which they were
    // given.
    QTest::newRow("note, lock")
        << Kind::note({QStringLiteral("Lock acquired"), QStringLiteral("lock.fill"), true, true,
                       NoteLock{NoteLock::State::acquired, {QStringLiteral("b"), QStringLiteral("a")}}})
        << QByteArray(R"({"autoshipShipped":true,"icon":"lock.fill","lock":{"paths":["b","a"],"state":"acquired"},)"
                      R"("lockEvent":true,"text":"Lock acquired","type":"note"})");
    // Unlike the error row, a null native value survives here: this row goes through the full
    // equality check at the end of roundTrip().
    QTest::newRow("raw with null native") << Kind::raw({JSONValue()}) << QByteArray(R"({"native":null,"type":"raw"})");
}

void TestAgentEvent::roundTrip()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, json);

    // The kind is checked alone first, then inside its envelope, so a failure shows which of the
    // two layers changed. Comparing text as well as values catches a renamed key that encoder and
    // decoder agree on.
    QCOMPARE(JSON::encode(kind), json);
    const AgentEvent event = eventWith(kind);
    const QByteArray encoded = JSON::encode(event);
    QCOMPARE(encoded, eventJSON(json));
    const AgentEvent decoded = JSON::decode<AgentEvent>(encoded);
    if (kind.as<AgentError>()) {
        // A null native reads back as absent, and stays so.
        QVERIFY(!decoded.kind().as<AgentError>()->native);
        QCOMPARE(JSON::encode(decoded.kind()), QByteArray(R"({"message":"boom","recoverable":false,"type":"error"})"));
        return;
    }
    QCOMPARE(decoded, event);
}

// Each row breaks one thing, and the error column names the member or value the message has to
// mention, so that a refusal for some unrelated reason does not pass.
void TestAgentEvent::decodingFailures_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error"); // a part of the description

    // These are complete, valid members for an assistantText payload. In the rows that use them
    // only the type tag can be at fault.
    const QByteArray text = R"("isPartial":false,"messageID":"m","text":"x")";
    QTest::newRow("no type") << eventJSON("{" + text + "}") << "type";
    QTest::newRow("type not a string") << eventJSON(R"({"type":3,)" + text + "}") << "Expected a string";
    QTest::newRow("other letter case") << eventJSON(R"({"type":"AssistantText",)" + text + "}")
                                       << "Unknown event kind AssistantText";
    QTest::newRow("underscore") << eventJSON(R"({"type":"assistant_text",)" + text + "}")
                                << "Unknown event kind assistant_text";
    QTest::newRow("empty type") << eventJSON(R"({"type":"",)" + text + "}") << "Unknown event kind ";
    // The four rows fail in different ways: -1 is an integer but below the range,
    // 18446744073709551616 is one more than a quint64 can hold, 1.5 is not whole, and "1" is text
    // that must not be converted.
    QTest::newRow("seq -1") << eventJSON(R"({"type":"note","text":"x"})", "-1") << "negative";
    QTest::newRow("seq 2^64") << eventJSON(R"({"type":"note","text":"x"})", "18446744073709551616") << "UInt64";
    QTest::newRow("seq 1.5") << eventJSON(R"({"type":"note","text":"x"})", "1.5") << "UInt64";
    QTest::newRow("seq as string") << eventJSON(R"({"type":"note","text":"x"})", R"("1")") << "unsigned integer";
    // The envelope is written out in full here and in the next two rows, because eventJSON()
    // always supplies a sequence number, a valid time and a valid backend.
    QTest::newRow("no seq") << QByteArray(R"({"at":"2024-05-01T12:30:00Z","backend":"codex","kind":{"type":"note",)"
                                          R"("text":"x"},"sessionID":"S1"})")
                            << "seq";
    QTest::newRow("unknown backend")
        << QByteArray(R"({"at":"2024-05-01T12:30:00Z","backend":"Codex","kind":{"type":"note","text":"x"},"seq":1,)"
                      R"("sessionID":"S1"})")
        << "Codex";
    QTest::newRow("unreadable at")
        << QByteArray(R"({"at":"yesterday","backend":"codex","kind":{"type":"note","text":"x"},"seq":1,)"
                      R"("sessionID":"S1"})")
        << "ISO8601";
    // isPartial is required: a missing key and a null are both refused. The flags of a note
    // differ, as they may be missing or null and then read as false.
    QTest::newRow("isPartial missing") << eventJSON(R"({"type":"thinking","messageID":"m","text":"x"})")
                                       << "isPartial";
    QTest::newRow("isPartial null") << eventJSON(R"({"type":"userText","isPartial":null,"messageID":"m","text":"x"})")
                                    << "isPartial";
    QTest::newRow("isError a string")
        << eventJSON(R"({"type":"toolResult","toolCallID":"t","content":"","isError":"false"})") << "isError";
    // Being optional does not loosen the type: a flag that is there must be a JSON boolean, and
    // neither "yes" nor 1 is converted.
    QTest::newRow("lockEvent a string") << eventJSON(R"({"type":"note","text":"x","lockEvent":"yes"})")
                                        << "lockEvent";
    QTest::newRow("autoshipShipped a number") << eventJSON(R"({"type":"note","text":"x","autoshipShipped":1})")
                                              << "autoshipShipped";
    QTest::newRow("no toolNames")
        << eventJSON(R"({"type":"sessionStarted","backendSessionID":"b","model":"","cwd":""})") << "toolNames";
    // A missing input is refused, whereas an explicit null is accepted as a value; see the null
    // input row in lenientDecoding_data().
    QTest::newRow("no input") << eventJSON(R"({"type":"toolCallStarted","toolCallID":"t","name":"Read"})") << "input";
    QTest::newRow("capitalised change kind")
        << eventJSON(R"({"type":"fileChange","path":"a","kind":"Add"})") << "Add";
    QTest::newRow("snake-case outcome") << eventJSON(R"({"type":"runFinished","outcome":"max_turns"})")
                                        << "max_turns";
    QTest::newRow("lock without paths")
        << eventJSON(R"({"type":"note","text":"x","lock":{"state":"waiting"}})") << "paths";
    // The empty path list is acceptable by itself, so the state name is the only thing wrong here.
    QTest::newRow("unknown lock state")
        << eventJSON(R"({"type":"note","text":"x","lock":{"state":"held","paths":[]}})") << "held";
    QTest::newRow("raw without native") << eventJSON(R"({"type":"raw"})") << "native";
    QTest::newRow("error without recoverable") << eventJSON(R"({"type":"error","message":"m"})") << "recoverable";
    QTest::newRow("usage count a string") << eventJSON(R"({"type":"usage","inputTokens":"5"})") << "inputTokens";
    QTest::newRow("kind not an object") << eventJSON(R"("note")") << "keyed";
}

void TestAgentEvent::decodingFailures()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    const auto failure = decodeFailure(json);
    // Stops the test when decoding succeeded, showing the JSON that was wrongly accepted. It has
    // to come before the next check, which reads the failure.
    QVERIFY2(failure, json.constData());
    QVERIFY2(failure->description().contains(error), qPrintable(failure->description()));
    // For an unknown tag the category of the error is fixed too, not just its wording.
    if (error.startsWith(QLatin1String("Unknown event kind")))
        QCOMPARE(failure->kind(), DecodingError::Kind::DataCorrupted);
}

// These inputs decode without error but are not reproduced exactly. The last column holds the
// normal form, in which unknown members, null optionals and false flags have disappeared.
void TestAgentEvent::lenientDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("reencoded"); // the kind written again

    QTest::newRow("unknown note members dropped")
        << eventJSON(R"({"type":"note","text":"x","colour":"red","lockEvent":false})")
        << Kind::note({QStringLiteral("x"), std::nullopt, false, false, std::nullopt})
        << QByteArray(R"({"text":"x","type":"note"})");
    QTest::newRow("null flags read as false")
        << eventJSON(R"({"type":"note","text":"x","autoshipShipped":null,"lockEvent":null,"icon":null})")
        << Kind::note({QStringLiteral("x"), std::nullopt, false, false, std::nullopt})
        << QByteArray(R"({"text":"x","type":"note"})");
    QTest::newRow("null optionals absent")
        << eventJSON(R"({"type":"assistantText","isPartial":false,"messageID":"m","text":"","parentToolCallID":null})")
        << Kind::assistantText({QStringLiteral("m"), QString(), false, std::nullopt})
        << QByteArray(R"({"isPartial":false,"messageID":"m","text":"","type":"assistantText"})");
    // The input is a required JSON value, so null is kept and written again. For an optional
    // member such as parentToolCallID in the row above, null means absent and the key is dropped.
    QTest::newRow("null input is JSON null")
        << eventJSON(R"({"type":"toolCallCompleted","toolCallID":"t","name":"n","input":null})")
        << Kind::toolCallCompleted({QStringLiteral("t"), QStringLiteral("n"), JSONValue(), std::nullopt})
        << QByteArray(R"({"input":null,"name":"n","toolCallID":"t","type":"toolCallCompleted"})");
    QTest::newRow("empty paths")
        << eventJSON(R"({"type":"note","text":"x","lock":{"state":"released","paths":[]}})")
        << Kind::note({QStringLiteral("x"), std::nullopt, false, false, NoteLock{NoteLock::State::released, {}}})
        << QByteArray(R"({"lock":{"paths":[],"state":"released"},"text":"x","type":"note"})");
    QTest::newRow("run with only outcome") << eventJSON(R"({"type":"runFinished","outcome":"completed"})")
                                           << Kind::runFinished({RunFinished::Outcome::completed, {}, {}, {}})
                                           << QByteArray(R"({"outcome":"completed","type":"runFinished"})");
}

void TestAgentEvent::lenientDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(Kind, kind);
    QFETCH(QByteArray, reencoded);
    const AgentEvent decoded = JSON::decode<AgentEvent>(json);
    QCOMPARE(decoded.kind(), kind);
    QCOMPARE(JSON::encode(decoded.kind()), reencoded);
}

// The rows sit where a number type would give out. 9007199254740993 is 2^53 + 1, which a double
// cannot hold and would round to 9007199254740992; the largest, 2^64 - 1, does not fit a signed
// 64-bit integer.
void TestAgentEvent::seqRange_data()
{
    QTest::addColumn<QByteArray>("seq");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("zero") << QByteArray("0") << quint64(0);
    QTest::newRow("above 2^53") << QByteArray("9007199254740993") << quint64(9007199254740993ull);
    QTest::newRow("largest") << QByteArray("18446744073709551615") << std::numeric_limits<quint64>::max();
}

void TestAgentEvent::seqRange()
{
    QFETCH(QByteArray, seq);
    QFETCH(quint64, expected);
    const AgentEvent decoded = JSON::decode<AgentEvent>(eventJSON(R"({"type":"note","text":"x"})", seq));
    QCOMPARE(decoded.seq(), expected);
    // The comma marks the end of the number, so extra digits cannot slip through. It is always
    // there because sessionID sorts after seq.
    QVERIFY(JSON::encode(decoded).contains(R"("seq":)" + seq + ','));
}

void TestAgentEvent::envelope()
{
    const Kind note = Kind::note({QStringLiteral("x"), std::nullopt, false, false, std::nullopt});
    const AgentEvent event = eventWith(note, 3, QStringLiteral("system"));

    // withSeq() gives back a changed event and leaves the one it is called on at 3. Setting the
    // number back to 3 must restore equality, which shows that nothing else was altered.
    const AgentEvent moved = event.withSeq(7);
    QCOMPARE(moved.seq(), quint64(7));
    QCOMPARE(event.seq(), quint64(3));
    QCOMPARE(moved.withSeq(3), event);
    QVERIFY(moved != event);
    // A copy (a history's, a projection's, a row's) shares the event instead of duplicating it.
    const AgentEvent copy = event;
    // Comparing addresses, not values, proves the sharing. It also requires kind() to return a
    // reference to the stored object.
    QCOMPARE(&copy.kind(), &event.kind());

    // Differing only in time, or in an absent against a present native type.
    QVERIFY(AgentEvent(event.sessionID(), 3, kAt.addingSeconds(0.001), event.backend(), event.nativeType(), note)
            != event);
    QVERIFY(eventWith(note, 3) != event);

    QVERIFY(JSON::encode(event).contains(R"("nativeType":"system")"));
    QVERIFY(!JSON::encode(eventWith(note)).contains("nativeType"));
    // A null native type in the input must read as absent, not as an empty string.
    const QByteArray nullNative = R"({"at":"2024-05-01T12:30:00Z","backend":"grok","kind":{"type":"note","text":"x"},)"
                                  R"("nativeType":null,"seq":1,"sessionID":"S1"})";
    QVERIFY(!JSON::decode<AgentEvent>(nullNative).nativeType());

    // Writers that keep member order put the envelope and the tag first.
    const QByteArray unsorted = JSON::encode(event, JSONOptions{JSONOptions::DateStrategy::Iso8601, false, false});
    // The order here is that of the members as written by the encoder, not the alphabet: sessionID
    // leads the envelope, and inside the kind the type comes before the text.
    QCOMPARE(unsorted, QByteArray(R"({"sessionID":"S1","seq":3,"at":"2024-05-01T12:30:00Z","backend":"claudeCode",)"
                                  R"("nativeType":"system","kind":{"type":"note","text":"x"}})"));

    // Same payload, different tag: different kinds.
    const TextChunk chunk{QStringLiteral("m"), QStringLiteral("t"), false, std::nullopt};
    QVERIFY(Kind::userText(chunk) != Kind::assistantText(chunk));
    const ToolCall call{QStringLiteral("t"), QStringLiteral("n"), JSONValue(), std::nullopt};
    QVERIFY(Kind::toolCallStarted(call) != Kind::toolCallCompleted(call));
}

// The total adds the first four counts and the fifth, and leaves out cost and context input. A sum
// outside the qint64 range is held at the nearest limit.
void TestAgentEvent::totalTokens_data()
{
    QTest::addColumn<Usage>("usage");
    QTest::addColumn<qint64>("total");
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    QTest::newRow("none") << Usage{} << 0ll;
    QTest::newRow("input and output") << Usage{10, {}, {}, 5, {}, {}, {}} << 15ll;
    // 10 + 100 + 5 gives 115; the cost of 0.25 and the context count of 500 must not be added.
    QTest::newRow("cost and context not counted") << Usage{10, 100, {}, 5, {}, 0.25, 500} << 115ll;
    // Each count is a different power of two, so a count left out or added twice changes the
    // result: 1 + 2 + 4 + 8 + 16 = 31, and the context count of 32 stays out.
    QTest::newRow("all five") << Usage{1, 2, 4, 8, 16, {}, 32} << 31ll;
    QTest::newRow("saturates high") << Usage{kMax, 1, {}, kMax, {}, {}, {}} << kMax;
    QTest::newRow("saturates low") << Usage{kMin, -1, {}, {}, {}, {}, {}} << kMin;
    // Only the final sum may be limited. kMax + 5 - 10 is kMax - 5, but limiting after each
    // addition would stop at kMax and end at kMax - 10. Likewise the next row must give kMin + 2
    // and not kMin + 3.
    QTest::newRow("passes the limit on the way") << Usage{kMax, 5, {}, -10, {}, {}, {}} << kMax - 5;
    QTest::newRow("passes the low limit on the way") << Usage{kMin, -1, {}, 3, {}, {}, {}} << kMin + 2;
}

void TestAgentEvent::totalTokens()
{
    QFETCH(Usage, usage);
    QFETCH(qint64, total);
    QCOMPARE(usage.totalTokens(), total);
}

// A prefix counts only at the very start of the text, in exact letter case and with its colon.
// Nothing has to follow it.
void TestAgentEvent::notePrefixes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("autoship");
    QTest::addColumn<bool>("tovrix");
    QTest::newRow("autoship alone") << "Autoship:" << true << false;
    QTest::newRow("autoship report") << "Autoship: merged into main" << true << false;
    QTest::newRow("lower case") << "autoship: merged" << false << false;
    QTest::newRow("leading space") << " Autoship: merged" << false << false;
    QTest::newRow("no colon") << "Autoship merged" << false << false;
    QTest::newRow("tovrix") << "tovrix:" << false << true;
    QTest::newRow("tovrix report") << "tovrix: landed 3 commits" << false << true;
    QTest::newRow("tovrix capitalised") << "Tovrix: landed" << false << false;
}

void TestAgentEvent::notePrefixes()
{
    QFETCH(QString, text);
    QFETCH(bool, autoship);
    QFETCH(bool, tovrix);
    // Both flags are false and there is no lock, so the answers can come only from the text.
    const NoteEvent note{text, std::nullopt, false, false, std::nullopt};
    QCOMPARE(note.isAutoship(), autoship);
    QCOMPARE(note.isTovrix(), tovrix);
}

void TestAgentEvent::inputFragments()
{
    // Split inside a key: neither half parses, together they give the input.
    const ToolInputDelta first{QStringLiteral("t"), QStringLiteral("{\"com")};
    const ToolInputDelta second{QStringLiteral("t"), QStringLiteral("mand\":\"ls\"}")};
    // The first check makes sure that the split really is inside a key; if either half could be
    // parsed alone, the joining below would prove less.
    QVERIFY(!JSONValue::tryParse(first.partialJSON.toUtf8()));
    QVERIFY(!JSONValue::tryParse(second.partialJSON.toUtf8()));
    const auto events = {eventWith(Kind::toolCallInputDelta(first)), eventWith(Kind::toolCallInputDelta(second))};
    // Each fragment goes through encode and decode before it is appended, so its quotes must
    // survive escaping. Joined in event order, {"com and mand":"ls"} become {"command":"ls"}.
    QString joined;
    for (const AgentEvent &e : events)
        joined += JSON::decode<AgentEvent>(JSON::encode(e)).kind().as<ToolInputDelta>()->partialJSON;
    QCOMPARE(JSONValue::parse(joined), JSONValue::object({{QStringLiteral("command"), "ls"}}));
}

// The guiless main runs the tests with a core application, so no display is needed. The moc output
// is included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestAgentEvent)
#include "tst_agentevent.moc"
