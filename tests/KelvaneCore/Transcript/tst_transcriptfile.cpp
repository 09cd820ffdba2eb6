/*
 * Checks a session transcript kept as one JSON object per line, a header first and events after
 * it, through its writer, its reader and the line encoding. Most tests build file bytes by hand or
 * through a writer, act on them, and then compare both the raw bytes and what the reader returns.
 * The helpers at the top encode lines with the same function the writer's output is checked
 * against, so expected files can be put together line by line. The later tests bring about
 * failures for real, with a killed child process, a file size limit, a small file system and
 * flushes held on semaphores. Each test works in its own temporary directory, and asynchronous
 * writer calls are awaited before their results are checked.
 */
#include "Await.h"
#include "Coding/JSONCoding.h"
#include "TestEnvironment.h"
#include "Thrown.h"
#include "Transcript/Transcript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace kelvane;
using Kind = AgentEvent::Kind;

Q_DECLARE_METATYPE(FileError::Kind)

namespace {

// A time without a fraction equals its stored form, so events made with it compare equal after a
// round trip. Tests that care about the cut add a fraction to it themselves.
const Timestamp kWhole = *Timestamp::fromIso8601(QStringLiteral("2026-03-01T09:15:00Z"));
const SessionID kSession(QStringLiteral("S1"));

// Leaves the optional members unset. The reading tests compare against this same value, so a
// change here changes the expected header in all of them as well as the bytes of headerLine().
SessionHeader minimalHeader(Timestamp createdAt = kWhole)
{
    SessionHeader h;
    h.sessionID = kSession;
    h.backend = BackendID::claudeCode;
    h.worktree = QStringLiteral("/src/app/.kelvane/worktrees/fix");
    h.createdAt = createdAt;
    return h;
}

// The sequence number given here matters only when a line is encoded directly or kept by a
// truncate. A writer's append replaces it with its own next number.
AgentEvent makeEvent(Kind kind, Timestamp at = kWhole, quint64 seq = 0, std::optional<QString> nativeType = std::nullopt)
{
    return AgentEvent(kSession, seq, at, BackendID::claudeCode, std::move(nativeType), std::move(kind));
}

// The smallest event that carries a distinguishing text. With equal text and number two notes are
// equal, which lets the tests rebuild an expected event instead of keeping the original.
AgentEvent note(const QString &text, quint64 seq = 0)
{
    return makeEvent(Kind::note({text, std::nullopt, false, false, std::nullopt}), kWhole, seq);
}

// One event of every kind, all times offset from `at`. `asStored` gives what the file keeps of
// the same events: whole seconds, and an error's null native folded to absent.
QList<AgentEvent> everyKind(Timestamp at, bool asStored)
{
    // With `at` at 09:15:00.75, offset 1 gives 09:15:01.75 as written and 09:15:01 as stored.
    // Flooring the sum, not the offset, matches a cut made on the finished time.
    const auto t = [&](double offset) {
        const Timestamp exact = at.addingSeconds(offset);
        return asStored ? Timestamp(std::floor(exact.secondsSinceReference())) : exact;
    };
    // The started and the completed event carry the same call, as both kinds hold the same payload
    // type.
    const ToolCall call{QStringLiteral("t1"), QStringLiteral("Read"),
                        JSONValue::object({{QStringLiteral("path"), "src/a.cpp"}}), std::nullopt};
    // The round trip test compares the number of events appended with Kind::kCaseCount, so a kind
    // added there needs an entry here. Times inside payloads, such as the approval's and the rate
    // limit's, go through t() too, because they lose their fraction in the file just as the
    // event's own time does.
    QList<AgentEvent> events{
        makeEvent(Kind::sessionStarted({QStringLiteral("b-1"), QStringLiteral("opus"), QStringLiteral("/w"),
                                    {QStringLiteral("Read")}, QStringLiteral("/home/u/.claude/x.jsonl")}),
              t(0), 0, QStringLiteral("system")),
        makeEvent(Kind::userText({QStringLiteral("u1"), QStringLiteral("line one\nline \"two\"\t\u00e9\U0001F600"), false,
                              std::nullopt}),
              t(1)),
        makeEvent(Kind::assistantText({QStringLiteral("a1"), QStringLiteral("Hel"), true, QStringLiteral("t0")}), t(2)),
        makeEvent(Kind::thinking({QStringLiteral("k1"), QStringLiteral("hmm"), false, std::nullopt}), t(3)),
        makeEvent(Kind::toolCallStarted(call), t(4)),
        makeEvent(Kind::toolCallInputDelta({QStringLiteral("t1"), QStringLiteral("{\"pa")}), t(5)),
        makeEvent(Kind::toolCallCompleted(call), t(6)),
        makeEvent(Kind::toolResult({QStringLiteral("t1"), JSONValue::array({"a/b", 2.5, nullptr}), true}), t(7)),
        makeEvent(Kind::fileChange({QStringLiteral("src/a.cpp"), FileChange::ChangeKind::rename, QStringLiteral("t1"),
                                std::nullopt}),
              t(8)),
        makeEvent(Kind::approvalRequested({ApprovalID(QStringLiteral("A1")), kSession, QStringLiteral("t2"),
                                       QStringLiteral("Bash"), JSONValue::object({{QStringLiteral("command"), "ls /"}}),
                                       QStringLiteral("Run ls /"), Risk::execute, std::nullopt, t(9)}),
              t(9)),
        makeEvent(Kind::approvalResolved({ApprovalID(QStringLiteral("A1")), Decision::allow(), QStringLiteral("mac-ui"),
                                      t(10)}),
              t(10)),
        makeEvent(Kind::usage({10, std::nullopt, std::nullopt, 5, std::nullopt, 0.125, std::nullopt}), t(11)),
        makeEvent(Kind::rateLimit({QStringLiteral("allowed"), QStringLiteral("five_hour"), t(3600), false, std::nullopt}),
              t(12)),
        makeEvent(Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt}), t(13)),
        makeEvent(Kind::runFinished({RunFinished::Outcome::completed, QStringLiteral("done"), Usage{}, 1234}), t(14)),
        makeEvent(Kind::error({true, QStringLiteral("overloaded"),
                           asStored ? std::optional<JSONValue>() : std::optional<JSONValue>(JSONValue())}),
              t(15)),
        makeEvent(Kind::note({QStringLiteral("Autoship: merged"), QStringLiteral("arrow"), true, false, std::nullopt}), t(16)),
        makeEvent(Kind::raw({JSONValue::object({{QStringLiteral("odd"), true}})}), t(17), 0, QStringLiteral("x_unknown")),
    };
    return events;
}

// A file that cannot be opened gives a marker text instead of empty bytes, so a missing file is
// not mistaken for an empty one in a comparison.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// Creates the directories first, since the path used by the tests lies two levels below the
// temporary directory. It returns nothing because QVERIFY and QCOMPARE leave the function with a
// plain return when they fail.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), content.size());
}

// Keeps order, gaps and repeats, so one comparison of lists checks which events are there and
// where they stand.
QList<quint64> seqsOf(const QList<AgentEvent> &events)
{
    QList<quint64> seqs;
    for (const AgentEvent &e : events)
        seqs.append(e.seq());
    return seqs;
}

// encodeLine gives the object without its line feed, so the line feed is added here. Tests that
// need an unterminated line take it off again with chopped(1).
QByteArray headerLine()
{
    return Transcript::encodeLine(minimalHeader()) + '\n';
}

// The text follows from the number: noteLine(3) holds the note "n3" with sequence number 3. The
// truncate test relies on this when it builds the events to keep from their numbers alone.
QByteArray noteLine(quint64 seq)
{
    return Transcript::encodeLine(note(QStringLiteral("n%1").arg(seq), seq)) + '\n';
}

} // namespace

