/*
 * Checks, row by row, the text, icons and color names that TranscriptText makes from results,
 * token counts, events and locks. Except for the grapheme test, each test is a pair: a slot ending
 * in _data fills a table of inputs and expected values, and its partner fetches one row at a time
 * and compares. Events are built through the transcriptEvent helper and passed to eventLine, which
 * gives either a drawable line or nothing when the event is not drawn as one. The tests share no
 * state, so they can run alone or in any order.
 */
#include "TranscriptItems.h"
#include "TranscriptView/TranscriptText.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

// Qt Test stores table cells by meta type, so a type used in addColumn and QFETCH must be declared
// here, outside any namespace and before its first use as a column.
Q_DECLARE_METATYPE(kelvane::Usage)
Q_DECLARE_METATYPE(kelvane::AgentEvent)
Q_DECLARE_METATYPE(kelvane::NoteLock)

class TestTranscriptText final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: it calls X_data once, then X once for each row. Renaming one
    // without the other leaves the test without its table, and QFETCH then fails.
    void resultTexts_data();
    void resultTexts();
    void usageTexts_data();
    void usageTexts();
    void thinkingTokens_data();
    void thinkingTokens();
    void rawLines_data();
    void rawLines();
    void rawCutKeepsGraphemes();
    void eventLines_data();
    void eventLines();
    void authErrors_data();
    void authErrors();
    void lockLines_data();
    void lockLines();
};

// A JSON string gives its decoded content, and an array gives the string "text" members of its
// objects, joined by newlines. Anything else falls back to compact JSON, except null, which gives
// empty text.
void TestTranscriptText::resultTexts_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    QTest::newRow("string") << QByteArray(R"("done\nok")") << QStringLiteral("done\nok");
    // Only "B" and "C" survive: the bare string "plain" is not an object with a text member, and
    // the 3 is not a string.
    QTest::newRow("text parts among others")
        << QByteArray(R"(["plain",{"text":"B"},{"text":3},{"text":"C"}])") << QStringLiteral("B\nC");
    QTest::newRow("array without text parts") << QByteArray("[1,2]") << QStringLiteral("[1,2]");
    // QCOMPARE treats a null QString and an empty one as equal, so this row does not tell which of
    // the two comes back.
    QTest::newRow("null") << QByteArray("null") << QString();
    QTest::newRow("object, slash unescaped, keys sorted")
        << QByteArray(R"({"z":1,"path":"a/b"})") << QStringLiteral(R"({"path":"a/b","z":1})");
    QTest::newRow("empty string") << QByteArray(R"("")") << QString();
    // An empty array has no text parts either, so it takes the JSON fallback and shows as []
    // instead of vanishing like the empty string.
    QTest::newRow("empty array") << QByteArray("[]") << QStringLiteral("[]");
}

void TestTranscriptText::resultTexts()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    QCOMPARE(TranscriptText::resultText(JSONValue::parse(content)), text);
}

// Usage is filled by position: input, cache read, cache write, output, a count that is not shown,
// cost, and another that is not shown. Reordering its members would silently change what these
// rows mean.
void TestTranscriptText::usageTexts_data()
{
    QTest::addColumn<Usage>("usage");
    QTest::addColumn<QString>("text");
    // The third value is absent, so no cache-write part appears, and the 999 and 5000 leave no
    // trace in the text. Parts that remain are joined by a middle dot.
    QTest::newRow("example") << Usage{1200, 300, std::nullopt, 45, 999, 0.0123, 5000}
                             << QStringLiteral("in 1200 · cache-read 300 · out 45 · $0.0123");
    // An input or output count of zero is still a known count and is shown; only an absent one is
    // dropped.
    QTest::newRow("zero input shown") << Usage{0, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}}
                                      << QStringLiteral("in 0");
    QTest::newRow("only zero output") << Usage{std::nullopt, std::nullopt, std::nullopt, 0, {}, {}, {}}
                                      << QStringLiteral("out 0");
    // Cache counts differ from input and output: zero is treated like absent, so 0 and 0 leave
    // just "in 10 · out 2".
    QTest::newRow("zero cache counts left out")
        << Usage{10, 0, 0, 2, {}, {}, {}} << QStringLiteral("in 10 · out 2");
    // Large counts stay as plain digits here, unlike the shortened thinking tokens, and the cost
    // is padded to four decimals, so 1.5 reads $1.5000.
    QTest::newRow("cache write, no grouping")
        << Usage{1234567, std::nullopt, 2500, std::nullopt, {}, 1.5, {}}
        << QStringLiteral("in 1234567 · cache-write 2500 · $1.5000");
    QTest::newRow("nothing") << Usage{} << QString();
}

