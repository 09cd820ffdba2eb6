// Runs of the Claude Code backend on this machine against fake_claude, a scripted stand-in for
// the tool that calls the real approval server over loopback.
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;

namespace {

constexpr int kLimitMs = 20000;

const QString kInit = QStringLiteral(
    R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":["Bash"],"model":"opus"})");
const QString kText = QStringLiteral(
    R"(out {"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Hi"}]}})");
const QString kResult = QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})");
const QString kResultError = QStringLiteral(R"(out {"type":"result","subtype":"error_during_execution","is_error":true})");

struct Fixture
{
    explicit Fixture(std::function<void(ClaudeCodeBackend::Configuration &)> configure = {})
    {
        QDir().mkpath(worktree());
        ClaudeCodeBackend::Configuration config;
        config.executable = test::helperPath(QStringLiteral("fake_claude"));
        if (configure)
            configure(config);
        ClaudeCodeBackend::Services services;
        services.approvalServer = server;
        services.gitHubCredentials = credentials;
        services.settings = &settings;
        backend = ClaudeCodeBackend::create(config, services);
    }

    [[nodiscard]] QString worktree() const { return env.path(QStringLiteral("worktree")); }

    [[nodiscard]] RunSpec run(const test::FakeClaudeScenario &scenario, const QString &prompt = QStringLiteral("Hello")) const
    {
        RunSpec spec;
        spec.sessionID = SessionID(QStringLiteral("CHAT-1"));
        spec.worktree = worktree();
        spec.prompt = AgentInput::fromText(prompt);
        spec.extraEnv = scenario.environment();
        return spec;
    }

    // The tool reads its prompt before anything else (a write to a tool that is already gone
    // fails the run).
    [[nodiscard]] test::FakeClaudeScenario scenario(const QStringList &steps) const
    {
        return test::FakeClaudeScenario(env.root(), QStringList{QStringLiteral("read")} + steps);
    }

    // Is the token still known to the server?
    [[nodiscard]] bool registered(const QString &token) const
    {
        HTTPRequest request;
        request.method = QStringLiteral("POST");
        request.path = QStringLiteral("/mcp");
        request.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
        request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        const auto outcome = test::awaitWithin(server->handle(request), kLimitMs);
        return outcome.value && outcome.value->status == 200;
    }

    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<MCPApprovalServer> server = std::make_shared<MCPApprovalServer>();
    std::shared_ptr<test::FakeGitHubCredentials> credentials = std::make_shared<test::FakeGitHubCredentials>();
    std::shared_ptr<ClaudeCodeBackend> backend;
};

const RunFinished &finishOf(const AgentEvent &event)
{
    return *event.kind().as<RunFinished>();
}

QString errorMessage(const test::CollectedRun &run)
{
    const auto errors = run.ofCase(Case::error);
    return errors.isEmpty() ? QString() : errors.first().kind().as<AgentError>()->message;
}

QString argumentAfter(const QStringList &argv, const QString &flag)
{
    const qsizetype at = argv.indexOf(flag);
    return at < 0 ? QString() : argv.value(at + 1);
}

} // namespace

class TestClaudeProcess final : public QObject
{
    Q_OBJECT

private slots:
    void runStreamsEventsAndReleasesItsEndpoint();
    void hostCredentialsReachTheToolAndAreCleanedUp();
    void approvalRoundTrip_data();
    void approvalRoundTrip();
    void allowAlwaysAnswersLaterCalls();
    void twoConcurrentApprovals();
    void interruptWhileAnApprovalIsParked();
    void answersAfterTheRunEnded();
    void endsWithoutAResultLine_data();
    void endsWithoutAResultLine();
    void aMissingToolIsSaidPlainly_data();
    void aMissingToolIsSaidPlainly();
    void backgroundWaitNoteOncePerRun();
    void aDescendantHoldingTheOutputDoesNotHoldTheRun();
    void resumeWithoutPromptForks();
    void sequenceContinuesAcrossRuns();
    void sendWritesFurtherInput();
    void shutdownStopsTheProcess();
    void shutdownWithoutAProcessDeniesParkedCalls();
    void launchFailureFailsTheStream();
    void captureFileKeepsRawLines();
};