// Qt Test runs the private slots as tests in the order they are declared. A slot whose name ends
// in _data fills the table for the slot named before the suffix, which then runs once per row.
// State that passes between the slots is limited to the temporary directory, and init() renews
// that before every run.
class TestTranscriptFile final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void headerJSON_data();
    void headerJSON();
    void headerDecoding_data();
    void headerDecoding();
    void eventJSON();
    void filePath();

    void everyKindRoundTrip();
    void appendHandsBackWhatTheFileHolds_data();
    void appendHandsBackWhatTheFileHolds();
    void readLayouts_data();
    void readLayouts();
    void readEnds_data();
    void readEnds();

    void createEmptiesExistingFile();
    void openForAppendingNeedsTheFile();
    void reopenContinuesNumbering();
    void reopenRepairsTheTail_data();
    void reopenRepairsTheTail();
    void reopenRemovesStaleTemporaries();
    void openOnFirstUseRepairsBeforeTheFirstWrite_data();
    void openOnFirstUseRepairsBeforeTheFirstWrite();
    void openOnFirstUseWithoutWriting();
    void killedMidAppend();

    void truncate_data();
    void truncate();
    void truncateReplacesTheFileWhole();
    void truncateFailsBeforeWriting();

    void appendFailsOnFullDevice();
    void failedWriteLeavesNoPartialLine();
    void fullFileSystemKeepsWhatWasWritten();
    void appendAllWritesOneBlock();
    void appendAllRefusesOnlyTheUnencodable();
    void operationsRunInCallOrder();
    void closedWriterRefusesWork();
    void appendsGoOnWhileAFlushBehindWaits();
    void slowFlushesLeaveQtsPoolFree();

private:
    // The directory sessions/S1 does not exist at first. Tests that start with
    // TranscriptWriter::create rely on the writer making it, while writeFile makes it for the
    // others.
    QString path(const QString &name = QStringLiteral("transcript.jsonl")) const
    {
        return m_dir->path() + QStringLiteral("/sessions/S1/") + name;
    }

    // Replacing the pointer destroys the previous directory object, which by default removes the
    // directory and what is in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTranscriptFile::initTestCase()
{
    // Skipped and cut-back lines are logged; the tests check what is returned instead.
    QLoggingCategory::setFilterRules(QStringLiteral("com.kelvane.warning=false"));
}

// Runs before each test function and again before each data row, so no row sees files left by the
// one before it.
void TestTranscriptFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestTranscriptFile::headerJSON_data()
{
    // The header is encoded to exactly these bytes: members in alphabetical order, slashes not
    // escaped, and a version member that SessionHeader is not given by the tests.
    QTest::addColumn<SessionHeader>("header");
    QTest::addColumn<QByteArray>("line");

    // The 0.9 seconds show that the time is cut and not rounded: 09:15:00.9 is stored as 09:15:00.
    // Optional members that are unset do not appear at all.
    QTest::newRow("as a new chat writes it")
        << minimalHeader(kWhole.addingSeconds(0.9))
        << QByteArray(R"({"backend":"claudeCode","createdAt":"2026-03-01T09:15:00Z","sessionID":"S1","version":1,)"
                      R"("worktree":"/src/app/.kelvane/worktrees/fix"})");
    SessionHeader full = minimalHeader();
    full.backend = BackendID::codexExec;
    full.backendSessionID = QStringLiteral("thread-9");
    full.model = QStringLiteral("gpt-5");
    full.nativeTranscriptPath = QStringLiteral("/home/u/.codex/sessions/x.jsonl");
    QTest::newRow("every member")
        << full
        << QByteArray(R"({"backend":"codexExec","backendSessionID":"thread-9","createdAt":"2026-03-01T09:15:00Z",)"
                      R"("model":"gpt-5","nativeTranscriptPath":"/home/u/.codex/sessions/x.jsonl","sessionID":"S1",)"
                      R"("version":1,"worktree":"/src/app/.kelvane/worktrees/fix"})");
}

// Goes both ways on the same line. Decoding cannot bring back the fraction of the creation time,
// so the expected header takes kWhole in its place.
void TestTranscriptFile::headerJSON()
{
    QFETCH(SessionHeader, header);
    QFETCH(QByteArray, line);

    QCOMPARE(Transcript::encodeLine(header), line);
    SessionHeader expected = header;
    expected.createdAt = kWhole;
    QCOMPARE(JSON::decode<SessionHeader>(line), expected);
}

void TestTranscriptFile::headerDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error"); // part of the description, empty when it decodes

    // Holds the required members other than backend and version, so that each row can vary those
    // two and stay valid in everything else.
    const QByteArray rest = R"("createdAt":"2026-03-01T09:15:00Z","sessionID":"S1","worktree":"/w")";
    QTest::newRow("unknown member ignored")
        << QByteArray(R"({"backend":"grok","extra":[1],"version":1,)" + rest + "}") << QString();
    // A null for an optional member decodes like a missing one, which headerDecoding confirms by
    // checking that the model is unset.
    QTest::newRow("null optionals") << QByteArray(R"({"backend":"grok","model":null,"version":1,)" + rest + "}")
                                    << QString();
    QTest::newRow("version missing") << QByteArray(R"({"backend":"grok",)" + rest + "}") << "version";
    QTest::newRow("version a string") << QByteArray(R"({"backend":"grok","version":"1",)" + rest + "}") << "version";
    // The error has to name the value that was not recognised, here "claude", and not just the
    // member it stood in.
    QTest::newRow("unknown backend") << QByteArray(R"({"backend":"claude","version":1,)" + rest + "}") << "claude";
    QTest::newRow("worktree missing")
        << QByteArray(R"({"backend":"grok","createdAt":"2026-03-01T09:15:00Z","sessionID":"S1","version":1})")
        << "worktree";
    // The writer stores whole seconds, yet a fraction in a file must still decode.
    QTest::newRow("createdAt fractional form kept readable")
        << QByteArray(R"({"backend":"grok","createdAt":"2026-03-01T09:15:00.500Z","sessionID":"S1","version":1,)"
                      R"("worktree":"/w"})")
        << QString();
    QTest::newRow("createdAt not a date")
        << QByteArray(R"({"backend":"grok","createdAt":"today","sessionID":"S1","version":1,"worktree":"/w"})")
        << "ISO8601";
}

// An empty error column means the line must decode, and anything else means it must throw. Rows
// that decode all use the grok backend and have no model, so both can be checked without columns
// of their own.
void TestTranscriptFile::headerDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);

    try {
        const SessionHeader header = JSON::decode<SessionHeader>(json);
        QVERIFY2(error.isEmpty(), "decoded although it should not");
        QCOMPARE(header.backend, BackendID::grok);
        QVERIFY(!header.model);
    } catch (const DecodingError &e) {
        QVERIFY2(!error.isEmpty(), qPrintable(e.description()));
        QVERIFY2(e.description().contains(error), qPrintable(e.description()));
    }
}

void TestTranscriptFile::eventJSON()
{
    // The event goes in with number 77 and a time of 09:15:00.999, and the line must show number 1
    // and 09:15:00. The two optional values of the change are unset and so leave no member behind.
    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    const AgentEvent change = makeEvent(
        Kind::fileChange({QStringLiteral("src/a/b.cpp"), FileChange::ChangeKind::update, std::nullopt, std::nullopt}),
        kWhole.addingSeconds(0.999), 77);
    std::ignore = test::await(writer->append(change));
    QCOMPARE(readFile(path()),
             headerLine()
                 + R"({"at":"2026-03-01T09:15:00Z","backend":"claudeCode","kind":{"kind":"update","path":"src/a/b.cpp",)"
                   R"("type":"fileChange"},"seq":1,"sessionID":"S1"})"
                   "\n");
}

// The session's id is used unchanged as the directory name, and the file name below it is the same
// for every session.
void TestTranscriptFile::filePath()
{
    const test::TestEnvironment environment;
    QCOMPARE(Transcript::filePath(SessionID(QStringLiteral("3F2A91C0-AAAA"))),
             environment.home() + QStringLiteral("/.local/share/Kelvane/sessions/3F2A91C0-AAAA/transcript.jsonl"));
}

