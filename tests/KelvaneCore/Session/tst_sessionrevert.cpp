// Reverting a chat to before one of its user messages: the history, the transcript file, the
// agent's own transcript and the refusals.
#include "Await.h"
#include "Coding/JSONCoding.h"
#include "Process/BackendError.h"
#include "SessionControllerFixture.h"
#include "Settings/SettingsKeys.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;
using Kind = AgentEvent::Kind;
using Fixture = test::SessionControllerFixture;

namespace {

constexpr int kLimitMs = 5000;
const QString kNativeID = QStringLiteral("native-1");

QList<QByteArray> fixtureLines()
{
    return test::readFixture(QStringLiteral("session/native-three-prompts.jsonl")).split('\n');
}

// The fixture's lines with these 1-based numbers, each ending in a line feed.
QByteArray linesOf(const QList<int> &numbers)
{
    const QList<QByteArray> lines = fixtureLines();
    QByteArray out;
    for (int n : numbers)
        out += lines[n - 1] + '\n';
    return out;
}

QByteArray readRevertFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeRevertFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// One conversational turn: the message, the agent's reply and the end of the run.
bool turn(Fixture &f, const QString &text, bool first)
{
    if (!test::awaitWithin(f.controller->sendInput(AgentInput::fromText(text)), kLimitMs).finished)
        return false;
    if (first)
        f.backend->release(
            Kind::sessionStarted({kNativeID, QStringLiteral("opus"), QStringLiteral("/w"), {}, std::nullopt}));
    f.backend->release(
        Kind::assistantText({QStringLiteral("m-") + text, QStringLiteral("reply ") + text, false, std::nullopt}));
    RunFinished finished;
    f.backend->release(Kind::runFinished(finished));
    f.backend->end();
    return f.waitForRunEnd();
}

AgentEvent stored(Kind kind)
{
    return AgentEvent(Fixture::chatID(), 0, Timestamp(600), BackendID::claudeCode, std::nullopt, std::move(kind));
}

QList<AgentEvent> storedTurns()
{
    return {stored(Kind::userText({QStringLiteral("user-1"), QStringLiteral("one"), false, std::nullopt})),
            stored(Kind::assistantText({QStringLiteral("m-1"), QStringLiteral("reply one"), false, std::nullopt})),
            stored(Kind::userText({QStringLiteral("user-2"), QStringLiteral("two"), false, std::nullopt}))};
}

QStringList revertUserTexts(const QList<AgentEvent> &events)
{
    QStringList result;
    for (const AgentEvent &event : events) {
        if (event.kind().is(Case::userText))
            result.append(event.kind().as<TextChunk>()->messageID + QLatin1Char(':')
                          + event.kind().as<TextChunk>()->text);
    }
    return result;
}

} // namespace

class TestSessionRevert final : public QObject
{
    Q_OBJECT

private slots:
    void revert_data();
    void revert();
    void realUserPrompts_data();
    void realUserPrompts();
    void claudeProjectDirName();
    void locatesTheNativeTranscript_data();
    void locatesTheNativeTranscript();
    void truncationNeverFollowsALink_data();
    void truncationNeverFollowsALink();
    void refusals();
    void historyReadWhenFirstNeeded();
};

void TestSessionRevert::revert_data()
{
    QTest::addColumn<quint64>("seq");
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<QStringList>("keptUsers");
    QTest::addColumn<QList<int>>("nativeLines"); // empty: the native file stays as it was
    QTest::addColumn<bool>("keepsSessionID");

    // The chat: one (1), session start, reply, end; two (5), reply, end; three (8), reply, end.
    QTest::newRow("third message") << quint64(8) << std::optional<QString>(QStringLiteral("three"))
                                   << QStringList{"user-1:one", "user-2:two"} << QList<int>{1, 2, 3, 4, 6, 7, 8, 9, 10}
                                   << true;
    QTest::newRow("second message") << quint64(5) << std::optional<QString>(QStringLiteral("two"))
                                    << QStringList{"user-1:one"} << QList<int>{1, 2, 3, 4, 6} << true;
    QTest::newRow("first message") << quint64(1) << std::optional<QString>(QStringLiteral("one")) << QStringList{}
                                   << QList<int>{} << false;
    QTest::newRow("an assistant message")
        << quint64(7) << std::optional<QString>() << QStringList{"user-1:one", "user-2:two", "user-3:three"}
        << QList<int>{} << true;
    QTest::newRow("no such event") << quint64(99) << std::optional<QString>()
                                   << QStringList{"user-1:one", "user-2:two", "user-3:three"} << QList<int>{} << true;
}