void TestClaudeProcess::runStreamsEventsAndReleasesItsEndpoint()
{
    Fixture f;
    const auto scenario = f.scenario({kInit, kText, kResult, QStringLiteral("read")});
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(scenario)));
    QVERIFY(run);
    QVERIFY2(!run->error, qPrintable(run->errorText()));

    QCOMPARE(run->cases(), (QList<Case>{Case::sessionStarted, Case::assistantText, Case::turnCompleted, Case::runFinished}));
    quint64 seq = 0;
    for (const AgentEvent &event : run->events) {
        QCOMPARE(event.seq(), ++seq);
        QCOMPARE(event.sessionID(), SessionID(QStringLiteral("CHAT-1")));
        QCOMPARE(event.backend(), BackendID::claudeCode);
    }
    QCOMPARE(run->events.first().nativeType(), QStringLiteral("system/init"));
    QCOMPARE(finishOf(run->events.last()).outcome, RunFinished::Outcome::completed);
    QCOMPARE(f.backend->backendSessionID(), QStringLiteral("sess-1"));

    // The prompt is the first input line, and standard input is closed after it.
    QCOMPARE(scenario.values(QStringLiteral("stdin")),
             QStringList{QString::fromUtf8(claudeUserMessageLine(AgentInput::fromText(QStringLiteral("Hello"))))});
    QCOMPARE(scenario.record().last(), QStringList{QStringLiteral("stdin-eof")});
    QCOMPARE(scenario.values(QStringLiteral("cwd")), QStringList{f.worktree()});
    QCOMPARE(scenario.env(QStringLiteral("MCP_TIMEOUT")), QStringLiteral("60000"));
    QCOMPARE(scenario.env(QStringLiteral("MCP_TOOL_TIMEOUT")), QStringLiteral("2147483647"));
    QCOMPARE(scenario.env(QStringLiteral("CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS")), QStringLiteral("0"));

    // The MCP configuration with its bearer token is a private file, never on the command line.
    const QStringList argv = scenario.values(QStringLiteral("argv"));
    QCOMPARE(argv.mid(0, 6), (QStringList{QStringLiteral("-p"), QStringLiteral("--output-format"), QStringLiteral("stream-json"),
                                          QStringLiteral("--input-format"), QStringLiteral("stream-json"), QStringLiteral("--verbose")}));
    const QString configPath = argumentAfter(argv, QStringLiteral("--mcp-config"));
    QVERIFY(configPath.startsWith(f.env.path(QStringLiteral("runtime/kelvane/claude-run-"))));
    QCOMPARE(QFileInfo(configPath).fileName(), QStringLiteral("mcp-config.json"));
    QCOMPARE(scenario.values(QStringLiteral("config-mode")), QStringList{QStringLiteral("600")});
    const auto endpoint = test::parseMCPConfig(scenario.values(QStringLiteral("config")).value(0).toUtf8());
    QVERIFY(endpoint);
    QCOMPARE(endpoint->url, QStringLiteral("http://127.0.0.1:%1/mcp").arg(f.server->port()));
    QCOMPARE(endpoint->token, endpoint->token.toUpper());
    QCOMPARE(endpoint->token.size(), 36);
    for (const QString &arg : argv)
        QVERIFY2(!arg.contains(endpoint->token), qPrintable(arg));

    // The run's end took the file, its folder and the token's handlers away.
    QVERIFY(!QFileInfo::exists(QFileInfo(configPath).path()));
    QVERIFY(!f.registered(endpoint->token));
    QVERIFY(f.server->port() != 0); // the server itself keeps listening
}