void TestTranscriptFile::everyKindRoundTrip()
{
    // A fraction of three quarters makes each stored time differ from the one passed in, so a
    // value handed back without the cut would fail the comparison.
    const Timestamp fractional = kWhole.addingSeconds(0.75);
    const SessionHeader header = minimalHeader(fractional);
    const auto writer = TranscriptWriter::create(path(), header);

    QList<AgentEvent> returned;
    // The number 999 is put on each event to show that append ignores it and counts from 1.
    for (const AgentEvent &e : everyKind(fractional, false))
        returned.append(test::await(writer->append(e.withSeq(999))));
    // Fails when everyKind() and the set of kinds drift apart, since one number is used per event
    // appended.
    QCOMPARE(writer->lastSeq(), quint64(Kind::kCaseCount));

    // What append hands back is what the file holds: the history kept in memory compares equal
    // to the one read back after a relaunch.
    QList<AgentEvent> expected;
    quint64 seq = 0;
    // Built from the stored form of the events and numbered 1, 2, 3 and so on, without using
    // anything the writer returned.
    for (const AgentEvent &e : everyKind(fractional, true))
        expected.append(e.withSeq(++seq));
    QCOMPARE(returned, expected);

    const TranscriptReader::Contents contents = TranscriptReader(path()).read();
    QVERIFY(contents.isIntact());
    SessionHeader storedHeader = header;
    storedHeader.createdAt = kWhole;
    QCOMPARE(contents.header, storedHeader);
    QCOMPARE(contents.events, returned);

    const QByteArray bytes = readFile(path());
    QVERIFY(bytes.endsWith('\n'));
    // One line feed per event and one for the header. The user text contains a line feed of its
    // own, so the count also proves that it is escaped within its line.
    QCOMPARE(bytes.count('\n'), Kind::kCaseCount + 1);
    QVERIFY(!bytes.contains("\\/"));
    // No time in the file may keep its fraction, including those nested in payloads. The line
    // before checks the same way that slashes are written plainly.
    QVERIFY(!bytes.contains(".750Z"));
}

// Values whose text reads back as something else than the value written, and one the reader
// would refuse: what append hands back must still be what a read gives.
void TestTranscriptFile::appendHandsBackWhatTheFileHolds_data()
{
    QTest::addColumn<AgentEvent>("event");
    QTest::addColumn<bool>("refused");

    const auto text = [](const QString &t) {
        return makeEvent(Kind::userText({QStringLiteral("u1"), t, false, std::nullopt}));
    };
    const auto raw = [](const JSONValue &payload) { return makeEvent(Kind::raw({payload}), kWhole, 0, QStringLiteral("x")); };
    // Wraps the number 1 in as many arrays as asked: nested(2) is [[1]]. It builds from the inside
    // outwards and so needs no recursion.
    const auto nested = [](int depth) {
        JSONValue value(1);
        for (int i = 0; i < depth; ++i)
            value = JSONValue::array({value});
        return value;
    };
    // A surrogate without its partner has no valid UTF-8 form, so the text cannot come back as it
    // went in. The row expects append to accept it and to return the text in the form a read
    // gives.
    QTest::newRow("lone high surrogate") << text(QString(QChar(0xD800)) + QStringLiteral("a")) << false;
    QTest::newRow("lone low surrogate at the end") << text(QStringLiteral("a") + QChar(0xDC00)) << false;
    QTest::newRow("surrogate pair") << text(QStringLiteral("\U0001F600 ok")) << false;
    // Long text is looked through in blocks: a surrogate in a later block, and a pair across two.
    QTest::newRow("lone surrogate far into a long text")
        << text(QString(70, QLatin1Char('x')) + QChar(0xDC00) + QString(40, QLatin1Char('y'))) << false;
    // The 31 characters before it put the surrogate at index 31, the last of the first 32 units,
    // so its missing partner would be looked for in the next block.
    QTest::newRow("lone high surrogate as a block's last unit")
        << text(QString(31, QLatin1Char('x')) + QChar(0xD800) + QString(40, QLatin1Char('y'))) << false;
    // The pair takes indexes 31 and 32. It has to survive as a pair, while the single surrogate at
    // the very end must still be noticed.
    QTest::newRow("pair across blocks, lone one after")
        << text(QString(31, QLatin1Char('x')) + QStringLiteral("\U0001F600") + QString(40, QLatin1Char('y')) + QChar(0xD801))
        << false;
    QTest::newRow("lone surrogate in a key") << raw(JSONValue(JSONValue::Object{{QString(QChar(0xDBFF)), JSONValue(1)}}))
                                             << false;
    // Negative zero compares equal to zero, so an event comparison alone would not see its sign
    // getting lost. The test encodes both events again for this reason.
    QTest::newRow("negative zero") << makeEvent(Kind::usage({1, {}, {}, {}, {}, -0.0, {}})) << false;
    QTest::newRow("whole double") << raw(JSONValue::object({{QStringLiteral("x"), 3.0}})) << false;
    QTest::newRow("nested deep") << raw(nested(400)) << false;
    // Goes past the reader's depth limit. Writing such a line would leave a file with a line that
    // cannot be read, so append has to refuse it beforehand.
    QTest::newRow("nested beyond the reader") << raw(nested(JSON::kMaxNestingDepth + 5)) << true;
}

void TestTranscriptFile::appendHandsBackWhatTheFileHolds()
{
    QFETCH(AgentEvent, event);
    QFETCH(bool, refused);

    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    // The whole exchange runs inside the call that catches EncodingError. An event that is
    // accepted goes through all the checks and leaves the result empty, while a refused one leaves
    // at the append.
    const auto error = test::thrown<EncodingError>([&] {
        const AgentEvent returned = test::await(writer->append(event));
        const TranscriptReader::Contents contents = TranscriptReader(path()).read();
        QVERIFY(contents.isIntact());
        QCOMPARE(contents.events, QList<AgentEvent>{returned});
        // Also where == cannot tell the two apart (a negative zero).
        QCOMPARE(Transcript::encodeLine(returned), Transcript::encodeLine(contents.events.first()));
    });
    QCOMPARE(error.has_value(), refused);
    if (refused) {
        QVERIFY(error->description().startsWith(QStringLiteral("The event would not read back")));
        // The refusal comes before any byte is written, so the header is still all there is.
        QCOMPARE(readFile(path()), headerLine());
    }
}

