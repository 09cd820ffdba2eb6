// Runs of the Codex app-server backend against fake_codex: the JSON-RPC session (every line the
// backend writes), approvals and their replies, the end of a turn in its several ways, and the
// bounded waits.
#include "Approvals/RiskClassifier.h"
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Codex/CodexAppServerBackend.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;

// Tests that run the backend write a script of steps for the fake server, select it with
// Fixture::use, start or resume a run and read its event stream. They compare two outputs: the
// events a caller receives, and the lines the backend sent to the process, which written()
// returns. Scripts are built from handshake(), notification() and turnCompleted(); several tests
// cut handshake() by position, so the order of its steps matters. Tests that answer, interrupt or
// shut down read the stream up to a known event with test::until, act, and then pass the stream to
// test::collectRun for the remainder.
Q_DECLARE_METATYPE(ConflictResolution)
Q_DECLARE_METATYPE(kelvane::AlwaysScope)

namespace {

// Upper bound on each single wait. It is longer than the fixture's default request timeout of 20 s
// and the 8 s kill after an interrupt, so the backend's own limits take effect before a test gives
// up.
constexpr int kLimitMs = 30000;

// The cwd here differs from the fixture's worktree, so a test can tell whether a session's
// directory came from the server's answer or from the run's own specification.
const QString kThreadResult =
    QStringLiteral(R"({"thread":{"id":"T1","path":"/h/rollout-T1.jsonl","cwd":"/thread-cwd"},"model":"gpt-5-codex"})");

// initialize, initialized, thread/start (or resume) and turn/start, each answered.
QStringList handshake(const QString &threadMethod = QStringLiteral("thread/start"), bool withTurn = true)
{
    // Positions matter to callers: 0 to 2 cover initialize, 3 expects the thread request, 4
    // answers it, 5 expects turn/start and 6 answers it. So mid(0, 4) stops with the thread
    // request unanswered, and mid(0, 6) with turn/start unanswered.
    QStringList steps{QStringLiteral("expect initialize"), QStringLiteral(R"(reply {"userAgent":"fake"})"),
                      QStringLiteral("expect initialized"), QStringLiteral("expect ") + threadMethod,
                      QStringLiteral("reply ") + kThreadResult};
    // Left out for a resume without a prompt, where the backend starts no turn and an expected
    // turn/start would never arrive.
    if (withTurn)
        steps << QStringLiteral("expect turn/start")
              << QStringLiteral(R"(reply {"turn":{"id":"U1","status":"inProgress"}})");
    // A full handshake makes the backend write four lines (initialize, initialized, the thread
    // request, turn/start), which is why tests look at written(scenario).mid(4) for what follows.
    return steps;
}

QString notification(const QString &method, const QString &params)
{
    // The two-argument arg() fills both places in one pass, so a percent marker inside params
    // would not be substituted again, as it could be with chained calls.
    return QStringLiteral("out {\"method\":\"%1\",\"params\":%2}").arg(method, params);
}

QString turnCompleted(const QString &status = QStringLiteral("completed"))
{
    // The turn id U1 must match the one handshake() returns for turn/start, as this ends that same
    // turn.
    return notification(QStringLiteral("turn/completed"),
                        QStringLiteral(R"({"turn":{"id":"U1","status":"%1"}})").arg(status));
}

struct Fixture
{
    // The defaults suit ordinary runs. A short timeout is passed to test requests that go
    // unanswered, and the coordinator is switched on only to test file change arbitration.
    explicit Fixture(std::chrono::milliseconds requestTimeout = std::chrono::seconds(20), bool withCoordinator = false)
    {
        // The worktree has to exist on disk before a run names it as its directory.
        QDir().mkpath(worktree());
        CodexAppServerBackend::Configuration config;
        config.executable = test::helperPath(QStringLiteral("fake_codex"));
        config.requestTimeout = requestTimeout;
        // A fixed clock makes the creation time of an approval comparable: reviewReplies expects
        // exactly 5 seconds.
        config.now = [] { return Timestamp::fromUnixSeconds(5.0); };
        AgentRunServices services;
        services.settings = &settings;
        if (withCoordinator) {
            // Without a coordinator the services carry none, so file change requests go to the
            // user without arbitration.
            services.conflictCoordinator = std::make_shared<ConflictCoordinator>();
            services.conflictCoordinator->setArbiter(arbiter);
        }
        backend = CodexAppServerBackend::create(config, services);
    }

    QString worktree() const { return env.path(QStringLiteral("worktree")); }

    // Must be called before start() or resume(), since the process finds its script through this
    // variable. A later call replaces the script for the next run, which is how sessionAndTurn
    // gives its second run another one.
    void use(const test::FakeClaudeScenario &scenario) { qputenv("FAKE_CODEX_SCENARIO", scenario.path().toUtf8()); }