void TestClaudeProcess::hostCredentialsReachTheToolAndAreCleanedUp()
{
    Fixture f;
    f.credentials->environment = {{QStringLiteral("GH_TOKEN"), QStringLiteral("ghp_host")},
                                  {QStringLiteral("GH_CONFIG_DIR"), QStringLiteral("/tmp/kelvane-githost-x/gh")}};
    const auto scenario = f.scenario({kResult});
    RunSpec spec = f.run(scenario);
    spec.extraEnv.insert(QStringLiteral("GH_TOKEN"), QStringLiteral("from-extra"));
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(spec));
    QVERIFY(run);
    QVERIFY(!run->error);
    QCOMPARE(scenario.env(QStringLiteral("GH_TOKEN")), QStringLiteral("ghp_host"));
    QCOMPARE(scenario.env(QStringLiteral("GH_CONFIG_DIR")), std::nullopt);
    QCOMPARE(f.credentials->provisions, 1);
    QCOMPARE(f.credentials->cleanUps, 1);
}

void TestClaudeProcess::approvalRoundTrip_data()
{
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("outcome");

    const int completed = int(RunFinished::Outcome::completed);
    QTest::newRow("allow") << Decision::allow() << R"({"behavior":"allow","updatedInput":{"command":"make"}})" << completed;
    QTest::newRow("allow edited") << Decision::allow(JSONValue::parse(R"({"command":"make -j2"})"))
                                  << R"({"behavior":"allow","updatedInput":{"command":"make -j2"}})" << completed;
    QTest::newRow("deny") << Decision::deny(QStringLiteral("Not today")) << R"({"behavior":"deny","message":"Not today"})" << completed;
    // The tool survives the interrupt here, so the reply is seen; its error result reads as interrupted.
    QTest::newRow("cancel run") << Decision::cancelRun() << R"({"behavior":"deny","message":"Run canceled by user"})"
                                << int(RunFinished::Outcome::interrupted);
}

void TestClaudeProcess::approvalRoundTrip()
{
    QFETCH(Decision, decision);
    QFETCH(QString, reply);
    QFETCH(int, outcome);

    Fixture f;
    const auto scenario = f.scenario({QStringLiteral("ignore-int"), kInit, QStringLiteral(R"(approve A Bash {"command":"make"})"),
                                      decision.is<Decision::CancelRun>() ? kResultError : kResult});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    const std::optional<QList<AgentEvent>> before = test::until(stream, Case::approvalRequested);
    QVERIFY(before);
    const AgentEvent &asked = before->last();
    QCOMPARE(asked.nativeType(), QStringLiteral("mcp/tools/call"));
    const ApprovalRequest request = *asked.kind().as<ApprovalRequest>();
    QCOMPARE(request.toolName, QStringLiteral("Bash"));
    QCOMPARE(request.input, JSONValue::parse(R"({"command":"make"})"));
    QCOMPARE(request.toolCallID, QStringLiteral("toolu_A"));
    QCOMPARE(request.sessionID, SessionID(QStringLiteral("CHAT-1")));
    QCOMPARE(request.risk, Risk::execute);
    QVERIFY(!request.title.isEmpty());
    QCOMPARE(f.backend->approvals()->outstandingRequests(), QList<ApprovalRequest>{request});

    QVERIFY(test::awaitWithin(f.backend->respond(request.id, decision), kLimitMs).finished);
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    QVERIFY(!rest->error);
    const QList<Case> ending = decision.is<Decision::CancelRun>()
                                   ? QList<Case>{Case::approvalResolved, Case::runFinished}
                                   : QList<Case>{Case::approvalResolved, Case::turnCompleted, Case::runFinished};
    QCOMPARE(rest->cases(), ending);
    const ApprovalResolved resolved = *rest->events.first().kind().as<ApprovalResolved>();
    QCOMPARE(resolved.id, request.id);
    QCOMPARE(resolved.decision, decision);
    QCOMPARE(resolved.decidedBy, QStringLiteral("mac-ui"));
    QCOMPARE(rest->events.first().nativeType(), std::nullopt);
    QCOMPARE(int(finishOf(rest->events.last()).outcome), outcome);
    QCOMPARE(scenario.reply(QStringLiteral("A")), reply);
    QCOMPARE(rest->ofCase(Case::error).size(), 0);
}