void TestTranscriptText::usageTexts()
{
    QFETCH(Usage, usage);
    QFETCH(QString, text);
    QCOMPARE(TranscriptText::usageText(usage), text);
}

// Counts from the thousands are shortened to one decimal and a k, while 999 stays whole. The ll
// suffixes matter: a cell's type must match its qint64 column exactly.
void TestTranscriptText::thinkingTokens_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("delta");
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<QString>("text");
    // 12345 becomes 12.3k and 1234 becomes +1.2k. The 125 seconds split into 2 minutes and 5
    // seconds, with the seconds padded to two digits.
    QTest::newRow("example") << 12345ll << 1234ll << 125.0 << QStringLiteral("Thinking · 12.3k tokens (+1.2k) · 2m 05s");
    QTest::newRow("no delta") << 999ll << 0ll << 4.04 << QStringLiteral("Thinking · 999 tokens · 4.0s");
    // A delta of zero or below drops the bracketed part, and a negative elapsed time is shown as
    // 0.0s instead of with a minus sign.
    QTest::newRow("negative delta") << 50ll << -3ll << -1.0 << QStringLiteral("Thinking · 50 tokens · 0.0s");
}

void TestTranscriptText::thinkingTokens()
{
    QFETCH(qint64, total);
    QFETCH(qint64, delta);
    QFETCH(double, elapsed);
    QFETCH(QString, text);
    QCOMPARE(TranscriptText::thinkingTokensText(total, delta, elapsed), text);
}

void TestTranscriptText::rawLines_data()
{
    QTest::addColumn<QString>("nativeType");
    QTest::addColumn<QByteArray>("native");
    QTest::addColumn<QString>("line");
    // An empty object or null adds nothing after the tag, but the space behind the bracket stays,
    // so the expected text ends in a blank. A missing type shows as a question mark.
    QTest::newRow("empty object") << QStringLiteral("system/x") << QByteArray("{}") << QStringLiteral("[system/x] ");
    QTest::newRow("null, no type") << QString() << QByteArray("null") << QStringLiteral("[?] ");
    QTest::newRow("small") << QStringLiteral("t") << QByteArray(R"({"a":[1]})") << QStringLiteral(R"([t] {"a": [1]})");
    // Room to wrap between members, never inside a string.
    QTest::newRow("members spaced, strings as they are")
        << QStringLiteral("t") << QByteArray(R"({"a":"x,y:z","b":[1,2],"c":"q\"r,s"})")
        << QStringLiteral(R"([t] {"a": "x,y:z", "b": [1, 2], "c": "q\"r,s"})");
    // The opening is 7 characters and the closing 2, so with 200 letters the JSON is 209 long. It
    // is cut to 159 plus the ellipsis, which makes 160; the tag in front is not counted.
    const QString long160 = QStringLiteral(R"({"k": ")") + QString(200, QLatin1Char('x')) + QStringLiteral(R"("})");
    QTest::newRow("cut at 160, marked") << QStringLiteral("t") << long160.toUtf8()
                                        << QStringLiteral("[t] ") + long160.left(159) + QChar(0x2026);
    // 7 + 151 + 2 is exactly 160, the longest JSON that stays whole. This row guards the boundary
    // against an off-by-one cut.
    const QString exactly160 = QStringLiteral(R"({"k": ")") + QString(151, QLatin1Char('x')) + QStringLiteral(R"("})");
    QTest::newRow("exactly 160, whole") << QStringLiteral("t") << exactly160.toUtf8() << QStringLiteral("[t] ") + exactly160;
    QTest::newRow("empty array is shown") << QStringLiteral("t") << QByteArray("[]") << QStringLiteral("[t] []");
}

void TestTranscriptText::rawLines()
{
    QFETCH(QString, nativeType);
    QFETCH(QByteArray, native);
    QFETCH(QString, line);
    // The table has no column for an absent type, so an empty string stands for it and is turned
    // into nullopt here.
    const AgentEvent event = transcriptEvent(Kind::raw({JSONValue::parse(native)}), 1,
                                             nativeType.isEmpty() ? std::nullopt : std::optional(nativeType));
    const std::optional<EventLine> drawn = TranscriptText::eventLine(event);
    // This must come before the dereferences below: QVERIFY leaves the function on failure, so an
    // empty optional is never read.
    QVERIFY(drawn);
    QCOMPARE(drawn->text, line);
    QCOMPARE(drawn->icon, QStringLiteral("questionmark.circle"));
}