void TestTranscriptFile::readLayouts_data()
{
    // The columns describe one file and everything a read tells about it: the numbers in file
    // order, the lines it passed over, the byte offset of a torn end, and which failure is
    // expected in place of all that.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<quint64>>("seqs");
    QTest::addColumn<QList<qsizetype>>("skippedLines");
    QTest::addColumn<qint64>("tornOffset"); // -1: none
    QTest::addColumn<QString>("failure");   // "", "corrupt" or "header"

    const QByteArray h = headerLine();
    const QList<quint64> none;
    const QList<qsizetype> clean;
    QTest::newRow("header only") << h << none << clean << qint64(-1) << QString();
    // Blank lines are passed over without being reported, so the list of skipped lines stays
    // empty.
    QTest::newRow("blank lines and trailing line feeds")
        << QByteArray("\n" + h + "\n\n" + noteLine(1) + "\n" + noteLine(2) + "\n\n\n") << QList<quint64>{1, 2} << clean
        << qint64(-1) << QString();
    // The reader neither sorts nor removes duplicates. Whoever numbers further events has to deal
    // with the values as they stand.
    QTest::newRow("gaps and repeats are returned as stored")
        << QByteArray(h + noteLine(5) + noteLine(2) + noteLine(2)) << QList<quint64>{5, 2, 2} << clean << qint64(-1)
        << QString();
    QTest::newRow("empty file") << QByteArray() << none << clean << qint64(-1) << QStringLiteral("corrupt");
    QTest::newRow("only line feeds") << QByteArray("\n\n\n") << none << clean << qint64(-1) << QStringLiteral("corrupt");
    QTest::newRow("torn header") << h.left(20) << none << clean << qint64(-1) << QStringLiteral("corrupt");
    // A complete first line that is not a valid header gives a decoding error, in contrast to a
    // file with no complete first line, which counts as corrupt.
    QTest::newRow("header does not decode")
        << QByteArray(R"({"version":1})" "\n" + noteLine(1)) << none << clean << qint64(-1) << QStringLiteral("header");

    const QByteArray two = h + noteLine(1) + noteLine(2);
    // The torn offset is where the incomplete line begins, which is the size of the complete part.
    // Cutting the file there leaves only whole lines.
    QTest::newRow("torn last line keeps the complete ones")
        << QByteArray(two + noteLine(3).left(25)) << QList<quint64>{1, 2} << clean << qint64(two.size()) << QString();
    // A last line that decodes is accepted even without its line feed, so event 3 is returned and
    // nothing is reported as torn.
    QTest::newRow("last line complete but for its line feed")
        << QByteArray(two + noteLine(3).chopped(1)) << QList<quint64>{1, 2, 3} << clean << qint64(-1) << QString();
    QTest::newRow("header complete but for its line feed") << h.chopped(1) << none << clean << qint64(-1) << QString();
    // The added brace makes the last line undecodable as a whole, so event 3 is not rescued from
    // it and the line counts as torn from its start.
    QTest::newRow("whole object glued to a torn tail")
        << QByteArray(two + noteLine(3).chopped(1) + "{") << QList<quint64>{1, 2} << clean << qint64(two.size())
        << QString();
    QTest::newRow("undecodable middle line is skipped, not the end")
        << QByteArray(h + noteLine(1) + R"({"seq":2,"kind":{"type":"nope"}})" "\n" + noteLine(3) + "garbage\n"
                      + noteLine(5))
        << QList<quint64>{1, 3, 5} << QList<qsizetype>{3, 5} << qint64(-1) << QString();
    QTest::newRow("half a line glued to a whole one")
        << QByteArray(h + noteLine(1) + noteLine(2).left(30) + noteLine(3) + noteLine(4))
        << QList<quint64>{1, 4} << QList<qsizetype>{3} << qint64(-1) << QString();
}

void TestTranscriptFile::readLayouts()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<quint64>, seqs);
    QFETCH(QList<qsizetype>, skippedLines);
    QFETCH(qint64, tornOffset);
    QFETCH(QString, failure);

    writeFile(path(), content);
    // The reader is only constructed here. The failures are expected from read(), which is why
    // that call is the one wrapped for catching.
    const TranscriptReader reader(path());
    if (failure == QLatin1String("corrupt")) {
        const auto error = test::thrown<FileError>([&] { std::ignore = reader.read(); });
        QVERIFY(error);
        QCOMPARE(error->kind(), FileError::Kind::CorruptFile);
        QCOMPARE(error->path(), path());
        QVERIFY(error->description().contains(path()));
        return;
    }
    if (failure == QLatin1String("header")) {
        QVERIFY(test::thrown<DecodingError>([&] { std::ignore = reader.read(); }));
        return;
    }
    const TranscriptReader::Contents contents = reader.read();
    QCOMPARE(contents.header, minimalHeader());
    QCOMPARE(seqsOf(contents.events), seqs);
    QList<qsizetype> skipped;
    for (const auto &line : contents.skippedLines)
        skipped.append(line.lineNumber);
    QCOMPARE(skipped, skippedLines);
    // The offset is compared as -1 when there is no torn line, since 0 would be a valid position
    // in a file.
    QCOMPARE(contents.tornLastLine ? contents.tornLastLine->offset : -1, tornOffset);
}

void TestTranscriptFile::readEnds_data()
{
    // readEnds() answers only for a file whose first and last lines are whole and decode. In
    // doubtful cases it gives nothing and leaves the verdict to read().
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("lastSeq"); // -1: no ends, read() has to tell

    const QByteArray h = headerLine();
    const QByteArray two = h + noteLine(1) + noteLine(2);
    QTest::newRow("header and events") << two << qint64(2);
    QTest::newRow("one event") << QByteArray(h + noteLine(7)) << qint64(7);
    // The middle is not looked at: read() finds the bad line.
    QTest::newRow("bad middle line") << QByteArray(h + "garbage\n" + noteLine(3)) << qint64(3);
    QTest::newRow("header only") << h << qint64(-1);
    // A last line of more than 70000 bytes does not fit in the part of the end that is looked at,
    // so its beginning is not found. The file itself is in order.
    QTest::newRow("last line longer than the window")
        << QByteArray(h + noteLine(1) + Transcript::encodeLine(note(QString(70000, QLatin1Char('x')), 2)) + '\n')
        << qint64(-1);
    QTest::newRow("empty file") << QByteArray() << qint64(-1);
    QTest::newRow("torn last line") << QByteArray(two + noteLine(3).left(25)) << qint64(-1);
    // read() accepts such a line, but readEnds() does not, because it requires the file to end in
    // the line feed that finishes an event.
    QTest::newRow("last line without its line feed") << QByteArray(two + noteLine(3).chopped(1)) << qint64(-1);
    QTest::newRow("trailing blank line") << QByteArray(two + "\n") << qint64(-1);
    QTest::newRow("blank line before the header") << QByteArray("\n" + two) << qint64(-1);
    QTest::newRow("header does not decode") << QByteArray(R"({"version":1})" "\n" + noteLine(1)) << qint64(-1);
    QTest::newRow("last line does not decode") << QByteArray(two + "garbage\n") << qint64(-1);
}

void TestTranscriptFile::readEnds()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, lastSeq);

    writeFile(path(), content);
    const std::optional<TranscriptReader::Ends> ends = TranscriptReader(path()).readEnds();
    // Having no ends is a normal answer and not an error, so these rows finish here without an
    // exception.
    QCOMPARE(ends.has_value(), lastSeq >= 0);
    if (!ends)
        return;
    QCOMPARE(ends->header, minimalHeader());
    QCOMPARE(qint64(ends->last.seq()), lastSeq);
    // Whatever the ends say, they agree with the whole read.
    QCOMPARE(ends->last, TranscriptReader(path()).read().events.constLast());
    // A file that is not there also gives no ends instead of throwing.
    QVERIFY(!TranscriptReader(path() + QStringLiteral(".missing")).readEnds());
}

// Creating over a transcript with two events drops both and starts the count anew, so the next
// event is number 1 although it was passed in with 50.
void TestTranscriptFile::createEmptiesExistingFile()
{
    writeFile(path(), headerLine() + noteLine(1) + noteLine(2));
    SessionHeader other = minimalHeader();
    other.model = QStringLiteral("sonnet");
    const auto writer = TranscriptWriter::create(path(), other);
    QCOMPARE(writer->lastSeq(), quint64(0));
    QCOMPARE(readFile(path()), Transcript::encodeLine(other) + '\n');
    QCOMPARE(test::await(writer->append(note(QStringLiteral("x"), 50))).seq(), quint64(1));
}

void TestTranscriptFile::openForAppendingNeedsTheFile()
{
    // Both ways of opening must check the file at once, even the one that puts off repairs until
    // the first operation. Neither may create the file or its directory as a side effect.
    for (const auto opening : {&TranscriptWriter::openForAppending, &TranscriptWriter::openOnFirstUse}) {
        const auto error = test::thrown<FileError>([&] { std::ignore = opening(path(), 3); });
        QVERIFY(error);
        QCOMPARE(error->kind(), FileError::Kind::System);
        QCOMPARE(error->code(), ENOENT);
        QVERIFY(!QFileInfo::exists(path()));
        QVERIFY(!QFileInfo::exists(QFileInfo(path()).absolutePath()));
    }
    // A file this process may not write is refused as early.
    writeFile(path(), headerLine());
    QVERIFY(QFile::setPermissions(path(), QFileDevice::ReadOwner));
    // Root may write to a file whatever its permission bits say, so the refusal cannot be brought
    // about then.
    if (::access(QFile::encodeName(path()).constData(), W_OK) == 0)
        QSKIP("running with the right to write any file");
    for (const auto opening : {&TranscriptWriter::openForAppending, &TranscriptWriter::openOnFirstUse}) {
        const auto error = test::thrown<FileError>([&] { std::ignore = opening(path(), 0); });
        QVERIFY(error);
        QCOMPARE(error->code(), EACCES);
    }
}