void TestClaudeProcess::allowAlwaysAnswersLaterCalls()
{
    Fixture f;
    const auto scenario = f.scenario({QStringLiteral(R"(approve A Bash {"command":"ls"})"),
                                      QStringLiteral(R"(approve B Bash {"command":"ls"})"),
                                      QStringLiteral(R"(approve C Bash {"command":"ls -la"})"), kResult});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    const auto reached = test::until(stream, Case::approvalRequested);
    QVERIFY(reached);
    const ApprovalRequest first = *reached->last().kind().as<ApprovalRequest>();
    QVERIFY(test::awaitWithin(f.backend->respond(first.id, Decision::allowAlways(AlwaysScope::session)), kLimitMs).finished);
    // B has exactly the approved input and is answered by the rule; C is asked.
    const std::optional<QList<AgentEvent>> next = test::until(stream, Case::approvalRequested);
    QVERIFY(next);
    QCOMPARE(next->size(), 2);
    const ApprovalRequest third = *next->last().kind().as<ApprovalRequest>();
    QCOMPARE(third.input, JSONValue::parse(R"({"command":"ls -la"})"));
    QCOMPARE(scenario.reply(QStringLiteral("B")), R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
    QVERIFY(test::awaitWithin(f.backend->respond(third.id, Decision::deny()), kLimitMs).finished);
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    QCOMPARE(rest->cases(), (QList<Case>{Case::approvalResolved, Case::turnCompleted, Case::runFinished}));
    QCOMPARE(scenario.reply(QStringLiteral("A")), R"({"behavior":"allow","updatedInput":{"command":"ls"}})");
    QCOMPARE(scenario.reply(QStringLiteral("C")), R"({"behavior":"deny","message":"Denied by user"})");
}

void TestClaudeProcess::twoConcurrentApprovals()
{
    Fixture f;
    const auto scenario = f.scenario({QStringLiteral(R"(approve& A Bash {"command":"make"})"),
                                      QStringLiteral(R"(approve& B Write {"file_path":"/w/x.txt","content":"x"})"),
                                      QStringLiteral("join"), kResult});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    QList<ApprovalRequest> asked;
    const auto reached = test::until(stream, Case::approvalRequested);
    QVERIFY(reached);
    asked.append(*reached->last().kind().as<ApprovalRequest>());
    const auto reached2 = test::until(stream, Case::approvalRequested);
    QVERIFY(reached2);
    asked.append(*reached2->last().kind().as<ApprovalRequest>());
    QCOMPARE(f.backend->approvals()->outstandingRequests().size(), 2);
    const auto byTool = [&](const char *tool) {
        return asked[0].toolName == QLatin1String(tool) ? asked[0] : asked[1];
    };
    // Answered in the other order than asked.
    QVERIFY(test::awaitWithin(f.backend->respond(byTool("Write").id, Decision::deny(QStringLiteral("no writes"))), kLimitMs).finished);
    QVERIFY(QTest::qWaitFor([&] { return scenario.reply(QStringLiteral("B")).has_value(); }, kLimitMs));
    QCOMPARE(scenario.reply(QStringLiteral("A")), std::nullopt);
    QVERIFY(test::awaitWithin(f.backend->respond(byTool("Bash").id, Decision::allow()), kLimitMs).finished);
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    QCOMPARE(rest->ofCase(Case::approvalResolved).size(), 2);
    QCOMPARE(finishOf(rest->events.last()).outcome, RunFinished::Outcome::completed);
    QCOMPARE(scenario.reply(QStringLiteral("A")), R"({"behavior":"allow","updatedInput":{"command":"make"}})");
    QCOMPARE(scenario.reply(QStringLiteral("B")), R"({"behavior":"deny","message":"no writes"})");
}

void TestClaudeProcess::interruptWhileAnApprovalIsParked()
{
    Fixture f;
    const auto scenario = f.scenario({kInit, QStringLiteral(R"(approve A Bash {"command":"make"})"), kResult});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    const auto reached = test::until(stream, Case::approvalRequested);
    QVERIFY(reached);
    const ApprovalRequest asked = *reached->last().kind().as<ApprovalRequest>();
    QVERIFY(test::awaitWithin(f.backend->interrupt(), kLimitMs).finished);

    // SIGINT ends the tool (status 130): an interrupted end, no error line.
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    QVERIFY(!rest->error);
    QCOMPARE(rest->cases(), QList<Case>{Case::runFinished});
    QCOMPARE(finishOf(rest->events.last()).outcome, RunFinished::Outcome::interrupted);
    QVERIFY(f.backend->approvals()->outstandingRequests().isEmpty());
    // The parked call was released at the end; the user's late answer changes nothing.
    QVERIFY(test::awaitWithin(f.backend->respond(asked.id, Decision::allow()), kLimitMs).finished);
    QCOMPARE(f.backend->approvals()->resolve(asked.id, Decision::allow(), QStringLiteral("mac-ui")),
             ApprovalCoordinator::ResolveOutcome::alreadyResolved);
}

void TestClaudeProcess::answersAfterTheRunEnded()
{
    Fixture f;
    // The tool gives up on its call (it exits while the approval waits).
    const auto scenario = f.scenario({QStringLiteral(R"(approve& A Bash {"command":"make"})"), QStringLiteral("sleep 300"),
                                      QStringLiteral("exit 0")});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    const auto reached = test::until(stream, Case::approvalRequested);
    QVERIFY(reached);
    const ApprovalRequest asked = *reached->last().kind().as<ApprovalRequest>();
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    // It left without its result line, so the run failed.
    QCOMPARE(rest->cases(), (QList<Case>{Case::error, Case::runFinished}));
    QCOMPARE(finishOf(rest->events.last()).outcome, RunFinished::Outcome::errored);

    auto late = test::awaitWithin(f.backend->respond(asked.id, Decision::allowAlways(AlwaysScope::toolName)), kLimitMs);
    QVERIFY(late.finished);
    QVERIFY(!late.error);
    // No rule came of the late allow-always.
    QVERIFY(!f.backend->approvals()->cachedDecision(QStringLiteral("Bash"), JSONValue::parse("{}")));

    auto unknown = test::awaitWithin(f.backend->respond(ApprovalID(QStringLiteral("NOPE")), Decision::allow()), kLimitMs);
    QVERIFY(unknown.error);
    try {
        std::rethrow_exception(unknown.error);
    } catch (const BackendError &error) {
        QCOMPARE(error.description(), QStringLiteral("protocolViolation(\"No outstanding approval NOPE\")"));
    }
}

void TestClaudeProcess::endsWithoutAResultLine_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<Case>>("cases");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("message");

    const int errored = int(RunFinished::Outcome::errored);
    // Exit 0 without the result line is still a failed run, never a success.
    QTest::newRow("silent exit 0") << QStringList{QStringLiteral("exit 0")} << QList<Case>{Case::error, Case::runFinished}
                                   << errored << QStringLiteral("claude ended without a result");
    QTest::newRow("garbage output") << QStringList{QStringLiteral("out not json"), QStringLiteral("out {\"type\":"), QStringLiteral("exit 0")}
                                    << QList<Case>{Case::raw, Case::raw, Case::error, Case::runFinished} << errored
                                    << QStringLiteral("claude ended without a result");
    QTest::newRow("exit 0 with stderr") << QStringList{QStringLiteral("err gave up"), QStringLiteral("exit 0")}
                                        << QList<Case>{Case::error, Case::runFinished} << errored
                                        << QStringLiteral("claude ended without a result: gave up");
    QTest::newRow("exit 1 with stderr")
        << QStringList{kInit, QStringLiteral("err Error: MCP server kelvane failed"), QStringLiteral("err   "), QStringLiteral("exit 1")}
        << QList<Case>{Case::sessionStarted, Case::error, Case::runFinished} << errored
        << QStringLiteral("claude exited with status 1: Error: MCP server kelvane failed");
    QTest::newRow("killed by SIGKILL") << QStringList{QStringLiteral("err Killed"), QStringLiteral("kill 9")}
                                       << QList<Case>{Case::error, Case::runFinished} << errored
                                       << QStringLiteral("claude was killed (SIGKILL, status 137) — possibly out of memory: Killed");
    QTest::newRow("the tool's own failed end") << QStringList{kResultError, QStringLiteral("exit 1")}
                                               << QList<Case>{Case::runFinished} << errored << QString();
    QStringList many;
    for (int i = 1; i <= 12; ++i)
        many.append(QStringLiteral("err line %1").arg(i));
    many.append(QStringLiteral("exit 3"));
    QStringList lastTen;
    for (int i = 3; i <= 12; ++i)
        lastTen.append(QStringLiteral("line %1").arg(i));
    QTest::newRow("the last ten stderr lines") << many << QList<Case>{Case::error, Case::runFinished} << errored
                                               << QStringLiteral("claude exited with status 3: ") + lastTen.join(QLatin1Char('\n'));
}

