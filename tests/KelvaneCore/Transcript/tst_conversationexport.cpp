/*
 * Checks the Markdown export of a session against exact text. Small builders make sessions, a
 * project and events with fixed ids and times, so the output is the same on each run. Whole
 * documents go through markdown(), which writes the session's details, a readable conversation and
 * then the raw events as JSON lines; single events go through human(), which gives one entry or an
 * empty string. The two event sections differ on purpose-built input: streamed pieces are missing
 * from the readable part but kept in the raw one, and an event that cannot be encoded is the
 * reverse. The suggested file name is tested separately.
 */
#include "TestEnvironment.h"
#include "Transcript/ConversationExport.h"
#include "Transcript/Transcript.h"

#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

// The value is taken out of the parse result without a check, so this literal has to remain a
// valid ISO 8601 time.
const Timestamp kAt = *Timestamp::fromIso8601(QStringLiteral("2026-03-01T09:15:00Z"));
const SessionID kID(QStringLiteral("3F2A91C0-1B2C-4D5E-8F90-A1B2C3D4E5F6"));

AgentEvent makeEvent(quint64 seq, Kind kind, std::optional<QString> nativeType = std::nullopt)
{
    // The time follows from the sequence number: event 3 happens 3.5 seconds after kAt. The half
    // second puts a fraction into each event's time.
    return AgentEvent(kID, seq, kAt.addingSeconds(double(seq) + 0.5), BackendID::claudeCode, std::move(nativeType),
                      std::move(kind));
}

// The message id is the same for each chunk, so streamed pieces and the final text belong to one
// message.
TextChunk chunk(const QString &text, bool partial = false)
{
    return {QStringLiteral("m1"), text, partial, std::nullopt};
}

Session bareSession()
{
    // The fractions here and in updatedAt test the printed times: 0.75 seconds past 09:15:00 must
    // still read 09:15:00Z, so they are cut and not rounded, and 60.2 seconds gives 09:16:00Z.
    Session s(kID, ProjectID(QStringLiteral("P1")), BackendID::codex, kAt.addingSeconds(0.75));
    s.title = QStringLiteral("Bare");
    s.transcriptPath = QStringLiteral("/data/sessions/S/transcript.jsonl");
    s.updatedAt = kAt.addingSeconds(60.2);
    return s;
}

Session fullSession()
{
    Session s(kID, ProjectID(QStringLiteral("P1")), BackendID::claudeCode, kAt);
    s.title = QStringLiteral("Fix the Login Bug!");
    s.status = SessionStatus::awaitingApproval;
    s.backendSessionID = QStringLiteral("b-77");
    s.model = QStringLiteral("opus");
    s.effort = QStringLiteral("high");
    s.branch = QStringLiteral("kelvane/fix-the-login-bug");
    s.worktreePath = QStringLiteral("/src/app/.kelvane/worktrees/fix-the-login-bug");
    s.baseSHA = QStringLiteral("abc1234");
    s.diffStat = DiffStat{3, 10, 2};
    s.lastSeq = 17;
    s.transcriptPath = QStringLiteral("/data/sessions/3F2A91C0/transcript.jsonl");
    s.updatedAt = kAt.addingSeconds(3600);
    return s;
}

Project project()
{
    // The id equals the project id given to both sessions, so the project passed to markdown() is
    // the one the session names.
    return Project(ProjectID(QStringLiteral("P1")), QStringLiteral("App"), QStringLiteral("/src/app"), "main",
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                   std::nullopt, kAt, std::nullopt);
}