void TestTranscriptFile::reopenContinuesNumbering()
{
    {
        const auto writer = TranscriptWriter::create(path(), minimalHeader());
        std::ignore = test::await(writer->append(note(QStringLiteral("a"))));
        std::ignore = test::await(writer->append(note(QStringLiteral("b"))));
        test::await(writer->sync());
        test::await(writer->close());
    }
    const QByteArray before = readFile(path());
    // The writer takes the last number from its caller and does not look for it in the file. The
    // file ends at 2, yet after opening with 41 the next event is 42, and the gap remains in the
    // file.
    const auto writer = TranscriptWriter::openForAppending(path(), 41);
    QCOMPARE(writer->lastSeq(), quint64(41));
    QCOMPARE(readFile(path()), before);
    QCOMPARE(test::await(writer->append(note(QStringLiteral("c"), 7))).seq(), quint64(42));
    QCOMPARE(seqsOf(TranscriptReader(path()).read().events), (QList<quint64>{1, 2, 42}));
}

void TestTranscriptFile::reopenRepairsTheTail_data()
{
    // Opening repairs only the end of the file: an incomplete last line is cut off, and a complete
    // one without its line feed is given it.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("kept"); // the file once reopened; empty: reopening fails

    const QByteArray two = headerLine() + noteLine(1) + noteLine(2);
    QTest::newRow("intact") << two << two;
    QTest::newRow("torn last line") << QByteArray(two + noteLine(3).left(40)) << two;
    // The event is whole, so cutting it off would lose data. Only the one missing byte is added.
    QTest::newRow("last line without its line feed is kept")
        << QByteArray(two + noteLine(3).chopped(1)) << QByteArray(two + noteLine(3));
    QTest::newRow("header without its line feed is kept") << headerLine().chopped(1) << headerLine();
    // The start of the torn line lies some 200000 bytes before the end, so the search for the last
    // line feed has to go back over more than one read.
    QTest::newRow("torn line longer than one read")
        << QByteArray(two + "{\"at\":\"" + QByteArray(200000, 'x')) << two;
    QTest::newRow("torn first event") << QByteArray(headerLine() + "{\"at") << headerLine();
    // Without a whole header there is nothing sound to cut back to, so opening must fail.
    QTest::newRow("torn header") << headerLine().left(30) << QByteArray();
    QTest::newRow("empty file") << QByteArray() << QByteArray();
}

void TestTranscriptFile::reopenRepairsTheTail()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, kept);

    writeFile(path(), content);
    if (kept.isEmpty()) {
        const auto error = test::thrown<FileError>([&] { std::ignore = TranscriptWriter::openForAppending(path(), 0); });
        QVERIFY(error);
        QCOMPARE(error->kind(), FileError::Kind::CorruptFile);
        // A failed opening leaves the bytes as they were, so the damaged file can still be looked
        // at.
        QCOMPARE(readFile(path()), content);
        return;
    }
    const TranscriptReader::Contents before = TranscriptReader(path()).read();
    const quint64 lastRead = before.events.isEmpty() ? 0 : before.events.constLast().seq();
    const auto writer = TranscriptWriter::openForAppending(path(), lastRead);
    QCOMPARE(readFile(path()), kept);

    const AgentEvent next = test::await(writer->append(note(QStringLiteral("after"))));
    QCOMPARE(next.seq(), lastRead + 1);
    const TranscriptReader::Contents after = TranscriptReader(path()).read();
    QVERIFY(after.isIntact());
    // The repair must neither lose an event the reader had returned nor bring in one it had not.
    QCOMPARE(after.events, before.events + QList<AgentEvent>{next});
}

void TestTranscriptFile::reopenRemovesStaleTemporaries()
{
    // A rewrite killed before its rename leaves its temporary beside the transcript.
    const QByteArray two = headerLine() + noteLine(1) + noteLine(2);
    writeFile(path(), two);
    // The temporary's name is a dot, the transcript's own name and a random ending. The other
    // hidden file shares the dot and the ending but not the middle, so it has to stay.
    const QString temporary = QFileInfo(path()).absolutePath() + QStringLiteral("/.") + QFileInfo(path()).fileName()
                              + QStringLiteral(".Q1w2E3");
    writeFile(temporary, headerLine());
    const QString unrelated = QFileInfo(path()).absolutePath() + QStringLiteral("/.attachments.Q1w2E3");
    writeFile(unrelated, "x");

    const auto writer = TranscriptWriter::openForAppending(path(), 2);
    QVERIFY(!QFileInfo::exists(temporary));
    QVERIFY(QFileInfo::exists(unrelated));
    QCOMPARE(readFile(path()), two);
}

// The layouts of reopenRepairsTheTail, left alone until the first operation; with a stale
// temporary beside the file, which that operation removes as well.
void TestTranscriptFile::openOnFirstUseRepairsBeforeTheFirstWrite_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<bool>("truncating"); // the first operation cuts the file instead of appending
    const QByteArray two = headerLine() + noteLine(1) + noteLine(2);
    // Cut inside event 3, so that event is lost. The next value lacks only the line feed of event
    // 3, so there the event is kept.
    const QByteArray torn = two + noteLine(3).left(40);
    const QByteArray unterminated = two + noteLine(3).chopped(1);

    QTest::newRow("intact") << two << two << false;
    QTest::newRow("torn last line") << torn << two << false;
    QTest::newRow("last line without its line feed is kept") << unterminated << QByteArray(two + noteLine(3)) << false;
    QTest::newRow("torn first event") << QByteArray(headerLine() + "{\"at") << headerLine() << false;
    QTest::newRow("torn header") << headerLine().left(30) << QByteArray() << false;
    QTest::newRow("empty file") << QByteArray() << QByteArray() << false;
    QTest::newRow("torn last line, then a cut") << torn << two << true;
    QTest::newRow("torn header, then a cut") << headerLine().left(30) << QByteArray() << true;
}

void TestTranscriptFile::openOnFirstUseRepairsBeforeTheFirstWrite()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, kept);
    QFETCH(bool, truncating);

    writeFile(path(), content);
    const QString temporary = QFileInfo(path()).absolutePath() + QStringLiteral("/.") + QFileInfo(path()).fileName()
                              + QStringLiteral(".Zx9Yw8");
    writeFile(temporary, headerLine());
    // Rows that expect no kept content have no readable header, and reading them would throw.
    // Their writer is opened with last number 0.
    const QList<AgentEvent> before = kept.isEmpty() ? QList<AgentEvent>() : TranscriptReader(path()).read().events;
    const quint64 lastRead = before.isEmpty() ? 0 : before.constLast().seq();

    const auto writer = TranscriptWriter::openOnFirstUse(path(), lastRead);
    QCOMPARE(writer->lastSeq(), lastRead);
    // Opening has touched nothing so far, although the file may be torn. The repair belongs to the
    // first operation that writes.
    QCOMPARE(readFile(path()), content);

    // Kept as a function so that it can be run twice on a file beyond repair and once on the
    // others. Cutting keeps at most the first event.
    const auto firstOperation = [&] {
        if (truncating)
            test::await(writer->truncate(before.mid(0, 1)));
        else
            std::ignore = test::await(writer->append(note(QStringLiteral("after"))));
    };
    if (kept.isEmpty()) {
        // The second attempt shows that a failed repair is not taken as done. It fails the same
        // way, and the file is still unchanged after both.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto error = test::thrown<FileError>(firstOperation);
            QVERIFY(error);
            QCOMPARE(error->kind(), FileError::Kind::CorruptFile);
            QCOMPARE(error->path(), path());
            QCOMPARE(readFile(path()), content);
        }
        return;
    }
    firstOperation();
    QVERIFY(!QFileInfo::exists(temporary));
    const TranscriptReader::Contents after = TranscriptReader(path()).read();
    QVERIFY(after.isIntact());
    if (truncating) {
        QCOMPARE(after.events, before.mid(0, 1));
        return;
    }
    // Events from before the repair come first and unchanged, followed by exactly one new event
    // numbered after the last one read.
    QCOMPARE(after.events.mid(0, before.size()), before);
    QCOMPARE(seqsOf(after.events.mid(before.size())), QList<quint64>{lastRead + 1});
    QCOMPARE(readFile(path()).left(kept.size()), kept);
}