void TestClaudeProcess::endsWithoutAResultLine()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<Case>, cases);
    QFETCH(int, outcome);
    QFETCH(QString, message);

    Fixture f;
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(f.scenario(steps))));
    QVERIFY(run);
    QVERIFY2(!run->error, qPrintable(run->errorText()));
    QCOMPARE(run->cases(), cases);
    QCOMPARE(int(finishOf(run->events.last()).outcome), outcome);
    QCOMPARE(errorMessage(*run), message);
    if (!message.isEmpty())
        QCOMPARE(run->ofCase(Case::error).first().kind().as<AgentError>()->recoverable, false);
    // A failed run takes its credential files away too.
    QCOMPARE(f.credentials->provisions, 1);
    QCOMPARE(f.credentials->cleanUps, 1);
}

void TestClaudeProcess::aMissingToolIsSaidPlainly_data()
{
    QTest::addColumn<QStringList>("steps"); // empty: no such program at all
    QTest::addColumn<bool>("readsFirst");

    const QString envSays = QStringLiteral("err /usr/bin/env: \u2018claude\u2019: No such file or directory");
    // Gone before the prompt is written or after it: the write may fail with "Broken pipe"
    // first, and the exit must still say why.
    QTest::newRow("exits after reading the prompt") << QStringList{envSays, QStringLiteral("exit 127")} << true;
    QTest::newRow("exits at once") << QStringList{envSays, QStringLiteral("exit 127")} << false;
    QTest::newRow("no such program") << QStringList() << false;
}