void TestSessionRevert::revert()
{
    QFETCH(quint64, seq);
    QFETCH(std::optional<QString>, text);
    QFETCH(QStringList, keptUsers);
    QFETCH(QList<int>, nativeLines);
    QFETCH(bool, keepsSessionID);

    Fixture::Options options;
    options.session = [](Session &s, const Fixture &fixture) {
        s.worktreePath = fixture.env.path(QStringLiteral("work tree"));
    };
    Fixture f(options);
    QVERIFY(turn(f, QStringLiteral("one"), true));
    QVERIFY(turn(f, QStringLiteral("two"), false));
    QVERIFY(turn(f, QStringLiteral("three"), false));
    QCOMPARE(f.fileEvents().size(), 10);

    const QString native = f.env.home() + QStringLiteral("/.claude/projects/")
                           + SessionController::claudeProjectDirName(*f.controller->session().worktreePath)
                           + QLatin1Char('/') + kNativeID + QStringLiteral(".jsonl");
    const QByteArray original = test::readFixture(QStringLiteral("session/native-three-prompts.jsonl"));
    writeRevertFile(native, original);
    QCOMPARE(f.controller->locateNativeTranscript(), native);

    const Session before = f.controller->session();
    const QList<AgentEvent> history = f.controller->transcriptSoFar();
    f.store->savedSessions.clear();
    const auto outcome = test::awaitWithin(f.controller->revert(seq), kLimitMs);
    QVERIFY(outcome.finished);
    QCOMPARE(*outcome.value, text);

    QCOMPARE(readRevertFile(native), nativeLines.isEmpty() ? original : linesOf(nativeLines));
    if (!text) {
        QCOMPARE(f.controller->session(), before); // updatedAt included
        QCOMPARE(f.controller->transcriptSoFar(), history);
        QVERIFY(f.store->savedSessions.isEmpty());
        return;
    }
    QList<AgentEvent> kept;
    for (const AgentEvent &event : history) {
        if (event.seq() < seq)
            kept.append(event);
    }
    QCOMPARE(f.controller->transcriptSoFar(), kept);
    QCOMPARE(f.fileEvents(), kept);
    QCOMPARE(revertUserTexts(kept), keptUsers);
    const Session &record = f.controller->session();
    QCOMPARE(record.lastSeq, kept.isEmpty() ? 0 : kept.last().seq());
    QCOMPARE(record.status, SessionStatus::awaitingInput);
    QCOMPARE(record.backendSessionID.has_value(), keepsSessionID);
    QCOMPARE(f.store->savedSessions, QList<Session>{record});

    // The next message continues the numbering and the count of user messages, and starts a
    // fresh agent session when none is left to resume.
    QVERIFY(
        test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("again"))), kLimitMs).finished);
    QCOMPARE(f.backend->log.last(), keepsSessionID ? QStringLiteral("resume") : QStringLiteral("start"));
    QCOMPARE(revertUserTexts(f.fileEvents()).last(), QStringLiteral("user-%1:again").arg(keptUsers.size() + 1));
    QCOMPARE(f.fileEvents().last().seq(), (kept.isEmpty() ? 0 : kept.last().seq()) + 1);
}