// Syncing and closing a writer that never wrote leave the file as it was, torn end and all.
void TestTranscriptFile::openOnFirstUseWithoutWriting()
{
    // The torn end is what makes an unwanted repair visible: cutting it off would change the bytes
    // compared below.
    const QByteArray torn = headerLine() + noteLine(1) + noteLine(2).left(30);
    writeFile(path(), torn);
    const auto writer = TranscriptWriter::openOnFirstUse(path(), 1);
    test::await(writer->sync());
    test::await(writer->close());
    QCOMPARE(readFile(path()), torn);
    // A closed writer refuses before it comes to the repair, so the torn end is still there
    // afterwards.
    const auto error = test::thrown<FileError>([&] { std::ignore = test::await(writer->append(note(QStringLiteral("late")))); });
    QVERIFY(error);
    QCOMPARE(error->kind(), FileError::Kind::Closed);
    QCOMPARE(readFile(path()), torn);
}

void TestTranscriptFile::killedMidAppend()
{
    // The child stamps its big line with one write; killing it while the file grows leaves the
    // line cut off wherever the kernel stopped copying.
    const QString helper = test::helperPath(QStringLiteral("transcript_crash_writer"));
    // Begins at 32 MiB and doubles with each attempt, up to 256 MiB on the fourth, so that a
    // machine fast enough to finish the write before the kill gets a longer one.
    qint64 bytes = 32 << 20;
    qint64 readySize = 0;
    qint64 killedSize = 0;
    for (int attempt = 0; attempt < 4 && killedSize == 0; ++attempt, bytes *= 2) {
        QFile::remove(path());
        QProcess child;
        child.start(helper, {path(), QString::number(bytes)});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        // The child's "ready" line marks the point where the header and three events are in the
        // file. The size taken after it is where the big line will start.
        while (!child.canReadLine())
            QVERIFY2(child.waitForReadyRead(10000), child.readAllStandardError().constData());
        QCOMPARE(child.readLine(), QByteArray("ready\n"));
        readySize = QFileInfo(path()).size();

        QDeadlineTimer deadline(20000);
        struct stat info {};
        const QByteArray native = QFile::encodeName(path());
        qint64 seen = readySize;
        // Polls the size without pausing, because the time between the first bytes appearing and
        // the write ending may be short. The deadline keeps the loop from running on if the file
        // does not grow.
        while (!deadline.hasExpired() && child.state() == QProcess::Running) {
            if (::stat(native.constData(), &info) == 0 && info.st_size > readySize) {
                ::kill(pid_t(child.processId()), SIGKILL);
                seen = info.st_size;
                break;
            }
        }
        QVERIFY(child.waitForFinished(20000));
        const qint64 size = QFileInfo(path()).size();
        // An attempt counts only if the child died from a signal, the file had been seen growing,
        // and it does not end in a line feed. Otherwise the write had finished or had not begun,
        // and the next attempt starts with a new file.
        if (child.exitStatus() == QProcess::CrashExit && seen > readySize && !readFile(path()).endsWith('\n'))
            killedSize = size;
    }
    QVERIFY2(killedSize > readySize, "the writer finished its append every time before it was killed");

    const TranscriptReader::Contents torn = TranscriptReader(path()).read();
    QCOMPARE(seqsOf(torn.events), (QList<quint64>{1, 2, 3}));
    QVERIFY(torn.skippedLines.isEmpty());
    QVERIFY(torn.tornLastLine);
    QCOMPARE(torn.tornLastLine->offset, readySize);
    QCOMPARE(torn.tornLastLine->lineNumber, 5);

    const auto writer = TranscriptWriter::openForAppending(path(), 3);
    // Opening cuts the file back to exactly the size it had before the big line was begun.
    QCOMPARE(QFileInfo(path()).size(), readySize);
    QCOMPARE(test::await(writer->append(note(QStringLiteral("resumed")))).seq(), quint64(4));
    const TranscriptReader::Contents repaired = TranscriptReader(path()).read();
    QVERIFY(repaired.isIntact());
    QCOMPARE(seqsOf(repaired.events), (QList<quint64>{1, 2, 3, 4}));
}

void TestTranscriptFile::truncate_data()
{
    // The header's bytes are given without their line feed. The next number is one more than that
    // of the last event kept, or 1 when none is kept.
    QTest::addColumn<QByteArray>("headerBytes");
    QTest::addColumn<QList<quint64>>("keep");
    QTest::addColumn<quint64>("nextSeq");

    QTest::newRow("nothing kept") << headerLine().chopped(1) << QList<quint64>{} << quint64(1);
    QTest::newRow("first seven of twenty") << headerLine().chopped(1) << QList<quint64>{1, 2, 3, 4, 5, 6, 7}
                                           << quint64(8);
    // Kept events keep their numbers, so after 3 and 9 the next one is 10 and not 3.
    QTest::newRow("not renumbered") << headerLine().chopped(1) << QList<quint64>{3, 9} << quint64(10);
    // The header line is carried over as bytes. Decoding it and encoding it again would fail here,
    // and the unusual spacing would show any rewriting.
    QTest::newRow("undecodable header kept as it is")
        << QByteArray(R"({"version":"not a header", "spaced": true})") << QList<quint64>{1, 2} << quint64(3);
}

void TestTranscriptFile::truncate()
{
    QFETCH(QByteArray, headerBytes);
    QFETCH(QList<quint64>, keep);
    QFETCH(quint64, nextSeq);

    QByteArray content = headerBytes + '\n';
    for (quint64 seq = 1; seq <= 20; ++seq)
        content += noteLine(seq);
    writeFile(path(), content);
    ::chmod(QFile::encodeName(path()).constData(), 0640);

    const auto writer = TranscriptWriter::openForAppending(path(), 20);
    QList<AgentEvent> kept;
    for (quint64 seq : keep)
        kept.append(note(QStringLiteral("n%1").arg(seq), seq));
    // The writer is given the events to keep, not a position in the file, and writes them behind
    // the existing header.
    test::await(writer->truncate(kept));
    QCOMPARE(writer->lastSeq(), nextSeq - 1);

    QByteArray expected = headerBytes + '\n';
    for (quint64 seq : keep)
        expected += noteLine(seq);
    QCOMPARE(readFile(path()), expected);
    // The new file takes over the mode 0640 of the old one. Qt reports the owner's rights a second
    // time as the current user's, hence both sets of flags.
    QCOMPARE(QFileInfo(path()).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    // Hidden files are listed as well, so a temporary left over from the rewrite would show up
    // here.
    QCOMPARE(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("transcript.jsonl")});

    const AgentEvent next = test::await(writer->append(note(QStringLiteral("again"))));
    QCOMPARE(next.seq(), nextSeq);
    QCOMPARE(readFile(path()), expected + Transcript::encodeLine(next) + '\n');
}