    RunSpec run(const QString &prompt = QStringLiteral("Hello")) const
    {
        RunSpec r;
        r.sessionID = SessionID(QStringLiteral("CHAT-1"));
        r.worktree = worktree();
        // An empty prompt becomes an input with no parts rather than one part with empty text; the
        // two are encoded differently for the server.
        r.prompt = prompt.isEmpty() ? AgentInput() : AgentInput::fromText(prompt);
        return r;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the backend before the
    // settings it was given by plain pointer and before the environment that holds the worktree.
    // Keep the backend last.
    test::TestEnvironment env;
    SettingsStore settings;
    // Initialised before the constructor body runs, so it can be handed to the coordinator there.
    // Tests set its outcome afterwards and read its log.
    std::shared_ptr<test::FakeArbiter> arbiter = std::make_shared<test::FakeArbiter>();
    std::shared_ptr<CodexAppServerBackend> backend;
};

// Absent unless the run's last event is its end.
QStringList errorTexts(const QList<AgentEvent> &events)
{
    // Messages keep the order of the events. Comparing the whole list therefore also checks that
    // no further error was reported.
    QStringList texts;
    for (const AgentEvent &event : events)
        if (const auto *error = event.kind().as<AgentError>())
            texts.append(error->message);
    return texts;
}

// What the backend wrote to the process.
QStringList written(const test::FakeClaudeScenario &scenario)
{
    // One entry per line, in the order received. Replies to the server's requests appear here
    // beside the backend's own requests.
    return scenario.values(QStringLiteral("in"));
}

// Waits until the backend has taken the decision and throws what it reported as a failure.
// contractErrors calls the backend directly instead, because there the failure is the expected
// result.
void respond(CodexAppServerBackend &backend, const ApprovalID &id, const Decision &decision)
{
    auto outcome = test::awaitWithin(backend.respond(id, decision), kLimitMs);
    if (outcome.error)
        std::rethrow_exception(outcome.error);
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared, and calls a slot ending in _data
// first to get the rows for its namesake.
class TestCodexAppServerBackend final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each test and each data row, also when a check failed, so no script
    // is left selected for the next one.
    void cleanup() { qunsetenv("FAKE_CODEX_SCENARIO"); }

    void sessionAndTurn();
    void wireValues();
    void resumeWithoutPrompt();
    void turnOutcomes_data();
    void turnOutcomes();
    void reviewReplies_data();
    void reviewReplies();
    void declinedCommandShowsTheDenial_data();
    void declinedCommandShowsTheDenial();
    void threadParametersAreTheRecordedOnes();
    void allowAlwaysIsRemembered();
    void allowAlwaysKeepsToItsCommand_data();
    void allowAlwaysKeepsToItsCommand();
    void fileChangeArbitration_data();
    void fileChangeArbitration();
    void permissionsReplies_data();
    void permissionsReplies();
    void unsupportedRequest();
    void deathMidTurn_data();
    void deathMidTurn();
    void aMissingToolIsSaidPlainly();
    void requestNeverAnswered_data();
    void requestNeverAnswered();
    void interruptAnswersOpenRequestsFirst();
    void interruptBeforeTheTurnStarted();
    void interruptOfAHungServerKillsIt();
    void errorAnswerFailsTheRun();
    void shutdownMidTurn();
    void contractErrors();
};

// Two runs on one backend object. The first checks the complete exchange and the mapping of each
// server message to an event, the second what carries over: the thread, the numbering and the
// filter on usage.
void TestCodexAppServerBackend::sessionAndTurn()
{
    Fixture f;
    // One message for each mapping: a text delta, the finished text, a method the backend does not
    // know, token usage and the end of the turn.
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{notification(QStringLiteral("item/agentMessage/delta"),
                                       QStringLiteral(R"({"itemId":"m1","delta":"He"})")),
                          notification(QStringLiteral("item/completed"),
                                       QStringLiteral(R"({"item":{"type":"agentMessage","id":"m1","text":"Hello"}})")),
                          notification(QStringLiteral("codex/event/unknown"), QStringLiteral(R"({"x":1})")),
                          notification(QStringLiteral("thread/tokenUsage/updated"),
                                       QStringLiteral(R"({"tokenUsage":{"last":{"inputTokens":10}}})")),
                          turnCompleted(), QStringLiteral("read-rest")});
    f.use(scenario);
    RunSpec run = f.run();
    // The model goes out with thread/start only, the effort with turn/start only, and there in
    // lower case: "High" is sent as "high".
    run.model = QStringLiteral("gpt-5-codex");
    run.effort = QStringLiteral("High");
    run.appendSystemPrompt = QStringLiteral("Be brief.");
    run.sandbox = SandboxMode::readOnly;
    const auto resultRun = test::collectRun(f.backend->start(run), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(!result.error);

    // Lines are compared as exact text, which works because the keys are written in alphabetical
    // order. The initialized notification has no id and uses none up, so the three requests are
    // numbered 1, 2 and 3. The worktree fills both markers in thread/start, as arg() replaces
    // every occurrence of the same one.
    QCOMPARE(
        written(scenario),
        (QStringList{
            QStringLiteral(
                R"({"id":1,"method":"initialize","params":{"capabilities":null,"clientInfo":{"name":"Kelvane","title":null,"version":"0.1"}}})"),
            QStringLiteral(R"({"method":"initialized"})"),
            QStringLiteral(
                R"({"id":2,"method":"thread/start","params":{"approvalPolicy":"on-request","config":{"projects":{"%1":{"trust_level":"trusted"}}},"cwd":"%1","developerInstructions":"Be brief.","model":"gpt-5-codex","sandbox":"read-only"}})")
                .arg(f.worktree()),
            QStringLiteral(
                R"({"id":3,"method":"turn/start","params":{"effort":"high","input":[{"text":"Hello","text_elements":[],"type":"text"}],"threadId":"T1"}})"),
        }));
    // The delta and the finished item each give an assistantText event. The unknown method is
    // passed on as raw instead of being dropped or ending the run.
    QCOMPARE(result.cases(), (QList<Case>{Case::sessionStarted, Case::assistantText, Case::assistantText, Case::raw,
                                          Case::usage, Case::turnCompleted, Case::runFinished}));
    const AgentEvent &started = result.events.first();
    QCOMPARE(started.nativeType(), std::optional<QString>(QStringLiteral("thread/start")));
    // Id, model, directory and rollout path all come from the answer to thread/start: the
    // directory is /thread-cwd, not the worktree that was sent.
    QCOMPARE(*started.kind().as<SessionStarted>(), (SessionStarted{QStringLiteral("T1"),
                                                                   QStringLiteral("gpt-5-codex"),
                                                                   QStringLiteral("/thread-cwd"),
                                                                   {},
                                                                   QStringLiteral("/h/rollout-T1.jsonl")}));
    // A raw event keeps the server's method name, so a reader can still tell what it was.
    QCOMPARE(result.ofCase(Case::raw).first().nativeType(),
             std::optional<QString>(QStringLiteral("codex/event/unknown")));
    const auto resultOutcome = result.outcome();
    QVERIFY(resultOutcome);
    QCOMPARE(*resultOutcome, RunFinished::Outcome::completed);
    QCOMPARE(f.backend->backendSessionID(), std::optional<QString>(QStringLiteral("T1")));
    // Numbers start at 1 and have no gaps: the seven events of this run are 1 to 7.
    for (qsizetype i = 0; i < result.events.size(); ++i)
        QCOMPARE(result.events[i].seq(), quint64(i + 1));

    // A second run continues the numbering and resumes the thread. The server repeats the
    // previous turn's usage first: only the new turn's own counts.
    const test::FakeClaudeScenario second(
        f.env.root(), handshake(QStringLiteral("thread/resume"))
                          + QStringList{notification(QStringLiteral("thread/tokenUsage/updated"),
                                                     QStringLiteral(R"({"turnId":"U0","tokenUsage":{"last":{"inputTokens":10}}})")),
                                        notification(QStringLiteral("thread/tokenUsage/updated"),
                                                     QStringLiteral(R"({"turnId":"U1","tokenUsage":{"last":{"inputTokens":7}}})")),
                                        turnCompleted(), QStringLiteral("read-rest")});
    // The same backend object is used on purpose of the check: a new one would hold no numbering
    // to continue.
    f.use(second);
    ResumeSpec resume;
    resume.sessionID = run.sessionID;
    resume.backendSessionID = QStringLiteral("T1");
    resume.worktree = f.worktree();
    resume.prompt = AgentInput::fromText(QStringLiteral("More"));
    resume.model = QStringLiteral("gpt-5-codex");
    resume.effort = QStringLiteral("max");
    const auto nextRun = test::collectRun(f.backend->resume(resume), kLimitMs);
    QVERIFY(nextRun);
    const test::CollectedRun &next = *nextRun;
    QVERIFY(!next.error);
    // The first run ended with number 7, so this one begins with 8.
    QCOMPARE(next.events.first().seq(), quint64(result.events.size() + 1));
    QCOMPARE(next.ofCase(Case::usage).size(), 1);
    QCOMPARE(next.ofCase(Case::usage).first().kind().as<Usage>()->inputTokens, std::optional<qint64>(7));
    // No model in resume or turn start; "max" is no effort the server knows; the earlier turns
    // are not read back.
    QCOMPARE(
        written(second).mid(2),
        (QStringList{
            QStringLiteral(
                R"({"id":2,"method":"thread/resume","params":{"config":{"projects":{"%1":{"trust_level":"trusted"}}},"excludeTurns":true,"threadId":"T1"}})")
                .arg(f.worktree()),
            QStringLiteral(
                R"({"id":3,"method":"turn/start","params":{"input":[{"text":"More","text_elements":[],"type":"text"}],"threadId":"T1"}})"),
        }));
}

// Checks the static conversions alone, without a process, so a wrong value on the wire can be told
// apart from a fault in the session.
void TestCodexAppServerBackend::wireValues()
{
    // A run that names no sandbox gets write access to the workspace, not full access.
    QCOMPARE(CodexAppServerBackend::sandboxText(std::nullopt), QStringLiteral("workspace-write"));
    QCOMPARE(CodexAppServerBackend::sandboxText(SandboxMode::fullAccess), QStringLiteral("danger-full-access"));
    QCOMPARE(CodexAppServerBackend::effortText(QStringLiteral("XHigh")),
             std::optional<QString>(QStringLiteral("xhigh")));
    QCOMPARE(CodexAppServerBackend::effortText(QStringLiteral("minimal")),
             std::optional<QString>(QStringLiteral("minimal")));
    // An effort outside the server's list gives no value, and the key is then left out of
    // turn/start, as the second run of sessionAndTurn shows.
    QCOMPARE(CodexAppServerBackend::effortText(QStringLiteral("max")), std::nullopt);
    // A context part is sent as ordinary text with its name in brackets on a line before the body.
    // In the expected raw string the \n is the two-character JSON escape, not a line break.
    const AgentInput input({AgentInput::Text{QStringLiteral("Look")},
                            AgentInput::Context{QStringLiteral("file.txt"), QStringLiteral("body")}});
    QCOMPARE(
        CodexAppServerBackend::userInput(input).encodedData(),
        QByteArray(
            R"([{"text":"Look","text_elements":[],"type":"text"},{"text":"[file.txt]\nbody","text_elements":[],"type":"text"}])"));
    // No parts give an empty array, not an array holding an empty text.
    QCOMPARE(CodexAppServerBackend::userInput(AgentInput()).encodedData(), QByteArray("[]"));
}

// Resuming without a prompt only attaches to the thread: the run reports the session and finishes
// as completed without waiting for a turn that was never started.
void TestCodexAppServerBackend::resumeWithoutPrompt()
{
    Fixture f;
    // The false leaves the two turn steps out, so the script goes straight from the thread's
    // answer to reading whatever else arrives.
    const test::FakeClaudeScenario scenario(f.env.root(), handshake(QStringLiteral("thread/resume"), false)
                                                              + QStringList{QStringLiteral("read-rest")});
    f.use(scenario);
    ResumeSpec resume;
    resume.sessionID = SessionID(QStringLiteral("CHAT-1"));
    resume.backendSessionID = QStringLiteral("T0");
    resume.worktree = f.worktree();
    resume.appendSystemPrompt = QStringLiteral("Notes");
    const auto resultRun = test::collectRun(f.backend->resume(resume), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(!result.error);
    QCOMPARE(result.cases(), (QList<Case>{Case::sessionStarted, Case::runFinished}));
    // The native type reads thread/start for a resumed thread too, although the request sent was
    // thread/resume.
    QCOMPARE(result.events.first().nativeType(), std::optional<QString>(QStringLiteral("thread/start")));
    const auto resultOutcome = result.outcome();
    QVERIFY(resultOutcome);
    QCOMPARE(*resultOutcome, RunFinished::Outcome::completed);
    // Being the last line written, this also shows that no turn/start followed. The request names
    // T0, the thread asked for, while the scripted answer carries T1.
    QCOMPARE(
        written(scenario).last(),
        QStringLiteral(
            R"({"id":2,"method":"thread/resume","params":{"config":{"projects":{"%1":{"trust_level":"trusted"}}},"developerInstructions":"Notes","excludeTurns":true,"threadId":"T0"}})")
            .arg(f.worktree()));
}

// Pairs each way the server can end a turn with the outcome the run must report.
void TestCodexAppServerBackend::turnOutcomes_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<RunFinished::Outcome>("outcome");
    QTest::newRow("completed") << turnCompleted() << RunFinished::Outcome::completed;
    QTest::newRow("failed") << turnCompleted(QStringLiteral("failed")) << RunFinished::Outcome::errored;
    QTest::newRow("interrupted") << turnCompleted(QStringLiteral("interrupted")) << RunFinished::Outcome::interrupted;
    // Only failed and interrupted change the outcome. A status the backend does not know, or none
    // at all, counts as completed.
    QTest::newRow("unlisted status") << turnCompleted(QStringLiteral("paused")) << RunFinished::Outcome::completed;
    QTest::newRow("no status") << notification(QStringLiteral("turn/completed"), QStringLiteral("{}"))
                               << RunFinished::Outcome::completed;
    // A separate method, not a status: it means failure even with empty params.
    QTest::newRow("turn/failed") << notification(QStringLiteral("turn/failed"), QStringLiteral("{}"))
                                 << RunFinished::Outcome::errored;
}

// Even a failed turn ends through the runFinished event; the stream itself throws nothing.
void TestCodexAppServerBackend::turnOutcomes()
{
    QFETCH(QString, end);
    QFETCH(RunFinished::Outcome, outcome);
    Fixture f;
    const test::FakeClaudeScenario scenario(f.env.root(), handshake() + QStringList{end, QStringLiteral("read-rest")});
    f.use(scenario);
    const auto resultRun = test::collectRun(f.backend->start(f.run()), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(!result.error);
    const auto resultOutcome = result.outcome();
    QVERIFY(resultOutcome);
    QCOMPARE(*resultOutcome, outcome);
    // The end is reported exactly once, although both the end of the turn and the end of the
    // process could lead to it.
    QCOMPARE(result.ofCase(Case::runFinished).size(), 1);
}

// The reply's wording depends on the method that asked. The item/... methods take accept,
// acceptForSession and decline; execCommandApproval and applyPatchApproval take approved,
// approved_for_session and denied. Mixing them up would send the server a word from the other set.
void TestCodexAppServerBackend::reviewReplies_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("params");
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("title");

    const QString command = QStringLiteral(R"({"itemId":"c1","command":"rm -rf build"})");
    QTest::newRow("allow") << "item/commandExecution/requestApproval" << command << Decision::allow()
                           << R"({"id":0,"result":{"decision":"accept"}})"
                           << "Delete build (recursive, forced)";
    // The reason stays on this side: the reply is a bare decline. It is shown later in the tool
    // result, which declinedCommandShowsTheDenial checks.
    QTest::newRow("deny with reason") << "item/commandExecution/requestApproval" << command
                                      << Decision::deny(QStringLiteral("not now"))
                                      << R"({"id":0,"result":{"decision":"decline"}})"
                                      << "Delete build (recursive, forced)";
    QTest::newRow("legacy allow") << "execCommandApproval" << command << Decision::allow()
                                  << R"({"id":0,"result":{"decision":"approved"}})"
                                  << "Delete build (recursive, forced)";
    QTest::newRow("legacy deny") << "execCommandApproval" << command << Decision::deny()
                                 << R"({"id":0,"result":{"decision":"denied"}})"
                                 << "Delete build (recursive, forced)";
    // A command given as a list of arguments is joined into one shell line, with quotes where an
    // argument needs them: "a b" becomes 'a b', so it still reads as one argument.
    QTest::newRow("legacy argv command") << "execCommandApproval"
                                         << R"({"command":["git","commit","-m","a b"]})"
                                         << Decision::allowAlways(AlwaysScope::session)
                                         << R"({"id":0,"result":{"decision":"approved_for_session"}})"
                                         << RiskClassifier::title(QStringLiteral("Bash"),
                                                                  JSONValue::object({{QStringLiteral("command"),
                                                                                      "git commit -m 'a b'"}}));
    // A command that is neither text nor a list is treated as empty. The request is still shown
    // and answered, since the server is waiting for a reply.
    QTest::newRow("command not a string")
        << "item/commandExecution/requestApproval"
        << R"({"command":{"x":1}})" << Decision::allowAlways(AlwaysScope::session)
        << R"({"id":0,"result":{"decision":"acceptForSession"}})"
        << RiskClassifier::title(QStringLiteral("Bash"), JSONValue::object({{QStringLiteral("command"), ""}}));
    // With no reason given the title falls back to a general one; a null reason counts as none.
    QTest::newRow("file change") << "item/fileChange/requestApproval"
                                 << R"({"itemId":"f1","reason":null})" << Decision::allow()
                                 << R"({"id":0,"result":{"decision":"accept"}})"
                                 << "Apply file changes";
    // A reason from the server becomes the title of a file change request.
    QTest::newRow("patch with reason") << "applyPatchApproval"
                                       << R"({"reason":"Write notes"})" << Decision::deny()
                                       << R"({"id":0,"result":{"decision":"denied"}})"
                                       << "Write notes";
}

// Runs one approval from the server's request to the reply on the wire, and checks the event shown
// to the user, the event recording the decision and the line sent back.
void TestCodexAppServerBackend::reviewReplies()
{
    QFETCH(QString, method);
    QFETCH(QString, params);
    QFETCH(Decision, decision);
    QFETCH(QString, reply);
    QFETCH(QString, title);
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{QStringLiteral("out {\"id\":0,\"method\":\"%1\",\"params\":%2}").arg(method, params),
                          QStringLiteral("await-reply 0"), turnCompleted(), QStringLiteral("read-rest")});
    f.use(scenario);
    // The stream is kept rather than collected at once: the script stops at await-reply 0, so the
    // run cannot end until the decision below is given.
    AgentEventStream stream = f.backend->start(f.run());
    const auto beforeEvents = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(beforeEvents);
    const QList<AgentEvent> &before = *beforeEvents;
    const AgentEvent &asked = before.last();
    const ApprovalRequest request = *asked.kind().as<ApprovalRequest>();
    // The event keeps the method that asked, so the two families of requests stay distinguishable.
    QCOMPARE(asked.nativeType(), std::optional<QString>(method));
    QCOMPARE(request.title, title);
    QCOMPARE(request.sessionID, SessionID(QStringLiteral("CHAT-1")));
    QCOMPARE(request.createdAt, Timestamp::fromUnixSeconds(5.0));
    // The first letter is left out because its case differs: "ommand" is found in both
    // item/commandExecution/requestApproval and execCommandApproval, but in neither file change
    // method.
    QCOMPARE(request.toolName,
             method.contains(QStringLiteral("ommand")) ? QStringLiteral("Bash") : QStringLiteral("Edit"));
    // The id is the backend's own approval id from the event. The server's request id, 0 here,
    // appears only in the reply.
    respond(*f.backend, request.id, decision);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QVERIFY(!rest.error);
    // The decision is recorded before anything the server does in response to it.
    QCOMPARE(rest.cases().first(), Case::approvalResolved);
    QCOMPARE(rest.events.first().kind().as<ApprovalResolved>()->decision, decision);
    // Decisions given through respond() carry this name; those the backend makes itself at
    // shutdown carry "system".
    QCOMPARE(rest.events.first().kind().as<ApprovalResolved>()->decidedBy, QStringLiteral("mac-ui"));
    // The end of the turn calls for no answer, so the reply remains the last line written.
    QCOMPARE(written(scenario).last(), reply);
    const auto restOutcome = rest.outcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::completed);
}