void TestTranscriptText::rawCutKeepsGraphemes()
{
    // 150 characters, then a family emoji of 11 UTF-16 units that straddles unit 160, then more.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    // Four emoji of 2 units each and three joiners make 11. The arithmetic below rests on this, so
    // a changed literal fails here first.
    QCOMPARE(family.size(), 11);
    const QString value = QString(149, QLatin1Char('a')) + family + QString(40, QLatin1Char('b'));
    const QString json = QStringLiteral("\"") + value + QStringLiteral("\"");
    const QString cut = TranscriptText::graphemePrefix(json, 160);
    // The quote, 149 letters, the whole emoji and 9 more letters: 160 clusters, 170 units.
    QCOMPARE(cut, QStringLiteral("\"") + QString(149, QLatin1Char('a')) + family + QString(9, QLatin1Char('b')));
    // The quoted text has 192 clusters, over the limit of 160, so rawLine keeps 159 and adds the
    // ellipsis. The limit counts clusters, not UTF-16 units.
    QCOMPARE(TranscriptText::rawLine(QStringLiteral("t"), json),
             QStringLiteral("[t] ") + TranscriptText::graphemePrefix(json, 159) + QChar(0x2026));

    // A cut that ends right after a combining sequence keeps its mark.
    const QString accented = QString(159, QLatin1Char('a')) + QStringLiteral("e\u0301") + QStringLiteral("zz");
    // The last "e" and its accent are one cluster but two units, so the 160 clusters take 161
    // units. Cutting by units would strip the accent.
    QCOMPARE(TranscriptText::graphemePrefix(accented, 160), QString(159, QLatin1Char('a')) + QStringLiteral("e\u0301"));
}