void TestTranscriptFile::truncateReplacesTheFileWhole()
{
    // A rewrite in place would change what an open descriptor of the old file sees; a crash in
    // the middle of it would then leave half a file.
    QByteArray content = headerLine();
    for (quint64 seq = 1; seq <= 5; ++seq)
        content += noteLine(seq);
    writeFile(path(), content);
    const auto writer = TranscriptWriter::openForAppending(path(), 5);

    // A descriptor opened before the rewrite goes on referring to the old file, even after another
    // file has taken its name.
    const int old = ::open(QFile::encodeName(path()).constData(), O_RDONLY);
    QVERIFY(old >= 0);
    test::await(writer->truncate({note(QStringLiteral("n1"), 1)}));
    // The buffer is ten bytes longer than the old content, so anything added to the old file would
    // be read too and fail the comparison.
    QByteArray seen(content.size() + 10, '\0');
    const ssize_t n = ::pread(old, seen.data(), size_t(seen.size()), 0);
    ::close(old);
    QCOMPARE(seen.left(n), content);
    QCOMPARE(readFile(path()), headerLine() + noteLine(1));
}

void TestTranscriptFile::truncateFailsBeforeWriting()
{
    const QByteArray content = headerLine() + noteLine(1) + noteLine(2);
    writeFile(path(), content);
    const auto writer = TranscriptWriter::openForAppending(path(), 2);
    // JSON has no way to write a NaN, so encoding this event fails. That must happen before the
    // file or the writer's count is changed, which the checks below confirm.
    const AgentEvent unencodable = makeEvent(Kind::usage({1, {}, {}, {}, {}, std::numeric_limits<double>::quiet_NaN(), {}}),
                                         kWhole, 1);
    QVERIFY(test::thrown<EncodingError>([&] { test::await(writer->truncate({unencodable})); }));
    QCOMPARE(readFile(path()), content);
    QCOMPARE(writer->lastSeq(), quint64(2));
    QCOMPARE(test::await(writer->append(note(QStringLiteral("n3")))).seq(), quint64(3));
}

void TestTranscriptFile::appendFailsOnFullDevice()
{
    // Writing to /dev/full fails with ENOSPC on Linux, which stands for a full disk without having
    // to fill one.
    if (::access("/dev/full", W_OK) != 0)
        QSKIP("/dev/full is not writable here");
    const QString full = QStringLiteral("/dev/full");

    const auto created = test::thrown<FileError>([&] { std::ignore = TranscriptWriter::create(full, minimalHeader()); });
    QVERIFY(created);
    QCOMPARE(created->code(), ENOSPC);

    const auto writer = TranscriptWriter::openForAppending(full, 5);
    // Opened with last number 5, the two failing appends use up 6 and 7.
    for (quint64 expected : {6, 7}) {
        const auto error = test::thrown<FileError>([&] { std::ignore = test::await(writer->append(note(QStringLiteral("x")))); });
        QVERIFY(error);
        QCOMPARE(error->code(), ENOSPC);
        QCOMPARE(error->path(), full);
        // The number is used up all the same.
        QCOMPARE(writer->lastSeq(), expected);
    }
    QVERIFY(test::thrown<FileError>([&] { test::await(writer->truncate({})); }));
}