void TestClaudeProcess::aMissingToolIsSaidPlainly()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, readsFirst);

    const QString missing = QDir::temp().filePath(QStringLiteral("kelvane-no-such-dir/claude"));
    Fixture f([&](ClaudeCodeBackend::Configuration &config) {
        if (steps.isEmpty())
            config.executable = missing;
    });
    const test::FakeClaudeScenario scenario(f.env.root(), (readsFirst ? QStringList{QStringLiteral("read")} : QStringList()) + steps);
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(scenario)));
    QVERIFY(run);
    QVERIFY2(!run->error, qPrintable(run->errorText()));
    QCOMPARE(run->cases(), (QList<Case>{Case::error, Case::runFinished}));
    QCOMPARE(finishOf(run->events.last()).outcome, RunFinished::Outcome::errored);
    const QString message = errorMessage(*run);
    QCOMPARE(message.section(u'\n', 0, 0),
             QStringLiteral("Claude Code (`claude`) is not installed or not on PATH: install it with npm, or set its "
                            "path in Settings \u2192 Agents."));
    if (!steps.isEmpty())
        QVERIFY2(message.contains(QStringLiteral("status 127: /usr/bin/env")), qPrintable(message));
}

void TestClaudeProcess::aDescendantHoldingTheOutputDoesNotHoldTheRun()
{
    Fixture f;
    const auto scenario = f.scenario({kInit, kResult, QStringLiteral("orphan 30000"), QStringLiteral("exit 0")});
    QElapsedTimer clock;
    clock.start();
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(scenario)));
    QVERIFY(run);
    QVERIFY2(clock.elapsed() < 15'000, "the run waited for the descendant");
    QVERIFY2(!run->error, qPrintable(run->errorText()));
    QCOMPARE(run->cases(), (QList<Case>{Case::sessionStarted, Case::turnCompleted, Case::runFinished}));
    QCOMPARE(finishOf(run->events.last()).outcome, RunFinished::Outcome::completed);
}