// A chat that used every kind of event once, and streamed its reply.
QList<AgentEvent> conversation()
{
    // One call object serves for both the started and the completed event, so they share the id
    // t1, which the input delta and the first result carry too.
    const ToolCall call{QStringLiteral("t1"), QStringLiteral("Read"),
                        JSONValue::object({{QStringLiteral("path"), "src/login.cpp"}}), std::nullopt};
    // The sequence numbers run from 1 to 20 in order. fullDocument() compares the outcome with a
    // stored file, so a change to an event here has to be made in that file as well.
    return {
        makeEvent(1, Kind::sessionStarted({QStringLiteral("b-77"), QStringLiteral("opus"), QStringLiteral("/src/app"),
                                           {QStringLiteral("Read")}, std::nullopt}),
                  QStringLiteral("system")),
        makeEvent(2, Kind::userText(chunk(QStringLiteral("Fix the login bug")))),
        makeEvent(3, Kind::thinking(chunk(QStringLiteral("Let me look")))),
        makeEvent(4, Kind::toolCallStarted(call)),
        makeEvent(5, Kind::toolCallInputDelta({QStringLiteral("t1"), QStringLiteral("{\"path\":")})),
        makeEvent(6, Kind::toolCallCompleted(call)),
        makeEvent(7, Kind::toolResult({QStringLiteral("t1"), JSONValue("int login();"), false})),
        makeEvent(8, Kind::toolResult({QStringLiteral("t2"), JSONValue::object({{QStringLiteral("code"), 1}}), true})),
        makeEvent(9, Kind::fileChange({QStringLiteral("src/login.cpp"), FileChange::ChangeKind::delete_, std::nullopt,
                                       std::nullopt})),
        makeEvent(10, Kind::approvalRequested({ApprovalID(QStringLiteral("A1")), kID, QStringLiteral("t3"),
                                               QStringLiteral("Bash"), JSONValue::object({}), QStringLiteral("Run make"),
                                               Risk::hostExec, std::nullopt, kAt})),
        makeEvent(11, Kind::approvalResolved({ApprovalID(QStringLiteral("A1")), Decision::allow(),
                                              QStringLiteral("always-rule"), kAt})),
        makeEvent(12, Kind::assistantText(chunk(QStringLiteral("Fixed"), true))),
        makeEvent(13, Kind::assistantText(chunk(QStringLiteral("Fixed it."), false))),
        makeEvent(14, Kind::usage({1200, std::nullopt, std::nullopt, 300, std::nullopt, std::nullopt, std::nullopt})),
        makeEvent(15, Kind::rateLimit({QStringLiteral("allowed"), QStringLiteral("five_hour"), std::nullopt,
                                       std::nullopt, std::nullopt})),
        makeEvent(16, Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt})),
        makeEvent(17, Kind::error({false, QStringLiteral("connection lost"), std::nullopt})),
        makeEvent(18, Kind::note({QStringLiteral("Autoship: merged into main"), std::nullopt, true, false,
                                  std::nullopt})),
        makeEvent(19, Kind::raw({JSONValue::object({{QStringLiteral("hook"), "pre"}})}), QStringLiteral("hook_event")),
        makeEvent(20, Kind::runFinished({RunFinished::Outcome::maxTurns, std::nullopt, std::nullopt, std::nullopt})),
    };
}

} // namespace

class TestTranscriptExport final : public QObject
{
    Q_OBJECT

private slots:
    void fullDocument();
    void bareDocument();
    void entries_data();
    void entries();
    void streamedReply();
    void unencodableEventLeftOutOfRawSection();
    void suggestedFileName_data();
    void suggestedFileName();
};

void TestTranscriptExport::fullDocument()
{
    const QString document = ConversationExport::markdown(fullSession(), project(), conversation());
    // The whole document is compared at once, so a single changed space or line break fails the
    // test.
    QCOMPARE(document, QString::fromUtf8(test::readFixture(QStringLiteral("export/full-session.md"))));
}

void TestTranscriptExport::bareDocument()
{
    // Unset fields have two spellings: model and effort read "default", the others a dash. Without
    // a project there is no line for it, and without events both headings remain and the jsonl
    // block closes right after it opens.
    QCOMPARE(ConversationExport::markdown(bareSession(), std::nullopt, {}),
             QStringLiteral("# Kelvane session export\n"
                            "\n"
                            "## Session\n"
                            "- **Title:** Bare\n"
                            "- **ID:** 3F2A91C0-1B2C-4D5E-8F90-A1B2C3D4E5F6\n"
                            "- **Status:** Idle\n"
                            "- **Backend:** codex\n"
                            "- **Backend session id:** \u2014\n"
                            "- **Model:** default\n"
                            "- **Effort:** default\n"
                            "- **Branch:** \u2014\n"
                            "- **Worktree:** \u2014\n"
                            "- **Base SHA:** \u2014\n"
                            "- **Last seq:** 0\n"
                            "- **Transcript path:** /data/sessions/S/transcript.jsonl\n"
                            "- **Created:** 2026-03-01T09:15:00Z\n"
                            "- **Updated:** 2026-03-01T09:16:00Z\n"
                            "\n"
                            "## Conversation\n"
                            "\n"
                            "\n"
                            "## Raw events (JSONL)\n"
                            "\n"
                            "Full normalized event stream for debugging:\n"
                            "\n"
                            "```jsonl\n"
                            "```\n"));
}