void TestTranscriptFile::failedWriteLeavesNoPartialLine()
{
    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    std::ignore = test::await(writer->append(note(QStringLiteral("one"))));
    const qint64 before = QFileInfo(path()).size();

    // A file-size limit lets the write put in part of the line and then fail, as a disk that
    // fills up in the middle of it does.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with EFBIG instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Leaves room for 40 bytes of a line of more than 500, so the write can begin but not finish.
    limited.rlim_cur = rlim_t(before + 40);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto error =
        test::thrown<FileError>([&] { std::ignore = test::await(writer->append(note(QString(500, QLatin1Char('y'))))); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // The limit and the signal handler are restored before the outcome is checked, since a failed
    // check returns at once and later tests would then run under the limit.
    QVERIFY(error);
    QCOMPARE(error->code(), EFBIG);
    QCOMPARE(QFileInfo(path()).size(), before);
    QCOMPARE(writer->lastSeq(), quint64(2));
    QCOMPARE(test::await(writer->append(note(QStringLiteral("three")))).seq(), quint64(3));
    const TranscriptReader::Contents contents = TranscriptReader(path()).read();
    QVERIFY(contents.isIntact());
    // Event 2 is missing: its bytes were taken back, but its number was not given out again.
    QCOMPARE(seqsOf(contents.events), (QList<quint64>{1, 3}));
}

// A transcript on a file system that fills up: every append acknowledged before the first
// refusal is in the file, no line is torn, and appends go on once there is room.
void TestTranscriptFile::fullFileSystemKeepsWhatWasWritten()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString disk = dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=256k") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(strerror(errno))));
    // The lazy unmount works even while files on it are still open. The guard is declared after
    // the temporary directory and so runs before that directory is removed.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH); });
    // Takes up 64 KiB in advance. Removing this file later makes room again without touching the
    // transcript.
    QFile reserve(disk + QStringLiteral("/reserve"));
    QVERIFY(reserve.open(QIODevice::WriteOnly));
    QCOMPARE(reserve.write(QByteArray(64 * 1024, 'r')), qint64(64 * 1024));
    reserve.close();

    const QString file = disk + QStringLiteral("/transcript.jsonl");
    const auto writer = TranscriptWriter::create(file, minimalHeader());
    QList<quint64> acknowledged;
    std::optional<int> refused;
    // Lines of odd lengths: the last one that fits only in part is cut off again.
    for (int i = 0; i < 1000 && !refused; ++i) {
        try {
            // The texts run from 1000 to 1222 characters in steps of 37. A thousand of them come
            // to more than a megabyte, far beyond the 256 KiB available, so the loop is bound to
            // meet the full disk.
            acknowledged << test::await(writer->append(note(QString(1000 + 37 * (i % 7), QLatin1Char('x'))))).seq();
        } catch (const FileError &error) {
            refused = error.code();
        }
    }
    QCOMPARE(refused, std::optional<int>(ENOSPC));
    QVERIFY(acknowledged.size() > 10);
    TranscriptReader::Contents contents = TranscriptReader(file).read();
    QVERIFY(contents.isIntact());
    // Only numbers whose append returned are in the list, so an acknowledged line that was lost
    // and a refused line that was left behind would both show here.
    QCOMPARE(seqsOf(contents.events), acknowledged);

    QVERIFY(QFile::remove(reserve.fileName()));
    const quint64 after = test::await(writer->append(note(QStringLiteral("after")))).seq();
    contents = TranscriptReader(file).read();
    QVERIFY(contents.isIntact());
    QCOMPARE(seqsOf(contents.events), acknowledged + QList<quint64>{after});
}

void TestTranscriptFile::appendAllWritesOneBlock()
{
    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    std::ignore = test::await(writer->append(note(QStringLiteral("one"))));
    // The batch is numbered from where the writer stands, whatever the events carry: the one
    // passed with 9 becomes 2.
    const QList<AgentEvent> written =
        test::await(writer->appendAll({note(QStringLiteral("two"), 9), note(QStringLiteral("three"))})).events;
    QCOMPARE(seqsOf(written), (QList<quint64>{2, 3}));
    QCOMPARE(TranscriptReader(path()).read().events.mid(1), written);
    const qint64 before = QFileInfo(path()).size();

    // A block that fails part-way leaves none of its lines behind, and its numbers are used.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Room for only 100 more bytes makes the write of the block stop before its second event,
    // which alone has 500 characters of text.
    limited.rlim_cur = rlim_t(before + 100);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto error = test::thrown<FileError>([&] {
        std::ignore = test::await(writer->appendAll({note(QStringLiteral("four")), note(QString(500, QLatin1Char('y')))}));
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(error);
    QCOMPARE(QFileInfo(path()).size(), before);
    // The failed block used up 4 and 5, so the next event is 6 although the file ends at 3.
    QCOMPARE(test::await(writer->append(note(QStringLiteral("six")))).seq(), quint64(6));
    const TranscriptReader::Contents contents = TranscriptReader(path()).read();
    QVERIFY(contents.isIntact());
    QCOMPARE(seqsOf(contents.events), (QList<quint64>{1, 2, 3, 6}));
}

// One event of a batch the writer cannot put into the file fails alone; the others are written.
void TestTranscriptFile::appendAllRefusesOnlyTheUnencodable()
{
    // Five arrays more than the reader's limit, which is the same reason for refusal as in the
    // test of a single append.
    JSONValue nested(1);
    for (int i = 0; i < JSON::kMaxNestingDepth + 5; ++i)
        nested = JSONValue::array({nested});
    QList<AgentEvent> batch;
    // The fifth event, at index 4, is the one to be refused. Its number 77 makes it recognisable
    // in what comes back.
    for (int i = 1; i <= 10; ++i)
        batch.append(i == 5 ? makeEvent(Kind::raw({nested}), kWhole, 77) : note(QStringLiteral("n%1").arg(i)));

    {
        const auto writer = TranscriptWriter::create(path(), minimalHeader());
        const AppendedEvents written = test::await(writer->appendAll(batch));
        QCOMPARE(written.refused.size(), 1);
        // Each refusal pairs an index in the batch, counted from 0, with the exception for that
        // event.
        QCOMPARE(written.refused.first().first, 4);
        const auto error = test::thrown<EncodingError>([&] { std::rethrow_exception(written.refused.first().second); });
        QVERIFY(error);
        // The refused event stays in its place, unchanged and still numbered 77, so the result
        // lines up with the batch. The number 5 it would have had is used up all the same.
        QCOMPARE(seqsOf(written.events), (QList<quint64>{1, 2, 3, 4, 77, 6, 7, 8, 9, 10}));
        QCOMPARE(written.events.at(4), batch.at(4));
        test::await(writer->close());
    }

    const TranscriptReader::Contents contents = TranscriptReader(path()).read();
    QVERIFY(contents.isIntact());
    QCOMPARE(seqsOf(contents.events), (QList<quint64>{1, 2, 3, 4, 6, 7, 8, 9, 10}));
    // With the fifth event absent from the file, index 4 there holds the sixth of the batch.
    QCOMPARE(contents.events.at(4).kind(), batch.at(5).kind());
    const auto reopened = TranscriptWriter::openForAppending(path(), 10);
    QCOMPARE(test::await(reopened->append(note(QStringLiteral("after")))).seq(), quint64(11));
}

void TestTranscriptFile::operationsRunInCallOrder()
{
    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    // Started together, awaited afterwards: each runs after the ones called before it, so the
    // truncate's reset is in place before the append after it takes its number.
    std::vector<QCoro::Task<AgentEvent>> first;
    // Nothing is awaited in this loop, so the order of the numbers depends on the order of the
    // calls alone.
    for (int i = 0; i < 20; ++i)
        first.push_back(writer->append(note(QStringLiteral("n%1").arg(i))));
    QCoro::Task<> cut = writer->truncate({note(QStringLiteral("n1"), 1), note(QStringLiteral("n2"), 2)});
    QCoro::Task<AgentEvent> last = writer->append(note(QStringLiteral("after the cut")));

    QList<quint64> seqs;
    // A task can be moved but not copied, so each is handed over to be awaited once.
    for (auto &task : first)
        seqs.append(test::await(std::move(task)).seq());
    test::await(std::move(cut));
    const AgentEvent after = test::await(std::move(last));

    QList<quint64> expected;
    for (quint64 seq = 1; seq <= 20; ++seq)
        expected.append(seq);
    QCOMPARE(seqs, expected);
    // The cut leaves 2 as the last number, so this append gets 3. Had it taken its number when it
    // was called it would have been 21.
    QCOMPARE(after.seq(), quint64(3));
    QCOMPARE(seqsOf(TranscriptReader(path()).read().events), (QList<quint64>{1, 2, 3}));
}

void TestTranscriptFile::closedWriterRefusesWork()
{
    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    test::await(writer->close());
    // Every operation on a closed writer is tried, a second close included, and all must fail with
    // the same kind of error.
    for (const auto &call : std::initializer_list<std::function<void()>>{
             [&] { std::ignore = test::await(writer->append(note(QStringLiteral("late")))); },
             [&] { test::await(writer->sync()); },
             [&] { test::await(writer->syncBehind()); },
             [&] { test::await(writer->truncate({})); },
             [&] { test::await(writer->close()); },
         }) {
        const auto error = test::thrown<FileError>(call);
        QVERIFY(error);
        QCOMPARE(error->kind(), FileError::Kind::Closed);
    }
    QCOMPARE(readFile(path()), headerLine());
}

// A disk slow to flush holds the flush behind, not the appends after it; a close meanwhile
// leaves the flush its own descriptor.
void TestTranscriptFile::appendsGoOnWhileAFlushBehindWaits()
{
    QSemaphore flushing;
    QSemaphore disk;
    const auto writer = TranscriptWriter::create(path(), minimalHeader());
    std::ignore = test::await(writer->append(note(QStringLiteral("a"))));
    // The hook reports that the flush has begun and then holds it until the test gives out
    // permits, which makes a slow disk out of two semaphores.
    writer->setBeforeSyncForTesting([&] {
        flushing.release();
        disk.acquire();
    });
    // Frees the flush even if a check below fails and returns early. Surplus permits do no harm.
    const auto openDisk = qScopeGuard([&] { disk.release(100); });
    auto behind = writer->syncBehind();
    // Waits until the flush is really being held. Without this the append could finish before the
    // flush had started and the test would prove nothing.
    QTRY_VERIFY(flushing.available() > 0);

    QCOMPARE(test::await(writer->append(note(QStringLiteral("b")))).seq(), quint64(2));
    test::await(writer->close());
    QCOMPARE(seqsOf(TranscriptReader(path()).read().events), (QList<quint64>{1, 2}));

    disk.release(100);
    // Awaits with a time limit, so a flush that never ends fails the test instead of hanging it.
    const auto flushed = test::awaitWithin(std::move(behind), int(test::kAwaitLimit.count()));
    QVERIFY(flushed.finished);
    QVERIFY(!flushed.error);
}

// As many flushes held by a slow disk as Qt's global pool has threads: a job on that pool still
// runs. QtGui splits a large image's conversion across it and waits on the calling thread, so
// a pool full of flushes would hold up the window's frames.
void TestTranscriptFile::slowFlushesLeaveQtsPoolFree()
{
    QSemaphore flushing;
    QSemaphore disk;
    // One flush for each thread the global pool may have, so flushes run on that pool would occupy
    // it entirely.
    const int held = QThreadPool::globalInstance()->maxThreadCount();
    const auto openDisk = qScopeGuard([&] { disk.release(1000); });
    std::vector<std::unique_ptr<TranscriptWriter>> writers;
    std::vector<QCoro::Task<>> flushes;
    for (int i = 0; i < held; ++i) {
        // Each writer gets a file of its own by adding its index to the path, because creating
        // over the same path would empty the file of the writer before.
        writers.push_back(TranscriptWriter::create(path() + QString::number(i), minimalHeader()));
        std::ignore = test::await(writers.back()->append(note(QStringLiteral("a"))));
        writers.back()->setBeforeSyncForTesting([&] {
            flushing.release();
            disk.acquire();
        });
        flushes.push_back(writers.back()->syncBehind());
    }
    // All the flushes must be held at the same moment before the pool is tried, otherwise a free
    // thread could be due to a flush that had not started yet.
    QTRY_COMPARE(flushing.available(), held);

    QSemaphore ran;
    QThreadPool::globalInstance()->start([&ran] { ran.release(); });
    // The wait is limited to five seconds, so a blocked pool shows up as a failed check and not as
    // a hang.
    QVERIFY(ran.tryAcquire(1, 5000));

    disk.release(1000);
    // Once the disk is released every flush has to end without an error, which shows that holding
    // them did not break any.
    for (QCoro::Task<> &flush : flushes) {
        const auto flushed = test::awaitWithin(std::move(flush), int(test::kAwaitLimit.count()));
        QVERIFY(flushed.finished);
        QVERIFY(!flushed.error);
    }
}

// Supplies a main function with a QCoreApplication, so no display is needed. The moc output is
// included below it because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestTranscriptFile)
#include "tst_transcriptfile.moc"