// Rows with drawn set to false carry empty strings for the other columns, because every column
// needs a cell; the test does not compare them. Plain literals are stored as QString, which
// matches those columns.
void TestTranscriptText::eventLines_data()
{
    QTest::addColumn<AgentEvent>("event");
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("color");

    QTest::newRow("session started")
        << transcriptEvent(Kind::sessionStarted({QStringLiteral("b"), QStringLiteral("opus"), QStringLiteral("/w"), {}, {}}))
        << true << "info.circle" << "Session started · opus" << "tertiary";
    QTest::newRow("file change delete")
        << transcriptEvent(Kind::fileChange({QStringLiteral("src/a.cpp"), FileChange::ChangeKind::delete_, {}, {}}))
        << true << "doc.badge.gearshape" << "delete src/a.cpp" << "paused";
    ApprovalRequest request;
    request.title = QStringLiteral("Run make");
    QTest::newRow("approval requested")
        << transcriptEvent(Kind::approvalRequested(request)) << true << "pause.circle"
        << "Approval requested: Run make" << "attention";
    // One object is changed step by step across the next three rows, so the order of the
    // assignments matters. The decision is not set for the first row, and the default reads as a
    // denial.
    ApprovalResolved resolved;
    resolved.decidedBy = QStringLiteral("mac-ui");
    QTest::newRow("approval denied by the user") << transcriptEvent(Kind::approvalResolved(resolved)) << true
                                                 << "octagon" << "Denied by you" << "secondary";
    resolved.decision = Decision::allow();
    QTest::newRow("approval allowed by the user") << transcriptEvent(Kind::approvalResolved(resolved)) << true
                                                  << "checkmark.circle.fill" << "Allowed by you" << "secondary";
    // The decision is still allow from the row above; only who decided has changed, and that alone
    // switches both icon and wording.
    resolved.decidedBy = QStringLiteral("always-rule");
    QTest::newRow("approval allowed by a rule") << transcriptEvent(Kind::approvalResolved(resolved)) << true
                                                << "checkmark.seal" << "Approved automatically" << "secondary";
    QTest::newRow("usage, all absent") << transcriptEvent(Kind::usage({})) << true << "chart.bar" << "" << "secondary";
    // A missing limit type becomes a question mark and a missing status becomes nothing, so the
    // space between them is left at the end.
    QTest::newRow("rate limit, neither") << transcriptEvent(Kind::rateLimit({})) << true << "hourglass"
                                         << "Rate limit: ? " << "secondary";
    RateLimit limit;
    limit.status = QStringLiteral("allowed");
    limit.rateLimitType = QStringLiteral("five_hour");
    QTest::newRow("rate limit") << transcriptEvent(Kind::rateLimit(limit)) << true << "hourglass"
                                << "Rate limit: five_hour allowed" << "secondary";
    QTest::newRow("turn completed") << transcriptEvent(Kind::turnCompleted({})) << true << "circle.dotted"
                                    << "Turn completed" << "secondary";
    const auto run = [](RunFinished::Outcome o) { return transcriptEvent(Kind::runFinished({o, {}, {}, {}})); };
    QTest::newRow("run completed") << run(RunFinished::Outcome::completed) << true << "flag.checkered"
                                   << "Run completed" << "success";
    QTest::newRow("run interrupted") << run(RunFinished::Outcome::interrupted) << true << "octagon"
                                     << "Run stopped" << "attention";
    QTest::newRow("run errored") << run(RunFinished::Outcome::errored) << true << "exclamationmark.triangle"
                                 << "Run errored" << "danger";
    // The escapes are the two UTF-8 bytes of the middle dot, so they go through fromUtf8; in a
    // QStringLiteral they would become two separate characters.
    const QString notLoggedIn = QString::fromUtf8("Not logged in \xC2\xB7 Please run /login");
    QTest::newRow("run errored, not logged in, is its own row")
        << transcriptEvent(Kind::runFinished({RunFinished::Outcome::errored, notLoggedIn, {}, {}})) << false << ""
        << "" << "";
    QTest::newRow("run errored with another reason")
        << transcriptEvent(Kind::runFinished({RunFinished::Outcome::errored, QStringLiteral("disk full"), {}, {}}))
        << true << "exclamationmark.triangle" << "Run errored" << "danger";
    // The 401 in this text would count as an authentication error, but only an errored run is
    // checked for one, so the completed run keeps its line.
    QTest::newRow("run completed, its text naming a 401")
        << transcriptEvent(Kind::runFinished({RunFinished::Outcome::completed, QStringLiteral("Fixed the 401"), {}, {}}))
        << true << "flag.checkered" << "Run completed" << "success";
    // An outcome without wording of its own shows its raw name and shares the icon and color of a
    // completed run.
    QTest::newRow("run max turns") << run(RunFinished::Outcome::maxTurns) << true << "flag.checkered"
                                   << "Run maxTurns" << "success";
    QTest::newRow("plain error") << transcriptEvent(Kind::error({false, QStringLiteral("disk full"), {}})) << true
                                 << "exclamationmark.triangle" << "disk full" << "danger";
    // A request the agent retries, in plain words.
    const auto retry = [](std::initializer_list<std::pair<QString, JSONValue>> members) {
        // The subtype marks the error as a retry, and the members given by each row decide the
        // wording. The "Anthropic API unknown" message passed below does not appear in the drawn
        // text.
        JSONValue::Object line{{QStringLiteral("subtype"), "api_retry"}};
        for (const auto &member : members)
            line.insert(member);
        return transcriptEvent(Kind::error({true, QStringLiteral("Anthropic API unknown"), JSONValue(std::move(line))}));
    };
    // With no status the server counts as unreachable. Attempt 7 and limit 10 give "retry 7 of
    // 10"; the next rows drop "of" without a limit and the whole retry part without an attempt.
    QTest::newRow("lost model server")
        << retry({{QStringLiteral("error"), "unknown"}, {QStringLiteral("attempt"), 7}, {QStringLiteral("max_retries"), 10}})
        << true << "arrow.clockwise" << "Cannot reach the model server \u2014 retry 7 of 10" << "attention";
    QTest::newRow("overloaded, no limit known")
        << retry({{QStringLiteral("error_status"), 529}, {QStringLiteral("attempt"), 2}}) << true << "arrow.clockwise"
        << "The model server is overloaded (529) \u2014 retry 2" << "attention";
    QTest::newRow("server error, no attempt") << retry({{QStringLiteral("error_status"), 500}}) << true
                                              << "arrow.clockwise" << "The model server answered with an error (500)"
                                              << "attention";
    // An authentication failure gives no event line, just like the errored run above whose text
    // says it is not logged in.
    QTest::newRow("auth error is its own row")
        << transcriptEvent(Kind::error({false, QStringLiteral("HTTP 401"), {}})) << false << "" << "" << "";
    NoteEvent note;
    note.text = QStringLiteral("Merged");
    QTest::newRow("note without icon") << transcriptEvent(Kind::note(note)) << true << "arrow.triangle.branch"
                                       << "Merged" << "secondary";
    note.icon = QStringLiteral("key.fill");
    QTest::newRow("note with icon") << transcriptEvent(Kind::note(note)) << true << "key.fill" << "Merged"
                                    << "secondary";
    // One chunk serves three kinds of event, which shows that the kind and not the content keeps
    // text out of the event lines.
    const TextChunk text{QStringLiteral("m"), QStringLiteral("hi"), false, {}};
    QTest::newRow("user text") << transcriptEvent(Kind::userText(text)) << false << "" << "" << "";
    QTest::newRow("assistant text") << transcriptEvent(Kind::assistantText(text)) << false << "" << "" << "";
    QTest::newRow("thinking") << transcriptEvent(Kind::thinking(text)) << false << "" << "" << "";
    QTest::newRow("tool started") << transcriptEvent(Kind::toolCallStarted(toolCall("c", "Bash"))) << false << "" << ""
                                  << "";
    QTest::newRow("tool result") << transcriptEvent(Kind::toolResult(toolResult("c", "\"x\""))) << false << "" << ""
                                 << "";
}