void TestTranscriptExport::entries_data()
{
    QTest::addColumn<AgentEvent>("event");
    QTest::addColumn<QString>("entry");

    QTest::newRow("partial user text is still shown")
        << makeEvent(3, Kind::userText(chunk(QStringLiteral("hel"), true))) << QStringLiteral("`#3` **User:** hel\n\n");
    // A partial piece of the reply gives no entry, because the final text repeats it in full; user
    // text, as in the row above, is shown even when partial.
    QTest::newRow("partial assistant text") << makeEvent(4, Kind::assistantText(chunk(QStringLiteral("hel"), true)))
                                            << QString();
    // Thinking is left out of the readable part even when the chunk is final.
    QTest::newRow("thinking") << makeEvent(5, Kind::thinking(chunk(QStringLiteral("secret")))) << QString();
    // Missing token counts are written as 0 and not left out.
    QTest::newRow("usage without counts") << makeEvent(6, Kind::usage({})) << QStringLiteral("`#6` _usage in=0 out=0_\n\n");
    // With nothing set, one value becomes a question mark and the other an empty string, which
    // leaves the space before the closing underscore.
    QTest::newRow("rate limit without values")
        << makeEvent(7, Kind::rateLimit({})) << QStringLiteral("`#7` _rate limit ? _\n\n");
    QTest::newRow("recoverable error")
        << makeEvent(8, Kind::error({true, QStringLiteral("retrying"), std::nullopt}))
        << QStringLiteral("`#8` \u26A0\uFE0F **recoverable**: retrying\n\n");
    // A missing native type is written as a question mark, and a default JSONValue prints as null.
    QTest::newRow("raw without native type")
        << makeEvent(9, Kind::raw({JSONValue()})) << QStringLiteral("`#9` `raw[?]` null\n\n");
    // The word in the entry comes from the outcome, here interrupted.
    QTest::newRow("completed run")
        << makeEvent(10, Kind::runFinished({RunFinished::Outcome::interrupted, std::nullopt, std::nullopt, std::nullopt}))
        << QStringLiteral("`#10` _\u2014 run interrupted \u2014_\n\n");
    // Who answered an approval is written in words; the codes stay in the raw section.
    const auto resolved = [](quint64 seq, Decision decision, const char *by) {
        return makeEvent(seq, Kind::approvalResolved({ApprovalID(QStringLiteral("A")), std::move(decision),
                                                      QString::fromLatin1(by), kAt}));
    };
    QTest::newRow("approval allowed in the window")
        << resolved(20, Decision::allow(), "mac-ui") << QStringLiteral("`#20` **Approval allowed:** by you in Kelvane\n\n");
    // The spaces around the reason are trimmed before it goes into the brackets.
    QTest::newRow("approval denied with a reason by the system")
        << resolved(21, Decision::deny(QStringLiteral(" outside the worktree ")), "system")
        << QStringLiteral("`#21` **Approval denied (outside the worktree):** by Kelvane\n\n");
    // The id is neither of the two codes used above and is reported as a paired device, without
    // showing the id. The scope of the permission is not shown either.
    QTest::newRow("approval always allowed from a device")
        << resolved(22, Decision::allowAlways(AlwaysScope::toolName), "4F0C-phone")
        << QStringLiteral("`#22` **Approval always allowed:** from a paired device\n\n");
    // The code has to match as a whole: a search for "mac-ui" inside the value would credit this
    // answer to the user at the window.
    QTest::newRow("approval from a device that calls itself mac-ui")
        << resolved(24, Decision::allow(), "device:mac-ui")
        << QStringLiteral("`#24` **Approval allowed:** from a paired device\n\n");
    QTest::newRow("approval that stopped the run")
        << resolved(23, Decision::cancelRun(), "mac-ui")
        << QStringLiteral("`#23` **Approval denied, run stopped:** by you in Kelvane\n\n");
    // This is the largest quint64; passing it through a signed 64-bit number would print -1.
    QTest::newRow("large seq") << makeEvent(std::numeric_limits<quint64>::max(), Kind::turnCompleted({}))
                               << QStringLiteral("`#18446744073709551615` _\u2014 turn completed \u2014_\n\n");

    // The content's canonical JSON is the string in quotes, so the text starts one character in.
    const QString result5000(4998, QLatin1Char('r'));
    // 4998 letters and two quotes make 5000 characters of JSON. The first 2000 are the opening
    // quote and 1999 letters, so the closing quote is lost and no mark shows the cut.
    QTest::newRow("result cut to 2000 characters")
        << makeEvent(11, Kind::toolResult({QStringLiteral("t"), JSONValue(result5000), false}))
        << QStringLiteral("`#11` **Result**: \"") + QString(1999, QLatin1Char('r')) + QStringLiteral("\n\n");
    const QString emojiAtTheCut = QString(1998, QLatin1Char('a')) + QStringLiteral("\U0001F600") + QStringLiteral("tail");
    // The quote and 1998 letters make 1999, so the emoji is character 2000 and stays. It takes two
    // UTF-16 units in a QString, and a cut at unit 2000 would leave half of it.
    QTest::newRow("result cut after a whole emoji")
        << makeEvent(12, Kind::toolResult({QStringLiteral("t"), JSONValue(emojiAtTheCut), true}))
        << QStringLiteral("`#12` **Result** (error): \"") + QString(1998, QLatin1Char('a')) + QStringLiteral("\U0001F600\n\n");
    const QString flagAtTheCut = QString(1998, QLatin1Char('a')) + QStringLiteral("\U0001F1E9\U0001F1EA") + QStringLiteral("b");
    // A flag is two code points of two units each but counts as one character, again number 2000.
    // Counting code points would keep only its first half.
    QTest::newRow("result cut keeps a flag whole")
        << makeEvent(13, Kind::toolResult({QStringLiteral("t"), JSONValue(flagAtTheCut), false}))
        << QStringLiteral("`#13` **Result**: \"") + QString(1998, QLatin1Char('a'))
               + QStringLiteral("\U0001F1E9\U0001F1EA\n\n");
    QTest::newRow("short result not cut")
        << makeEvent(14, Kind::toolResult({QStringLiteral("t"), JSONValue::array({1, "two"}), false}))
        << QStringLiteral("`#14` **Result**: [1,\"two\"]\n\n");
    const QString raw1000 = QString(499, QLatin1Char('w')) + QStringLiteral("\U0001F600") + QString(500, QLatin1Char('z'));
    // The JSON starts with {"k":" which is 6 characters, so 494 of the 499 letters fit into 500
    // and the emoji is not reached.
    QTest::newRow("raw cut to 500 characters")
        << makeEvent(15, Kind::raw({JSONValue::object({{QStringLiteral("k"), raw1000}})}), QStringLiteral("x"))
        << QStringLiteral("`#15` `raw[x]` {\"k\":\"") + QString(494, QLatin1Char('w')) + QStringLiteral("\n\n");
    const QString emojiAt500 = QString(493, QLatin1Char('w')) + QStringLiteral("\U0001F600") + QStringLiteral("zz");
    // Here 6 and 493 make 499, so the emoji is the last character kept and the two letters after
    // it are dropped.
    QTest::newRow("raw cut right after an emoji")
        << makeEvent(16, Kind::raw({JSONValue::object({{QStringLiteral("k"), emojiAt500}})}), QStringLiteral("x"))
        << QStringLiteral("`#16` `raw[x]` {\"k\":\"") + QString(493, QLatin1Char('w')) + QStringLiteral("\U0001F600\n\n");
}