void TestClaudeProcess::backgroundWaitNoteOncePerRun()
{
    Fixture f;
    const QString line = QStringLiteral("err Background tasks still running (2); terminating after ceiling");
    const auto scenario = f.scenario({line, line, QStringLiteral("sleep 200"), kResult});
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(scenario)));
    QVERIFY(run);
    QCOMPARE(run->cases(), (QList<Case>{Case::error, Case::turnCompleted, Case::runFinished}));
    const AgentError note = *run->events.first().kind().as<AgentError>();
    QVERIFY(note.recoverable);
    QVERIFY(note.message.startsWith(QStringLiteral("A background subagent or task was still running when this turn ended")));
}

void TestClaudeProcess::resumeWithoutPromptForks()
{
    Fixture f;
    const auto scenario = f.scenario({kResult});
    ResumeSpec spec;
    spec.sessionID = SessionID(QStringLiteral("CHAT-1"));
    spec.backendSessionID = QStringLiteral("sess-9");
    spec.worktree = f.worktree();
    spec.fork = true;
    spec.appendSystemPrompt = QStringLiteral("Keep going.");
    // A resume spec carries no environment: the scenario reaches the tool through ours.
    f.env.setVariable("FAKE_CLAUDE_SCENARIO", scenario.path().toLocal8Bit());
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->resume(spec));
    QVERIFY(run);
    QVERIFY(!run->error);
    const QStringList argv = scenario.values(QStringLiteral("argv"));
    QCOMPARE(argv.mid(argv.size() - 5), (QStringList{QStringLiteral("--append-system-prompt"), QStringLiteral("Keep going."),
                                                     QStringLiteral("--resume"), QStringLiteral("sess-9"),
                                                     QStringLiteral("--fork-session")}));
    // Nothing was written, and standard input was closed all the same.
    QCOMPARE(scenario.values(QStringLiteral("stdin")), QStringList());
    QCOMPARE(scenario.record().last(), QStringList{QStringLiteral("stdin-eof")});
}

void TestClaudeProcess::sequenceContinuesAcrossRuns()
{
    Fixture f;
    const std::optional<test::CollectedRun> first = test::collectRun(f.backend->start(f.run(f.scenario({kInit, kResult}))));
    QVERIFY(first);
    const std::optional<test::CollectedRun> second = test::collectRun(f.backend->start(f.run(f.scenario({kInit, kText, kResult}))));
    QVERIFY(second);
    QCOMPARE(first->events.first().seq(), 1u);
    QCOMPARE(first->events.last().seq(), 3u);
    QCOMPARE(second->events.first().seq(), 4u);
    QCOMPARE(second->events.last().seq(), 7u);
}

void TestClaudeProcess::sendWritesFurtherInput()
{
    Fixture f([](ClaudeCodeBackend::Configuration &c) { c.closeStdinAfterPrompt = false; });
    // Before any run there is no process to write to.
    auto early = test::awaitWithin(f.backend->send(AgentInput::fromText(QStringLiteral("x"))), kLimitMs);
    QVERIFY(early.error);
    const auto scenario = f.scenario({kInit, QStringLiteral("read"), kResult});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    QVERIFY(test::until(stream, Case::sessionStarted));
    const AgentInput more = AgentInput::fromText(QStringLiteral("And then?"));
    QVERIFY(!test::awaitWithin(f.backend->send(more), kLimitMs).error);
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    QCOMPARE(scenario.values(QStringLiteral("stdin")).value(1), QString::fromUtf8(claudeUserMessageLine(more)));
    try {
        std::rethrow_exception(early.error);
    } catch (const BackendError &error) {
        QCOMPARE(error.kind(), BackendError::Kind::notRunning);
    }
}