void TestTranscriptText::eventLines()
{
    QFETCH(AgentEvent, event);
    QFETCH(bool, drawn);
    QFETCH(QString, icon);
    QFETCH(QString, text);
    QFETCH(QString, color);
    const std::optional<EventLine> line = TranscriptText::eventLine(event);
    // Checked first, so that a missing or unexpected line fails here; the block below then runs
    // only for rows that expect a line.
    QCOMPARE(line.has_value(), drawn);
    if (line) {
        QCOMPARE(line->icon, icon);
        QCOMPARE(line->text, text);
        QCOMPARE(rawValue(line->color), color);
    }
}

// The match ignores case and looks for fragments anywhere in the message, so "UNAUTHORIZED"
// counts, and so does the 401 inside 54013.
void TestTranscriptText::authErrors_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("auth");
    QTest::newRow("status 401") << "Request failed with status 401" << true;
    QTest::newRow("expired token") << "OAuth token has expired. Please run /login" << true;
    QTest::newRow("invalid x-api-key") << "Error: invalid x-api-key" << true;
    // Only the x-api-key wording counts as an authentication error; the same complaint about an
    // "API key" does not.
    QTest::newRow("plain invalid API key") << "The API key is invalid API key" << false;
    QTest::newRow("capitals") << "UNAUTHORIZED" << true;
    QTest::newRow("401 inside a number") << "id 54013" << true;
    QTest::newRow("401 inside a path") << "/tmp/x401y/log" << true;
    QTest::newRow("authentication_error") << R"({"type":"authentication_error"})" << true;
    QTest::newRow("invalid authentication") << "Invalid authentication credentials" << true;
    QTest::newRow("invalid bearer token") << "invalid bearer token" << true;
    QTest::newRow("not logged in") << "You are Not Logged In" << true;
    QTest::newRow("unrelated") << "Connection reset by peer" << false;
    QTest::newRow("40 1 apart") << "error 40 1" << false;
    QTest::newRow("empty") << "" << false;
}

void TestTranscriptText::authErrors()
{
    QFETCH(QString, message);
    QFETCH(bool, auth);
    QCOMPARE(TranscriptText::isAuthError(message), auth);
}

// The state picks the opening words and the icon. At most two paths are named and the rest are
// counted, so four paths give "a, b +2 more", and an empty list reads "no files".
void TestTranscriptText::lockLines_data()
{
    QTest::addColumn<NoteLock>("lock");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("icon");
    QTest::newRow("waiting, no paths") << NoteLock{NoteLock::State::waiting, {}} << "Waiting for lock · no files"
                                       << "hourglass";
    QTest::newRow("acquired, three") << NoteLock{NoteLock::State::acquired, {"a", "b", "c"}} << "Locked · a, b +1 more"
                                     << "lock.fill";
    QTest::newRow("released, one") << NoteLock{NoteLock::State::released, {"src/x.h"}} << "Lock released · src/x.h"
                                   << "lock.open";
    QTest::newRow("two") << NoteLock{NoteLock::State::acquired, {"a", "b"}} << "Locked · a, b" << "lock.fill";
    QTest::newRow("four") << NoteLock{NoteLock::State::waiting, {"a", "b", "c", "d"}}
                          << "Waiting for lock · a, b +2 more" << "hourglass";
}

void TestTranscriptText::lockLines()
{
    QFETCH(NoteLock, lock);
    QFETCH(QString, text);
    QFETCH(QString, icon);
    QCOMPARE(TranscriptText::lockText(lock), text);
    // The icon depends on the state alone, so lockIcon does not get the paths.
    QCOMPARE(TranscriptText::lockIcon(lock.state), icon);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file has to be
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTranscriptText)
#include "tst_transcripttext.moc"