void TestTranscriptExport::entries()
{
    QFETCH(AgentEvent, event);
    QFETCH(QString, entry);
    // An empty expected entry means that the event adds nothing to the conversation, not even a
    // blank line.
    QCOMPARE(ConversationExport::human(event), entry);
}

void TestTranscriptExport::streamedReply()
{
    const QList<AgentEvent> events{
        makeEvent(1, Kind::assistantText(chunk(QStringLiteral("Hel"), true))),
        makeEvent(2, Kind::assistantText(chunk(QStringLiteral("lo "), true))),
        makeEvent(3, Kind::assistantText(chunk(QStringLiteral("there"), true))),
        makeEvent(4, Kind::assistantText(chunk(QStringLiteral("Hello there"), false))),
    };
    const QString document = ConversationExport::markdown(bareSession(), project(), events);
    QCOMPARE(document.count(QStringLiteral("**Assistant:**")), 1);
    // The entry ends with a blank line of its own and the section adds one more, hence three line
    // breaks before the next heading.
    QVERIFY(document.contains(QStringLiteral("\n## Conversation\n\n`#4` **Assistant:** Hello there\n\n\n## Raw")));
    QString raw;
    // The raw section is rebuilt with the encoder the transcript uses, one line per event, and so
    // includes the three partial pieces that the conversation skips.
    for (const AgentEvent &e : events)
        raw += QString::fromUtf8(Transcript::encodeLine(e)) + QLatin1Char('\n');
    QVERIFY(document.endsWith(QStringLiteral("```jsonl\n") + raw + QStringLiteral("```\n")));
    QCOMPARE(document.count(QStringLiteral("\"type\":\"assistantText\"")), 4);
}