void TestClaudeProcess::shutdownStopsTheProcess()
{
    Fixture f;
    const auto scenario = f.scenario({kInit, QStringLiteral("sleep 20000"), kResult});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    QVERIFY(test::until(stream, Case::sessionStarted));
    const auto endpoint = test::parseMCPConfig(scenario.values(QStringLiteral("config")).value(0).toUtf8());
    QVERIFY(endpoint && f.registered(endpoint->token));
    QVERIFY(test::awaitWithin(f.backend->shutdown(), kLimitMs).finished);
    QVERIFY(!f.registered(endpoint->token));
    // Ended by SIGTERM while shutting down: a completed end without an error line.
    const std::optional<test::CollectedRun> rest = test::collectRun(std::move(stream));
    QVERIFY(rest);
    QCOMPARE(rest->cases(), QList<Case>{Case::runFinished});
    QCOMPARE(finishOf(rest->events.last()).outcome, RunFinished::Outcome::completed);
    QCOMPARE(f.credentials->cleanUps, 1);
}

void TestClaudeProcess::shutdownWithoutAProcessDeniesParkedCalls()
{
    Fixture f;
    MCPApprovalServer::ApprovalCall call{QStringLiteral("Bash"), JSONValue::parse(R"({"command":"ls"})"), std::nullopt};
    auto pending = std::make_shared<std::optional<MCPApprovalServer::Reply>>();
    [](std::shared_ptr<ClaudeCodeBackend> backend, MCPApprovalServer::ApprovalCall call,
       std::shared_ptr<std::optional<MCPApprovalServer::Reply>> out) -> QCoro::Task<void> {
        const MCPApprovalServer::Reply reply = co_await backend->handleApprovalCall(std::move(call));
        *out = reply;
    }(f.backend, call, pending);
    QCOMPARE(f.backend->approvals()->outstandingRequests().size(), 1);
    QCOMPARE(f.backend->approvals()->outstandingRequests().first().sessionID, SessionID(QStringLiteral("unknown")));
    QVERIFY(test::awaitWithin(f.backend->shutdown(), kLimitMs).finished);
    QVERIFY(QTest::qWaitFor([&] { return pending->has_value(); }, kLimitMs));
    QCOMPARE(**pending, MCPApprovalServer::Reply::deny(QStringLiteral("Session terminated")));
}

// A launch that fails for another reason than a missing tool (a missing one is said plainly,
// above) fails the stream with the launch's error.
void TestClaudeProcess::launchFailureFailsTheStream()
{
    const QTemporaryDir folder;
    const QString plainFile = folder.filePath(QStringLiteral("not-executable"));
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    Fixture f([&](ClaudeCodeBackend::Configuration &c) { c.executable = plainFile; });
    const auto scenario = f.scenario({kResult});
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(scenario)));
    QVERIFY(run);
    QVERIFY(run->events.isEmpty());
    QVERIFY(run->error);
    QVERIFY2(run->errorText().contains(plainFile + QStringLiteral(": Permission denied")), qPrintable(run->errorText()));
    QCOMPARE(f.credentials->cleanUps, 1);
    // No run folder is left behind.
    QCOMPARE(QDir(f.env.path(QStringLiteral("runtime/kelvane"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

void TestClaudeProcess::captureFileKeepsRawLines()
{
    Fixture f;
    const QString capture = f.env.path(QStringLiteral("capture/deeper"));
    f.backend = ClaudeCodeBackend::create(
        [&] {
            ClaudeCodeBackend::Configuration c;
            c.executable = test::helperPath(QStringLiteral("fake_claude"));
            c.captureDirectory = capture;
            return c;
        }(),
        ClaudeCodeBackend::Services{f.server, nullptr, nullptr, nullptr, nullptr, nullptr, &f.settings});
    QVERIFY(test::collectRun(f.backend->start(f.run(f.scenario({QStringLiteral("out first"), kResult})))));
    QFile file(capture + QStringLiteral("/native.ndjson"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("first\n") + kResult.mid(4).toUtf8() + '\n');
}

QTEST_GUILESS_MAIN(TestClaudeProcess)
#include "tst_claudeprocess.moc"