void TestSessionRevert::realUserPrompts_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("prompt");

    QTest::newRow("string content") << QByteArray(R"({"type":"user","message":{"content":"hi"}})") << true;
    QTest::newRow("empty string") << QByteArray(R"({"type":"user","message":{"content":""}})") << true;
    QTest::newRow("text block") << QByteArray(R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})")
                                << true;
    QTest::newRow("isMeta false") << QByteArray(R"({"type":"user","isMeta":false,"message":{"content":"hi"}})") << true;
    QTest::newRow("isMeta true") << QByteArray(R"({"type":"user","isMeta":true,"message":{"content":"hi"}})") << false;
    QTest::newRow("tool result") << QByteArray(
        R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result"}]}})")
                                 << false;
    QTest::newRow("image only") << QByteArray(R"({"type":"user","message":{"content":[{"type":"image"}]}})") << false;
    QTest::newRow("assistant") << QByteArray(R"({"type":"assistant","message":{"content":"hi"}})") << false;
    QTest::newRow("no message object") << QByteArray(R"({"type":"user","message":"hi"})") << false;
    QTest::newRow("not JSON") << QByteArray("{\"type\":\"user\"") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestSessionRevert::realUserPrompts()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, prompt);
    QCOMPARE(SessionController::isRealUserPrompt(line), prompt);
}

void TestSessionRevert::claudeProjectDirName()
{
    QCOMPARE(SessionController::claudeProjectDirName(QStringLiteral("/work/repo_x.app")),
             QStringLiteral("-work-repo-x-app"));
    QCOMPARE(SessionController::claudeProjectDirName(QStringLiteral("/Ünï côde/Z9")), QStringLiteral("--n--c-de-Z9"));
    QCOMPARE(SessionController::claudeProjectDirName(QStringLiteral("a\U0001F600b")),
             QStringLiteral("a-b")); // one scalar, one "-"
}

void TestSessionRevert::locatesTheNativeTranscript_data()
{
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<bool>("inAgentHome");
    QTest::addColumn<bool>("inHome");
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<bool>("agentLinked"); // the agent home's projects folder a link to one elsewhere
    QTest::addColumn<QString>("found");    // "agent", "home" or ""

    QTest::newRow("home folder") << false << false << true << false << false << "home";
    QTest::newRow("agent home first") << true << true << true << false << false << "agent";
    QTest::newRow("agent home not looked at unsandboxed") << false << true << false << false << false << "";
    QTest::newRow("resolved form of a linked folder") << false << false << true << true << false << "home";
    QTest::newRow("nowhere") << true << false << false << false << false << "";
    QTest::newRow("the agent's link in its home not followed") << true << true << false << false << true << "";
    QTest::newRow("past the agent's link, the home folder") << true << true << true << false << true << "home";
}

void TestSessionRevert::locatesTheNativeTranscript()
{
    QFETCH(bool, sandboxed);
    QFETCH(bool, inAgentHome);
    QFETCH(bool, inHome);
    QFETCH(bool, throughLink);
    QFETCH(bool, agentLinked);
    QFETCH(QString, found);

    Fixture::Options options;
    options.projectRoot = QStringLiteral(".kelvane/control/repo");
    options.session = [&](Session &s, const Fixture &fixture) {
        const QString real = fixture.env.path(QStringLiteral("real/tree"));
        QDir().mkpath(real);
        QFile::link(real, fixture.env.path(QStringLiteral("linked")));
        s.backendSessionID = kNativeID;
        s.worktreePath = throughLink ? fixture.env.path(QStringLiteral("linked")) : real;
    };
    Fixture f(options);
    f.settings.setBool(SettingsKeys::kServiceEnabled, sandboxed);

    // The tool files its transcript under the folder it was started in, the real one.
    const QString dir = SessionController::claudeProjectDirName(f.env.path(QStringLiteral("real/tree")));
    const QString name = QLatin1Char('/') + kNativeID + QStringLiteral(".jsonl");
    const QString agent = f.controller->claudeHomePath() + QStringLiteral("/projects/") + dir + name;
    const QString home = f.env.home() + QStringLiteral("/.claude/projects/") + dir + name;
    if (inAgentHome && agentLinked) {
        const QString elsewhere = f.env.path(QStringLiteral("elsewhere"));
        writeRevertFile(elsewhere + QStringLiteral("/") + dir + name, "{}\n");
        QVERIFY(QDir().mkpath(f.controller->claudeHomePath()));
        QVERIFY(QFile::link(elsewhere, f.controller->claudeHomePath() + QStringLiteral("/projects")));
    } else if (inAgentHome) {
        writeRevertFile(agent, "{}\n");
    }
    if (inHome)
        writeRevertFile(home, "{}\n");

    const std::optional<QString> expected = found == u"agent"  ? std::optional<QString>(agent)
                                            : found == u"home" ? std::optional<QString>(home)
                                                               : std::nullopt;
    QCOMPARE(f.controller->locateNativeTranscript(), expected);
}