// A command the user declined shows as an error with the denial's text, not as a success.
void TestCodexAppServerBackend::declinedCommandShowsTheDenial_data()
{
    // A reason of blanks only counts as no reason, so the user never sees an empty denial.
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("shown");
    QTest::newRow("with a reason") << Decision::deny(QStringLiteral("not now")) << QStringLiteral("not now");
    QTest::newRow("without") << Decision::deny() << QStringLiteral("Denied by user");
    QTest::newRow("blank reason") << Decision::deny(QStringLiteral(" ")) << QStringLiteral("Denied by user");
}

// The item, the request and the completed item share the id c1, which is what ties the denial to
// the tool result. The server's completed item has no output and no exit code, so the text shown
// can only come from the decision.
void TestCodexAppServerBackend::declinedCommandShowsTheDenial()
{
    QFETCH(Decision, decision);
    QFETCH(QString, shown);
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{
                notification(QStringLiteral("item/started"),
                             QStringLiteral(R"({"item":{"type":"commandExecution","id":"c1","command":"make"}})")),
                QStringLiteral(
                    R"(out {"id":0,"method":"item/commandExecution/requestApproval","params":{"itemId":"c1","command":"make"}})"),
                QStringLiteral("await-reply 0"),
                notification(
                    QStringLiteral("item/completed"),
                    QStringLiteral(
                        R"({"item":{"type":"commandExecution","id":"c1","command":"make","status":"declined","aggregatedOutput":null,"exitCode":null}})")),
                turnCompleted(), QStringLiteral("read-rest")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    const auto asked = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(asked);
    respond(*f.backend, asked->last().kind().as<ApprovalRequest>()->id, decision);
    const auto rest = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(rest);
    QVERIFY(!rest->error);
    const QList<AgentEvent> results = rest->ofCase(Case::toolResult);
    QCOMPARE(results.size(), 1);
    // The last value marks the result as an error.
    QCOMPARE(*results.first().kind().as<ToolResult>(), (ToolResult{QStringLiteral("c1"), JSONValue(shown), true}));
}

// The recordings were made with the thread parameters the backend sends, and with them the
// tool wrote none of the worktrees into its own configuration file.
void TestCodexAppServerBackend::threadParametersAreTheRecordedOnes()
{
    // A sorted map, so the order of its keys below does not depend on the order of the recordings.
    // If a method occurs more than once, the last occurrence is the one checked.
    QMap<QString, JSONValue> sent;
    for (const QString &fixture : {QStringLiteral("codex/app-server-declined.log"),
                                   QStringLiteral("codex/app-server-resumed.log")}) {
        for (const QByteArray &line : test::readFixture(fixture).split('\n')) {
            // Only lines marked as sent to the server count; the marker and the tab are the two
            // characters removed before parsing.
            if (!line.startsWith(">\t"))
                continue;
            const JSONValue message = JSONValue::parse(line.mid(2));
            // Replies have no method. They give an empty string here and are passed over by the
            // prefix test.
            const QString method = message["method"].value_or(JSONValue()).stringValue().value_or(QString());
            if (method.startsWith(QStringLiteral("thread/")))
                sent.insert(method, message["params"].value_or(JSONValue()));
        }
    }
    // Must come before the lookups below: it leaves the test if a recording lacks one of the
    // methods, where reading cwd would otherwise use an empty optional.
    QCOMPARE(sent.keys(), (QStringList{QStringLiteral("thread/resume"), QStringLiteral("thread/start")}));
    // Taken from thread/start for both methods, since the resume request carries no cwd of its
    // own. Both recordings must therefore have been made in the same directory.
    const QString cwd = sent.value(QStringLiteral("thread/start"))["cwd"]->stringValue().value();
    for (const JSONValue &params : sent)
        QCOMPARE(params["config"], std::optional(CodexAppServerBackend::threadConfig(cwd)));
    // Without this flag the server would send the earlier turns back with its answer.
    QCOMPARE(sent.value(QStringLiteral("thread/resume"))["excludeTurns"], std::optional(JSONValue(true)));
    // The comparison is exact, including the final line break.
    QCOMPARE(test::readFixture(QStringLiteral("codex/app-server-trust-entries.txt")), QByteArray("0\n"));
    // A parameter the server reports as deprecated would show up in the recordings as such a
    // notice.
    for (const QString &fixture : {QStringLiteral("codex/app-server-declined.log"),
                                   QStringLiteral("codex/app-server-resumed.log")})
        QVERIFY(!test::readFixture(fixture).contains("deprecationNotice"));
}

// The same command is requested twice in one turn. The first request is answered by the user for
// the session, and the second must be answered by the backend alone.
void TestCodexAppServerBackend::allowAlwaysIsRemembered()
{
    Fixture f;
    // Only the id is left open, so both requests name the same command and match the same rule.
    const QString request =
        QStringLiteral(R"(out {"id":%1,"method":"item/commandExecution/requestApproval","params":{"command":"make"}})");
    const test::FakeClaudeScenario scenario(
        f.env.root(), handshake()
                          + QStringList{request.arg(0), QStringLiteral("await-reply 0"), request.arg(1),
                                        QStringLiteral("await-reply 1"), turnCompleted(), QStringLiteral("read-rest")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    const auto askedEvents = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(askedEvents);
    QVERIFY(!askedEvents->isEmpty() && askedEvents->last().kind().is(Case::approvalRequested));
    // Copied out of the event, because the same request is answered twice below.
    const ApprovalRequest asked = *askedEvents->last().kind().as<ApprovalRequest>();
    respond(*f.backend, asked.id, Decision::allowAlways(AlwaysScope::session));
    // A second answer to the same request changes nothing and is no error.
    respond(*f.backend, asked.id, Decision::deny());
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    // The second request never reached the user, yet the script went past await-reply 1, so it was
    // answered.
    QCOMPARE(rest.ofCase(Case::approvalRequested).size(), 0);
    // The remembered rule answers as a plain allow.
    QCOMPARE(written(scenario).mid(4),
             (QStringList{QStringLiteral(R"({"id":0,"result":{"decision":"acceptForSession"}})"),
                          QStringLiteral(R"({"id":1,"result":{"decision":"accept"}})")}));
}

// The backend offers only the session scope, but a caller can still pass the others, so each is
// tried.
void TestCodexAppServerBackend::allowAlwaysKeepsToItsCommand_data()
{
    QTest::addColumn<AlwaysScope>("scope");
    QTest::newRow("tool name") << AlwaysScope::toolName;
    QTest::newRow("tool name with pattern") << AlwaysScope::toolNameWithPattern;
    QTest::newRow("session") << AlwaysScope::session;
}

// Whatever scope the answer names, the server keeps it for the same command only, and so does
// the backend: another command still asks, the same one again does not.
void TestCodexAppServerBackend::allowAlwaysKeepsToItsCommand()
{
    QFETCH(AlwaysScope, scope);
    Fixture f;
    // The chained calls fill the id first and the command second, as arg() always replaces the
    // lowest marker left.
    const QString request = QStringLiteral(
        R"(out {"id":%1,"method":"item/commandExecution/requestApproval","params":{"command":"%2"}})");
    const test::FakeClaudeScenario scenario(
        f.env.root(), handshake()
                          + QStringList{request.arg(0).arg(QStringLiteral("npm test")), QStringLiteral("await-reply 0"),
                                        request.arg(1).arg(QStringLiteral("rm -rf ~/src")), QStringLiteral("await-reply 1"),
                                        request.arg(2).arg(QStringLiteral("npm test")), QStringLiteral("await-reply 2"),
                                        turnCompleted(), QStringLiteral("read-rest")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    const auto first = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(first && !first->isEmpty());
    // The scope under test is passed as it is; the backend narrows it.
    respond(*f.backend, first->last().kind().as<ApprovalRequest>()->id, Decision::allowAlways(scope));
    // Returns the events since the first request, so it holds both the record of the first
    // decision and the second request.
    const auto second = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(second && !second->isEmpty());
    const AgentEvent &asked = second->last();
    QVERIFY(asked.kind().is(Case::approvalRequested));
    // Shows that the rule for npm test did not cover the other command, although both come from
    // the same tool.
    QCOMPARE(asked.kind().as<ApprovalRequest>()->input["command"]->stringValue(), QStringLiteral("rm -rf ~/src"));
    // What the first answer is recorded as: the scope the backend keeps.
    bool recorded = false;
    for (const AgentEvent &event : *second) {
        if (const auto *resolved = event.kind().as<ApprovalResolved>()) {
            QCOMPARE(resolved->decision, Decision::allowAlways(AlwaysScope::session));
            recorded = true;
        }
    }
    // Without this the loop would pass even if no decision had been recorded at all.
    QVERIFY(recorded);
    // The denial applies to this request only; the rule for npm test survives it and answers the
    // third request.
    respond(*f.backend, asked.kind().as<ApprovalRequest>()->id, Decision::deny());
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    QCOMPARE(restRun->ofCase(Case::approvalRequested).size(), 0);
    // One line for each request: the user's lasting approval, the user's denial, then the
    // backend's plain accept from the remembered rule.
    QCOMPARE(written(scenario).mid(4),
             (QStringList{QStringLiteral(R"({"id":0,"result":{"decision":"acceptForSession"}})"),
                          QStringLiteral(R"({"id":1,"result":{"decision":"decline"}})"),
                          QStringLiteral(R"({"id":2,"result":{"decision":"accept"}})")}));
}

// The column asked tells whether the user is consulted. Where it is false the arbitration has
// settled the matter and the server is told to decline.
void TestCodexAppServerBackend::fileChangeArbitration_data()
{
    QTest::addColumn<ConflictResolution>("resolution");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("seenItem");
    QTest::addColumn<bool>("asked");
    QTest::newRow("deferred") << ConflictResolution::deferred << QString() << true << false;
    QTest::newRow("cancelled") << ConflictResolution::cancelled << QString() << true << false;
    // Although the resolution is to proceed, the change is declined without asking when a notice
    // comes with it.
    QTest::newRow("proceed with notice") << ConflictResolution::proceed << QStringLiteral("refreshed") << true << false;
    QTest::newRow("no conflict") << ConflictResolution::noConflict << QString() << true << true;
    // Arbitration needs the paths, and the request names only an item id. With no earlier item to
    // take them from, the arbiter is not called and the user decides, whatever the arbiter would
    // have said.
    QTest::newRow("item never seen") << ConflictResolution::deferred << QString() << false << true;
}

// Checks three things for each resolution: whether the user was asked, what the server was told,
// and what the arbiter was given.
void TestCodexAppServerBackend::fileChangeArbitration()
{
    QFETCH(ConflictResolution, resolution);
    QFETCH(QString, notice);
    QFETCH(bool, seenItem);
    QFETCH(bool, asked);
    // The second argument installs the coordinator with the fake arbiter.
    Fixture f(std::chrono::seconds(20), true);
    // An empty string in the table stands for no notice, which is a different thing from an empty
    // notice.
    f.arbiter->outcome =
        ArbitrationOutcome{resolution, notice.isEmpty() ? std::nullopt : std::optional<QString>(notice)};
    QStringList steps = handshake();
    if (seenItem) {
        // Paths known from an update, before the request.
        steps << notification(
            QStringLiteral("item/updated"),
            QStringLiteral(
                R"({"item":{"type":"fileChange","id":"f1","changes":[{"path":"/w/a.txt"},{"path":"/w/b.txt"}]}})"));
    }
    // The request carries just the item id f1. The paths have to be looked up among the items seen
    // before.
    steps << QStringLiteral(R"(out {"id":0,"method":"item/fileChange/requestApproval","params":{"itemId":"f1"}})")
          << QStringLiteral("await-reply 0") << turnCompleted() << QStringLiteral("read-rest");
    const test::FakeClaudeScenario scenario(f.env.root(), steps);
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    if (asked) {
        const auto requestEvents = test::until(stream, Case::approvalRequested, kLimitMs);
        QVERIFY(requestEvents);
        QVERIFY(!requestEvents->isEmpty() && requestEvents->last().kind().is(Case::approvalRequested));
        const ApprovalRequest request = *requestEvents->last().kind().as<ApprovalRequest>();
        // The item id is passed on as the tool call's id, so the request can be matched with the
        // call it is about.
        QCOMPARE(request.toolCallID, std::optional<QString>(QStringLiteral("f1")));
        respond(*f.backend, request.id, Decision::allow());
    }
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QVERIFY(!rest.error);
    QCOMPARE(rest.ofCase(Case::approvalRequested).size(), 0);
    QCOMPARE(written(scenario).last(), asked ? QStringLiteral(R"({"id":0,"result":{"decision":"accept"}})")
                                             : QStringLiteral(R"({"id":0,"result":{"decision":"decline"}})"));
    // A single call with both paths of the item, in their order, and the item id. The empty list
    // in the other case shows that the arbiter was not consulted at all.
    QCOMPARE(f.arbiter->log,
             seenItem ? QStringList{QStringLiteral("arbitrate CHAT-1 [] /w/a.txt,/w/b.txt call=f1")} : QStringList{});
}

// Permissions are answered with what is granted, not with a word. An approval returns the
// requested permissions and says how long they last; a denial grants an empty set. The id is a
// string here and must come back as one.
void TestCodexAppServerBackend::permissionsReplies_data()
{
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("reply");
    QTest::newRow("allow") << Decision::allow()
                           << R"({"id":"p-1","result":{"permissions":{"network":true},"scope":"turn"}})";
    QTest::newRow("allow always") << Decision::allowAlways(AlwaysScope::session)
                                  << R"({"id":"p-1","result":{"permissions":{"network":true},"scope":"session"}})";
    QTest::newRow("deny") << Decision::deny() << R"({"id":"p-1","result":{"permissions":{},"scope":"turn"}})";
}

// The script ends without a reply step or an end of the turn, so the test itself has to wait for
// the reply and then shut the backend down.
void TestCodexAppServerBackend::permissionsReplies()
{
    QFETCH(Decision, decision);
    QFETCH(QString, reply);
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{
                QStringLiteral(
                    R"(out {"id":"p-1","method":"item/permissions/requestApproval","params":{"itemId":"i","permissions":{"network":true}}})"),
                QStringLiteral("read-rest")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    const auto requestEvents = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(requestEvents);
    QVERIFY(!requestEvents->isEmpty() && requestEvents->last().kind().is(Case::approvalRequested));
    const ApprovalRequest request = *requestEvents->last().kind().as<ApprovalRequest>();
    QCOMPARE(request.toolName, QStringLiteral("permissions"));
    QCOMPARE(request.title, QStringLiteral("Grant permissions"));
    QCOMPARE(request.risk, Risk::unknown);
    // The request shows only the permissions object, without the item id around it.
    QCOMPARE(request.input, JSONValue::parse(R"({"network":true})"));
    respond(*f.backend, request.id, decision);
    // Four lines from the handshake and the reply make five. Shutting down before the fifth is
    // there could replace the user's decision with the one given at shutdown.
    QVERIFY(QTest::qWaitFor([&] { return written(scenario).size() == 5; }, kLimitMs));
    QCOMPARE(written(scenario).last(), reply);
    // Nothing else would end this run, since the server never reports the turn as completed.
    auto down = test::awaitWithin(f.backend->shutdown(), kLimitMs);
    QVERIFY(down.finished);
    {
        const auto ended = test::collectRun(std::move(stream), kLimitMs);
        QVERIFY(ended);
        QVERIFY(!ended->error);
    }
}

// A request the backend cannot handle is refused with an error under the same id. Ignoring it
// would leave the server waiting for reply 7 and the turn would not end.
void TestCodexAppServerBackend::unsupportedRequest()
{
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{QStringLiteral(R"(out {"id":7,"method":"item/tool/requestUserInput","params":{}})"),
                          QStringLiteral("await-reply 7"), turnCompleted(), QStringLiteral("read-rest")});
    f.use(scenario);
    const auto resultRun = test::collectRun(f.backend->start(f.run()), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(!result.error);
    QCOMPARE(written(scenario).last(),
             QStringLiteral(
                 R"({"error":{"code":-32601,"message":"Unsupported request item/tool/requestUserInput"},"id":7})"));
    // The refusal does not harm the run, which goes on to its normal end.
    const auto resultOutcome = result.outcome();
    QVERIFY(resultOutcome);
    QCOMPARE(*resultOutcome, RunFinished::Outcome::completed);
}

void TestCodexAppServerBackend::deathMidTurn_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("tail");
    QStringList last10;
    for (int i = 51; i <= 60; ++i)
        last10.append(QStringLiteral("stderr line %1").arg(i));
    // Of the 60 lines only the last ten are quoted, 51 to 60, joined by line breaks.
    QTest::newRow("60 stderr lines, exit 1")
        << QStringList{QStringLiteral("err-lines 60"), QStringLiteral("exit 1")} << last10.join(QLatin1Char('\n'));
    // A process ended by a signal is reported in the same way as one that exits, with whatever it
    // wrote to its error output.
    QTest::newRow("killed") << QStringList{QStringLiteral("err out of memory"), QStringLiteral("kill 9")}
                            << QStringLiteral("out of memory");
}

// The server's death reaches the caller as an error event followed by the end of the run, not as
// an exception from the stream.
void TestCodexAppServerBackend::deathMidTurn()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, tail);
    Fixture f;
    const test::FakeClaudeScenario scenario(f.env.root(), handshake() + steps);
    f.use(scenario);
    const auto resultRun = test::collectRun(f.backend->start(f.run()), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(!result.error);
    QCOMPARE(result.cases().mid(result.cases().size() - 2), (QList<Case>{Case::error, Case::runFinished}));
    QCOMPARE(errorTexts(result.events), QStringList{QStringLiteral("codex app-server exited mid-turn: ") + tail});
    const auto resultOutcome = result.outcome();
    QVERIFY(resultOutcome);
    QCOMPARE(*resultOutcome, RunFinished::Outcome::errored);
}

// A launcher that finds no codex ends before it answers: its exit says so plainly, instead of a
// closed connection.
void TestCodexAppServerBackend::aMissingToolIsSaidPlainly()
{
    Fixture f;
    // Nothing is read or answered: the process ends while the backend is still waiting on
    // initialize.
    const test::FakeClaudeScenario scenario(
        f.env.root(), {QStringLiteral("err /usr/bin/env: 'codex': No such file or directory"), QStringLiteral("exit 127")});
    f.use(scenario);
    const auto resultRun = test::collectRun(f.backend->start(f.run()), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY2(!result.error, qPrintable(result.errorText()));
    // No session was ever opened, so the error is the first event.
    QCOMPARE(result.cases(), (QList<Case>{Case::error, Case::runFinished}));
    const QStringList errors = errorTexts(result.events);
    // Only the first line is fixed; details may follow on further lines. value(0) gives an empty
    // string if there is no error, so the comparison fails instead of reading past the end.
    QCOMPARE(errors.value(0).section(u'\n', 0, 0),
             QStringLiteral("Codex (`codex`) is not installed or not on PATH: install it with npm, or set its path in "
                            "Settings \u2192 Agents."));
}

// Each row lets the handshake run one request further before the server goes silent, so each of
// the three requests meets the timeout once.
void TestCodexAppServerBackend::requestNeverAnswered_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("method");
    QTest::newRow("initialize") << QStringList{QStringLiteral("expect initialize"), QStringLiteral("hang")}
                                << "initialize";
    // Four steps end with the thread request received but not answered; the six in the next row
    // end the same way at turn/start.
    QTest::newRow("thread start") << handshake().mid(0, 4) + QStringList{QStringLiteral("hang")} << "thread/start";
    QTest::newRow("turn start") << handshake().mid(0, 6) + QStringList{QStringLiteral("hang")} << "turn/start";
}

void TestCodexAppServerBackend::requestNeverAnswered()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, method);
    // Short enough that the three rows do not each take the default 20 s.
    Fixture f(std::chrono::milliseconds(400));
    const test::FakeClaudeScenario scenario(f.env.root(), steps);
    f.use(scenario);
    const auto resultRun = test::collectRun(f.backend->start(f.run()), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(!result.error);
    // Names the method that went unanswered and the configured limit, so the message follows the
    // configuration.
    QCOMPARE(errorTexts(result.events),
             QStringList{QStringLiteral("codex app-server did not answer \"%1\" within 400 ms").arg(method)});
    const auto resultOutcome = result.outcome();
    QVERIFY(resultOutcome);
    // Unlike an error answer from the server, which errorAnswerFailsTheRun covers, silence still
    // gives a regular end to the stream.
    QCOMPARE(*resultOutcome, RunFinished::Outcome::errored);
    QCOMPARE(result.cases().last(), Case::runFinished);
}

// The server's open requests are settled before the interrupt is sent, because it may be waiting
// on them.
void TestCodexAppServerBackend::interruptAnswersOpenRequestsFirst()
{
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{
                QStringLiteral(
                    R"(out {"id":0,"method":"item/commandExecution/requestApproval","params":{"command":"sleep 100"}})"),
                QStringLiteral(R"(out {"id":1,"method":"execCommandApproval","params":{"command":"sleep 200"}})"),
                QStringLiteral("expect turn/interrupt"), QStringLiteral("reply {}"),
                turnCompleted(QStringLiteral("completed")), QStringLiteral("read-rest")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    // Called twice so that both requests are open before the interrupt; with one call the second
    // might arrive too late to be part of the check.
    QVERIFY(test::until(stream, Case::approvalRequested, kLimitMs));
    QVERIFY(test::until(stream, Case::approvalRequested, kLimitMs));
    auto interrupted = test::awaitWithin(f.backend->interrupt(), kLimitMs);
    QVERIFY(interrupted.finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QVERIFY(!rest.error);
    // The answer differs by method here too: cancel for the item/... request, abort for
    // execCommandApproval. The interrupt takes the next request id, 4, and needs both the thread
    // id and the turn id from the handshake.
    QCOMPARE(written(scenario).mid(4),
             (QStringList{
                 QStringLiteral(R"({"id":0,"result":{"decision":"cancel"}})"),
                 QStringLiteral(R"({"id":1,"result":{"decision":"abort"}})"),
                 QStringLiteral(R"({"id":4,"method":"turn/interrupt","params":{"threadId":"T1","turnId":"U1"}})"),
             }));
    // Requests settled by the interrupt are reported as resolved, so a caller does not keep
    // showing them as open.
    QCOMPARE(rest.ofCase(Case::approvalResolved).size(), 2);
    // Whatever the status of the last turn, an interrupted run ends interrupted.
    const auto restOutcome = rest.outcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::interrupted);
}

// The turn id comes with the answer to turn/start. Until then turn/interrupt cannot name a turn,
// so the process is stopped by a signal.
void TestCodexAppServerBackend::interruptBeforeTheTurnStarted()
{
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake().mid(0, 5)
            + QStringList{QStringLiteral("on-int 130"), QStringLiteral("expect turn/start"), QStringLiteral("hang")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    QVERIFY(test::until(stream, Case::sessionStarted, kLimitMs));
    // The fourth line is turn/start: the backend has now asked for the turn but has no id for it.
    QVERIFY(QTest::qWaitFor([&] { return written(scenario).size() == 4; }, kLimitMs));
    // The process must have its handler for the signal in place before the interrupt, or the
    // signal would end it without leaving a record.
    QVERIFY(QTest::qWaitFor([&] { return !scenario.values(QStringLiteral("on-int")).isEmpty(); }, kLimitMs));
    auto interrupted = test::awaitWithin(f.backend->interrupt(), kLimitMs);
    QVERIFY(interrupted.finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QVERIFY(!rest.error);
    // The exit caused by the signal is not reported as an error, unlike a death during a turn that
    // nobody interrupted.
    QCOMPARE(rest.cases(), QList<Case>{Case::runFinished});
    const auto restOutcome = rest.outcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::interrupted);
    // Signalled, not asked: there was no turn to interrupt yet.
    const QList<QStringList> record = scenario.record();
    QVERIFY(std::any_of(record.begin(), record.end(),
                        [](const QStringList &row) { return row.value(0) == QLatin1String("sigint"); }));
    // Searches all lines, as the request must not appear anywhere, not just at the end.
    QVERIFY(!written(scenario).join(QLatin1Char('\n')).contains(QStringLiteral("turn/interrupt")));
}

// The server neither answers the interrupt nor ends: the kill 8 s later ends the run.
void TestCodexAppServerBackend::interruptOfAHungServerKillsIt()
{
    Fixture f;
    // ignore-term keeps the process alive through a polite request to end, so only the kill is
    // left to stop it.
    const test::FakeClaudeScenario scenario(f.env.root(), handshake()
                                                              + QStringList{notification(QStringLiteral("item/agentMessage/delta"),
                                                                                         QStringLiteral(R"({"delta":"Working"})")),
                                                                            QStringLiteral("ignore-term"),
                                                                            QStringLiteral("expect turn/interrupt"),
                                                                            QStringLiteral("hang")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    QVERIFY(test::until(stream, Case::assistantText, kLimitMs)); // the turn is under way: its id is known
    // Started right before the interrupt, so it measures the wait for the kill without the time
    // the handshake took.
    QElapsedTimer clock;
    clock.start();
    auto interrupted = test::awaitWithin(f.backend->interrupt(), kLimitMs);
    QVERIFY(interrupted.finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QVERIFY(!rest.error);
    const auto restOutcome = rest.outcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::interrupted);
    // The same kill without an interrupt would give an error that the server exited mid-turn. Here
    // the end was asked for, so none is reported.
    QVERIFY(errorTexts(rest.events).isEmpty());
    // Half a second below the 8 s, to allow for timer tolerance. A run that ended much sooner
    // would mean the server was not given its time to answer.
    QVERIFY(clock.elapsed() >= 7'500);
    QVERIFY(written(scenario).last().contains(QStringLiteral("turn/interrupt")));
}

// When the server refuses the thread there is no session, so the stream fails with an error
// instead of delivering events, not even runFinished. A timeout at the same point ends with
// events.
void TestCodexAppServerBackend::errorAnswerFailsTheRun()
{
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake().mid(0, 4)
            + QStringList{QStringLiteral("reply-error -32000 no such thread"), QStringLiteral("read-rest")});
    f.use(scenario);
    const auto resultRun = test::collectRun(f.backend->start(f.run()), kLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(result.error);
    QVERIFY(result.events.isEmpty());
    // The server's own message is passed on, so the user can see why the thread was refused.
    QVERIFY(result.errorText().contains(QStringLiteral("no such thread")));
}

// Shuts down while the user still has a request open. The request must be settled and the run must
// end, or a reader of the stream would wait forever.
void TestCodexAppServerBackend::shutdownMidTurn()
{
    Fixture f;
    const test::FakeClaudeScenario scenario(
        f.env.root(),
        handshake()
            + QStringList{
                QStringLiteral(
                    R"(out {"id":0,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})"),
                QStringLiteral("read-rest")});
    f.use(scenario);
    AgentEventStream stream = f.backend->start(f.run());
    QVERIFY(test::until(stream, Case::approvalRequested, kLimitMs));
    auto down = test::awaitWithin(f.backend->shutdown(), kLimitMs);
    QVERIFY(down.finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QVERIFY(!rest.error);
    QVERIFY(errorTexts(rest.events).isEmpty());
    const auto restOutcome = rest.outcome();
    QVERIFY(restOutcome);
    // A shutdown is an orderly end: it counts as completed, neither errored nor interrupted.
    QCOMPARE(*restOutcome, RunFinished::Outcome::completed);
    const auto resolved = rest.ofCase(Case::approvalResolved);
    QCOMPARE(resolved.size(), 1);
    // The open request is denied on the user's behalf with a fixed reason, and the record names
    // the system as the one who decided.
    QCOMPARE(resolved.first().kind().as<ApprovalResolved>()->decision,
             Decision::deny(QStringLiteral("Session terminated")));
    QCOMPARE(resolved.first().kind().as<ApprovalResolved>()->decidedBy, QStringLiteral("system"));
}

// Covers what callers may rely on without any run: the identity, the scopes on offer and the
// errors for calls that cannot be served. No script is set, as no process is started.
void TestCodexAppServerBackend::contractErrors()
{
    Fixture f;
    QCOMPARE(f.backend->id(), BackendID::codex);
    // Only the session scope is offered, matching what allowAlwaysKeepsToItsCommand shows the
    // backend keeps.
    QCOMPARE(f.backend->capabilities().allowAlwaysScopes, QSet<AlwaysScope>{AlwaysScope::session});
    auto sent = test::awaitWithin(f.backend->send(AgentInput::fromText(QStringLiteral("x"))), kLimitMs);
    // Has to hold before the rethrow below, since rethrowing an empty exception pointer is
    // undefined.
    QVERIFY(sent.error);
    try {
        std::rethrow_exception(sent.error);
    } catch (const BackendError &error) {
        QCOMPARE(error, BackendError::unsupported(
                            QStringLiteral("Codex follow-ups resume a new turn; send() is unused in v0")));
    }
    // An id that was never issued is an error. That differs from a second answer to a request
    // already settled, which allowAlwaysIsRemembered shows is accepted without effect.
    const ApprovalID unknown(QStringLiteral("A-1"));
    auto answered = test::awaitWithin(f.backend->respond(unknown, Decision::allow()), kLimitMs);
    QVERIFY(answered.error);
    try {
        std::rethrow_exception(answered.error);
    } catch (const BackendError &error) {
        QCOMPARE(error, BackendError::protocolViolation(QStringLiteral("No outstanding approval A-1")));
    }
}

// Provides a main with a QCoreApplication, enough for the event loop that processes and timers
// need, without a display. The moc file is included after it because the class with Q_OBJECT is
// defined in this source file.
QTEST_GUILESS_MAIN(TestCodexAppServerBackend)
#include "tst_codexappserverbackend.moc"