void TestTranscriptExport::unencodableEventLeftOutOfRawSection()
{
    // JSON has no way to write infinity, so the second event cannot be encoded, while its token
    // counts can still be shown in the conversation.
    const QList<AgentEvent> events{
        makeEvent(1, Kind::note({QStringLiteral("before"), std::nullopt, false, false, std::nullopt})),
        makeEvent(2, Kind::usage({5, {}, {}, 6, {}, std::numeric_limits<double>::infinity(), {}})),
        makeEvent(3, Kind::note({QStringLiteral("after"), std::nullopt, false, false, std::nullopt})),
    };
    const QString document = ConversationExport::markdown(bareSession(), std::nullopt, events);
    QVERIFY(document.contains(QStringLiteral("`#2` _usage in=5 out=6_\n\n")));
    // The first and third lines must follow each other directly: the failed event leaves no empty
    // line behind, and the events after it are still written.
    QVERIFY(document.endsWith(QStringLiteral("```jsonl\n") + QString::fromUtf8(Transcript::encodeLine(events[0]))
                              + QLatin1Char('\n') + QString::fromUtf8(Transcript::encodeLine(events[2]))
                              + QStringLiteral("\n```\n")));
}

void TestTranscriptExport::suggestedFileName_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("fileName");

    // The title is put in lower case, each run of other characters becomes one hyphen with none
    // left at the end, and the first eight characters of the session id follow.
    QTest::newRow("title") << "Fix the Login Bug!" << "kelvane-fix-the-login-bug-3F2A91C0.md";
    // With nothing usable in the title, the word "session" takes its place, just as for an empty
    // title.
    QTest::newRow("no letters or digits") << "!!! ???" << "kelvane-session-3F2A91C0.md";
    QTest::newRow("empty") << "" << "kelvane-session-3F2A91C0.md";
    // The leading dots and slash disappear and the inner slash becomes a hyphen, so the title
    // cannot add a folder to the name.
    QTest::newRow("path-like title") << "../etc/passwd" << "kelvane-etc-passwd-3F2A91C0.md";
}

void TestTranscriptExport::suggestedFileName()
{
    QFETCH(QString, title);
    QFETCH(QString, fileName);
    // Only the title varies; the id part of the expected names comes from kID through
    // bareSession().
    Session s = bareSession();
    s.title = title;
    QCOMPARE(ConversationExport::suggestedFileName(s), fileName);
}

QTEST_GUILESS_MAIN(TestTranscriptExport)
#include "tst_conversationexport.moc"