// The agent home is the guest's: a revert reads and rewrites its transcript below it without
// following a link the guest put there, at the file or on the way to it.
void TestSessionRevert::truncationNeverFollowsALink_data()
{
    QTest::addColumn<QString>("linked"); // below the home: the link, to the victim's folder or file

    QTest::newRow("the file a link") << QStringLiteral("projects/p/s.jsonl");
    QTest::newRow("its folder a link") << QStringLiteral("projects/p");
    QTest::newRow("a folder further up a link") << QStringLiteral("projects");
}

void TestSessionRevert::truncationNeverFollowsALink()
{
    QFETCH(QString, linked);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString home = temp.filePath(QStringLiteral("home"));
    const QString victim = temp.filePath(QStringLiteral("victim"));
    const QByteArray original = test::readFixture(QStringLiteral("session/native-three-prompts.jsonl"));
    // The victim holds what the link names, shaped as the path below the link expects.
    const QString below = QStringLiteral("projects/p/s.jsonl").mid(linked.size());
    const QString victimFile = victim + below;
    writeRevertFile(linked.endsWith(u".jsonl") ? victim : victimFile, original);
    QVERIFY(QDir().mkpath(QFileInfo(home + u'/' + linked).path()));
    QVERIFY(QFile::link(victim, home + u'/' + linked));
    const QString target = linked.endsWith(u".jsonl") ? victim : victimFile;

    QVERIFY(!SessionController::truncateNativeTranscript(home, home + QStringLiteral("/projects/p/s.jsonl"), 1));
    QCOMPARE(readRevertFile(target), original);
    QVERIFY(QFileInfo(home + u'/' + linked).isSymLink());
}

void TestSessionRevert::refusals()
{
    {
        // A run is active.
        Fixture f;
        QVERIFY(
            test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("one"))), kLimitMs).finished);
        const auto outcome = test::awaitWithin(f.controller->revert(1), kLimitMs);
        QCOMPARE(*outcome.value, std::nullopt);
        QCOMPARE(f.controller->transcriptSoFar().size(), 1);
    }
    {
        // The history read at launch was not the whole transcript: a revert would rewrite the
        // file as that short history.
        Fixture::Options partial;
        partial.historyIsComplete = false;
        Fixture f(partial);
        QVERIFY(turn(f, QStringLiteral("one"), true));
        QCOMPARE(*test::awaitWithin(f.controller->revert(1), kLimitMs).value, std::nullopt);
        QCOMPARE(f.fileEvents().size(), 4);
    }
    {
        // An append failed (a full disk, here a closed file): the message kept its provisional
        // number 0, and a revert to it would rewrite the file to its header alone.
        Fixture f;
        QVERIFY(turn(f, QStringLiteral("one"), true));
        QVERIFY(test::awaitWithin(f.writer->close(), kLimitMs).finished);
        QVERIFY(turn(f, QStringLiteral("two"), false));
        QVERIFY(f.controller->transcriptFailure());
        const QList<AgentEvent> history = f.controller->transcriptSoFar();
        QCOMPARE(revertUserTexts(history), (QStringList{"user-1:one", "user-2:two"}));
        QCOMPARE(*test::awaitWithin(f.controller->revert(0), kLimitMs).value, std::nullopt);
        QCOMPARE(*test::awaitWithin(f.controller->revert(1), kLimitMs).value, std::nullopt);
        QCOMPARE(f.controller->transcriptSoFar(), history);
        QCOMPARE(f.fileEvents().size(), 4);
    }
    {
        // An event the file refused keeps its own number, out of the file's order: a revert
        // would write the history back in another order, or not at all.
        Fixture f;
        QVERIFY(turn(f, QStringLiteral("one"), true));
        QVERIFY(test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("two"))), kLimitMs)
                    .finished);
        JSONValue nested(1);
        for (int i = 0; i < JSON::kMaxNestingDepth + 5; ++i)
            nested = JSONValue::array({nested});
        f.backend->release(Kind::raw(Raw{nested}));
        f.backend->release(Kind::runFinished(RunFinished{}));
        f.backend->end();
        QVERIFY(f.waitForRunEnd());
        QVERIFY(f.controller->transcriptFailure());
        const QList<AgentEvent> file = f.fileEvents();
        QCOMPARE(revertUserTexts(file), (QStringList{"user-1:one", "user-2:two"}));
        QCOMPARE(*test::awaitWithin(f.controller->revert(5), kLimitMs).value, std::nullopt);
        QCOMPARE(f.fileEvents(), file);
        QCOMPARE(f.controller->transcriptSoFar().size(), file.size() + 1);
    }
    {
        // A message sent while the revert waits for the transcript is refused, not run on the
        // history that is being replaced.
        Fixture f;
        QVERIFY(turn(f, QStringLiteral("one"), true));
        auto reverting = f.controller->revert(1);
        QVERIFY(f.controller->isReverting());
        const auto sent =
            test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("now"))), kLimitMs);
        QVERIFY(sent.error);
        QCOMPARE(*test::awaitWithin(std::move(reverting), kLimitMs).value, QStringLiteral("one"));
        QVERIFY(!f.controller->isReverting());
        QCOMPARE(f.backend->runs.size(), 1);
        QVERIFY(f.controller->transcriptSoFar().isEmpty());
    }
}

void TestSessionRevert::historyReadWhenFirstNeeded()
{
    // A chat rebuilt at launch: its events are in the file, not yet in memory.
    Fixture::Options onDemand;
    onDemand.parts = [](SessionController::Parts &parts, const Fixture &) { parts.historyOnDemand = true; };
    {
        Fixture f(onDemand);
        std::ignore = test::await(f.writer->appendAll(storedTurns()));
        QVERIFY(!f.controller->isHistoryLoaded());
        QVERIFY(f.controller->transcriptSoFar().isEmpty());
        // An event before anything read the file: the file is read first, the event follows.
        QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("later")), kLimitMs).finished);
        QVERIFY(f.controller->isHistoryLoaded());
        QCOMPARE(f.fileEvents().size(), 4);
        QCOMPARE(f.controller->transcriptSoFar(), f.fileEvents());
    }
    {
        Fixture f(onDemand);
        std::ignore = test::await(f.writer->appendAll(storedTurns()));
        // Two readers at once share one read.
        auto first = f.controller->history();
        auto second = f.controller->history();
        QCOMPARE(test::await(std::move(first)), f.fileEvents());
        QCOMPARE(test::await(std::move(second)), f.fileEvents());
        QCOMPARE(*test::awaitWithin(f.controller->revert(3), kLimitMs).value, std::optional<QString>(QStringLiteral("two")));
        QCOMPARE(f.fileEvents().size(), 2);
        QCOMPARE(f.controller->transcriptSoFar(), f.fileEvents());
    }
    {
        // A line in the middle does not decode: the history is not the whole file, and a
        // revert, which reads it first, is refused.
        Fixture f(onDemand);
        std::ignore = test::await(f.writer->appendAll(storedTurns().mid(0, 1)));
        {
            QFile file(f.transcriptPath());
            QVERIFY(file.open(QIODevice::Append));
            file.write("{broken line}\n");
        }
        std::ignore = test::await(f.writer->appendAll(storedTurns().mid(1)));
        const QByteArray before = readRevertFile(f.transcriptPath());
        QCOMPARE(*test::awaitWithin(f.controller->revert(3), kLimitMs).value, std::nullopt);
        QCOMPARE(f.controller->transcriptSoFar().size(), 3);
        QCOMPARE(readRevertFile(f.transcriptPath()), before);
    }
}

QTEST_GUILESS_MAIN(TestSessionRevert)
#include "tst_sessionrevert.moc"
