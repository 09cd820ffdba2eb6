// Runs of the Codex exec backend against fake_codex: the argument vector the real CLI accepts,
// one process per turn with resume, usage per turn, exit texts, interrupt and shutdown.
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Codex/CodexExecBackend.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QTest>

#include <csignal>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;

Q_DECLARE_METATYPE(std::optional<kelvane::Usage>)

namespace {

constexpr int kExecLimitMs = 30000;

struct ExecFixture
{
    ExecFixture()
    {
        QDir().mkpath(worktree());
        CodexExecBackend::Configuration config;
        config.executable = test::helperPath(QStringLiteral("fake_codex"));
        backend = CodexExecBackend::create(config, AgentRunServices{.settings = &settings});
    }

    QString worktree() const { return env.path(QStringLiteral("worktree")); }

    RunSpec run(const test::FakeClaudeScenario &scenario, const QString &prompt = QStringLiteral("Hello")) const
    {
        RunSpec r;
        r.sessionID = SessionID(QStringLiteral("CHAT-1"));
        r.worktree = worktree();
        r.prompt = AgentInput::fromText(prompt);
        r.extraEnv = {{QStringLiteral("FAKE_CODEX_SCENARIO"), scenario.path()}};
        return r;
    }

    ResumeSpec resume(const test::FakeClaudeScenario &scenario, const QString &session) const
    {
        ResumeSpec r;
        r.sessionID = SessionID(QStringLiteral("CHAT-1"));
        r.backendSessionID = session;
        r.worktree = worktree();
        r.prompt = AgentInput::fromText(QStringLiteral("And now?"));
        return r;
    }

    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<CodexExecBackend> backend;
};

QStringList printSteps(const QString &fixture)
{
    QStringList steps;
    for (const QByteArray &line : test::readFixture(QStringLiteral("codex/") + fixture).split('\n'))
        if (!line.isEmpty())
            steps.append(QStringLiteral("out ") + QString::fromUtf8(line));
    return steps;
}

// Absent unless the run's last event is its end.
QStringList errorTexts(const test::CollectedRun &run)
{
    QStringList texts;
    for (const AgentEvent &event : run.ofCase(Case::error))
        texts.append(event.kind().as<AgentError>()->message);
    return texts;
}

} // namespace

class TestCodexExecBackend final : public QObject
{
    Q_OBJECT

private slots:
    void argumentVector_data();
    void argumentVector();
    void argumentVectorIsTheRecordedOne();
    void oneProcessPerTurnWithResume();
    void resumeKeepsTheSandboxMode();
    void relaunchedBackendTakesTheRecordedUsage_data();
    void relaunchedBackendTakesTheRecordedUsage();
    void promptsThatLookLikeOptions_data();
    void promptsThatLookLikeOptions();
    void exitTexts_data();
    void exitTexts();
    void killInAContainerStoppedForTheDisk();
    void interruptAndShutdown_data();
    void interruptAndShutdown();
    void droppedStreamStopsTheProcess();
    void launchFailureEndsTheStream();
    void sendAndRespondAreRefused();
};

void TestCodexExecBackend::argumentVector_data()
{
    QTest::addColumn<std::optional<QString>>("model");
    QTest::addColumn<std::optional<SandboxMode>>("sandbox");
    QTest::addColumn<std::optional<QString>>("resume");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QStringList>("expected");

    const QStringList head{QStringLiteral("-c"), QStringLiteral("approval_policy=\"never\""), QStringLiteral("exec"),
                           QStringLiteral("--json"), QStringLiteral("--sandbox")};
    const QStringList tail{QStringLiteral("--skip-git-repo-check"), QStringLiteral("-C"), QStringLiteral("/w")};
    QTest::newRow("fresh, model") << std::optional<QString>(QStringLiteral("gpt-5")) << std::optional<SandboxMode>()
                                  << std::optional<QString>() << QStringLiteral("Hi")
                                  << head + QStringList{QStringLiteral("workspace-write")} + tail
                                         + QStringList{QStringLiteral("-m"), QStringLiteral("gpt-5"),
                                                       QStringLiteral("--"), QStringLiteral("Hi")};
    QTest::newRow("resume, read-only") << std::optional<QString>() << std::optional<SandboxMode>(SandboxMode::readOnly)
                                       << std::optional<QString>(QStringLiteral("T1")) << QStringLiteral("Hi")
                                       << head + QStringList{QStringLiteral("read-only")} + tail
                                              + QStringList{QStringLiteral("resume"), QStringLiteral("T1"),
                                                            QStringLiteral("--"), QStringLiteral("Hi")};
    QTest::newRow("full access, model, resume")
        << std::optional<QString>(QStringLiteral("m")) << std::optional<SandboxMode>(SandboxMode::fullAccess)
        << std::optional<QString>(QStringLiteral("T1")) << QStringLiteral("Hi")
        << head + QStringList{QStringLiteral("danger-full-access")} + tail
               + QStringList{QStringLiteral("-m"), QStringLiteral("m"),  QStringLiteral("resume"),
                             QStringLiteral("T1"), QStringLiteral("--"), QStringLiteral("Hi")};
    QTest::newRow("empty prompt") << std::optional<QString>() << std::optional<SandboxMode>()
                                  << std::optional<QString>() << QString()
                                  << head + QStringList{QStringLiteral("workspace-write")} + tail;
    QTest::newRow("dash prompt") << std::optional<QString>() << std::optional<SandboxMode>() << std::optional<QString>()
                                 << QStringLiteral("-")
                                 << head + QStringList{QStringLiteral("workspace-write")} + tail
                                        + QStringList{QStringLiteral("--"), QStringLiteral("-\n")};
}

void TestCodexExecBackend::argumentVector()
{
    QFETCH(std::optional<QString>, model);
    QFETCH(std::optional<SandboxMode>, sandbox);
    QFETCH(std::optional<QString>, resume);
    QFETCH(QString, prompt);
    QFETCH(QStringList, expected);
    RunSpec run;
    run.worktree = QStringLiteral("/w");
    run.model = model;
    run.effort = QStringLiteral("high"); // never passed
    run.prompt = prompt.isEmpty() ? AgentInput() : AgentInput::fromText(prompt);
    QCOMPARE(CodexExecBackend::arguments(run, resume, sandbox.value_or(SandboxMode::workspaceWrite)), expected);
}

// The fixtures were recorded with exactly this vector: a change here needs a new recording.
void TestCodexExecBackend::argumentVectorIsTheRecordedOne()
{
    QFile script(test::fixturePath(QStringLiteral("codex/recording/record.sh")));
    QVERIFY(script.open(QIODevice::ReadOnly));
    QString recorded;
    for (const QByteArray &line : script.readAll().split('\n'))
        if (line.startsWith("args=\""))
            recorded = QString::fromUtf8(line.mid(6, line.size() - 7)).replace(QStringLiteral("\\\""), QStringLiteral("\""));
    QVERIFY(!recorded.isEmpty());
    RunSpec run;
    run.worktree = QStringLiteral("$scratch/work");
    run.prompt = AgentInput::fromText(QStringLiteral("-x"));
    const QStringList expected =
        recorded.split(QLatin1Char(' ')) + QStringList{QStringLiteral("--"), QStringLiteral("-x")};
    QCOMPARE(CodexExecBackend::arguments(run, std::nullopt, SandboxMode::workspaceWrite), expected);
    // And with it the tool's own record of every thread says it never asks.
    QCOMPARE(test::readFixture(QStringLiteral("codex/exec-thread-policy.txt")),
             QByteArray("\"approval_policy\":\"never\"\n"));
}

void TestCodexExecBackend::oneProcessPerTurnWithResume()
{
    ExecFixture f;
    const test::FakeClaudeScenario first(
        f.env.root(), printSteps(QStringLiteral("exec-command-turn.jsonl"))
                          + QStringList{QStringLiteral("out not json"), QStringLiteral("out [1,2]")});
    RunSpec run = f.run(first);
    run.model = QStringLiteral("gpt-5-codex");
    const auto oneRun = test::collectRun(f.backend->start(run), kExecLimitMs);
    QVERIFY(oneRun);
    const test::CollectedRun &one = *oneRun;
    QVERIFY(!one.error);
    QCOMPARE(one.cases(), (QList<Case>{Case::sessionStarted, Case::error, Case::toolCallStarted,
                                       Case::toolCallCompleted, Case::toolResult, Case::assistantText, Case::usage,
                                       Case::turnCompleted, Case::raw, Case::raw, Case::runFinished}));
    const auto oneOutcome = one.outcome();
    QVERIFY(oneOutcome);
    QCOMPARE(*oneOutcome, RunFinished::Outcome::completed);
    QVERIFY(one.ofCase(Case::error).first().kind().as<AgentError>()->recoverable);
    QCOMPARE(one.ofCase(Case::raw).first().kind().as<Raw>()->native, JSONValue(QStringLiteral("not json")));
    QCOMPARE(one.ofCase(Case::raw).last().kind().as<Raw>()->native, JSONValue(QStringLiteral("[1,2]")));
    const QString thread = one.events.first().kind().as<SessionStarted>()->backendSessionID;
    QCOMPARE(f.backend->backendSessionID(), std::optional<QString>(thread));
    QCOMPARE(first.values(QStringLiteral("argv")),
             CodexExecBackend::arguments(run, std::nullopt, SandboxMode::workspaceWrite));
    QCOMPARE(first.values(QStringLiteral("cwd")), QStringList{f.worktree()});
    for (qsizetype i = 0; i < one.events.size(); ++i) {
        QCOMPARE(one.events[i].seq(), quint64(i + 1));
        QCOMPARE(one.events[i].backend(), BackendID::codexExec);
        QCOMPARE(one.events[i].sessionID(), SessionID(QStringLiteral("CHAT-1")));
    }

    const test::FakeClaudeScenario second(f.env.root(), printSteps(QStringLiteral("exec-resume-turn.jsonl")));
    ResumeSpec resume = f.resume(second, thread);
    resume.model = QStringLiteral("gpt-5-codex");
    resume.container = std::nullopt;
    // A resumed run has no extra environment: the scenario is found through our own.
    qputenv("FAKE_CODEX_SCENARIO", second.path().toUtf8());
    const auto twoRun = test::collectRun(f.backend->resume(resume), kExecLimitMs);
    QVERIFY(twoRun);
    const test::CollectedRun &two = *twoRun;
    qunsetenv("FAKE_CODEX_SCENARIO");
    QVERIFY(!two.error);
    QCOMPARE(two.events.first().seq(), quint64(one.events.size() + 1));
    const QStringList argv = second.values(QStringLiteral("argv"));
    QCOMPARE(argv.mid(argv.indexOf(QStringLiteral("resume"))),
             (QStringList{QStringLiteral("resume"), thread, QStringLiteral("--"), QStringLiteral("And now?")}));
    QVERIFY(argv.contains(QStringLiteral("-m")));
    // The turn's own share of the session's running total (400 after 200).
    const Usage usage = *two.ofCase(Case::usage).first().kind().as<Usage>();
    QCOMPARE(usage.inputTokens, std::optional<qint64>(200));
    QCOMPARE(usage.cachedInputTokens, std::optional<qint64>(80));
    QCOMPARE(usage.outputTokens, std::optional<qint64>(40));
    QCOMPARE(usage.reasoningTokens, std::optional<qint64>(10));
    QCOMPARE(usage.contextInputTokens, std::optional<qint64>(280));
    QCOMPARE(two.ofCase(Case::fileChange).size(), 1);
    const auto twoOutcome = two.outcome();
    QVERIFY(twoOutcome);
    QCOMPARE(*twoOutcome, RunFinished::Outcome::completed);
}

// A backend made after a relaunch has not seen the session's first turn: the chat's record of
// it is where the tool's running total (400 after 200) stood.
void TestCodexExecBackend::relaunchedBackendTakesTheRecordedUsage_data()
{
    QTest::addColumn<std::optional<Usage>>("recorded");
    QTest::addColumn<qint64>("input");
    QTest::addColumn<qint64>("output");
    QTest::newRow("the first turn's usage") << std::optional<Usage>(Usage{200, 80, {}, 40, 10, {}, 280}) << qint64(200)
                                            << qint64(40);
    QTest::newRow("none recorded: the total is all there is") << std::optional<Usage>() << qint64(400) << qint64(80);
}

void TestCodexExecBackend::relaunchedBackendTakesTheRecordedUsage()
{
    QFETCH(std::optional<Usage>, recorded);
    QFETCH(qint64, input);
    QFETCH(qint64, output);
    ExecFixture f;
    const QStringList steps = printSteps(QStringLiteral("exec-resume-turn.jsonl"));
    const test::FakeClaudeScenario scenario(f.env.root(), steps);
    const QString thread =
        JSONValue::parse(steps.first().mid(4).toUtf8())["thread_id"].value_or(JSONValue()).stringValue().value();
    ResumeSpec resume = f.resume(scenario, thread);
    resume.sessionUsage = recorded;
    qputenv("FAKE_CODEX_SCENARIO", scenario.path().toUtf8());
    const auto run = test::collectRun(f.backend->resume(resume), kExecLimitMs);
    qunsetenv("FAKE_CODEX_SCENARIO");
    QVERIFY(run);
    QVERIFY(!run->error);
    const Usage usage = *run->ofCase(Case::usage).first().kind().as<Usage>();
    QCOMPARE(usage.inputTokens, std::optional<qint64>(input));
    QCOMPARE(usage.outputTokens, std::optional<qint64>(output));
}

void TestCodexExecBackend::resumeKeepsTheSandboxMode()
{
    ExecFixture f;
    const test::FakeClaudeScenario first(f.env.root(),
                                         {QStringLiteral(R"(out {"type":"thread.started","thread_id":"T-RO"})")});
    RunSpec run = f.run(first);
    run.sandbox = SandboxMode::readOnly;
    {
        const auto ended = test::collectRun(f.backend->start(run), kExecLimitMs);
        QVERIFY(ended);
        QVERIFY(!ended->error);
    }

    const test::FakeClaudeScenario second(f.env.root(), {});
    qputenv("FAKE_CODEX_SCENARIO", second.path().toUtf8());
    {
        const auto ended = test::collectRun(f.backend->resume(f.resume(second, QStringLiteral("T-RO"))), kExecLimitMs);
        QVERIFY(ended);
        QVERIFY(!ended->error);
    }
    // A session this backend object never saw keeps the tool's usual mode.
    const test::FakeClaudeScenario third(f.env.root(), {});
    qputenv("FAKE_CODEX_SCENARIO", third.path().toUtf8());
    {
        const auto ended = test::collectRun(f.backend->resume(f.resume(third, QStringLiteral("T-OTHER"))), kExecLimitMs);
        QVERIFY(ended);
        QVERIFY(!ended->error);
    }
    // The chat's own mode, when the controller passes it, wins.
    const test::FakeClaudeScenario fourth(f.env.root(), {});
    qputenv("FAKE_CODEX_SCENARIO", fourth.path().toUtf8());
    ResumeSpec explicitMode = f.resume(fourth, QStringLiteral("T-RO"));
    explicitMode.sandbox = SandboxMode::fullAccess;
    {
        const auto ended = test::collectRun(f.backend->resume(explicitMode), kExecLimitMs);
        QVERIFY(ended);
        QVERIFY(!ended->error);
    }
    qunsetenv("FAKE_CODEX_SCENARIO");

    const auto modeOf = [](const test::FakeClaudeScenario &s) {
        const QStringList argv = s.values(QStringLiteral("argv"));
        return argv.value(argv.indexOf(QStringLiteral("--sandbox")) + 1);
    };
    QCOMPARE(modeOf(first), QStringLiteral("read-only"));
    QCOMPARE(modeOf(second), QStringLiteral("read-only"));
    QCOMPARE(modeOf(third), QStringLiteral("workspace-write"));
    QCOMPARE(modeOf(fourth), QStringLiteral("danger-full-access"));
}

void TestCodexExecBackend::promptsThatLookLikeOptions_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QStringList>("last");
    QTest::newRow("-x") << QStringLiteral("-x") << QStringList{QStringLiteral("--"), QStringLiteral("-x")};
    QTest::newRow("-") << QStringLiteral("-") << QStringList{QStringLiteral("--"), QStringLiteral("-\n")};
    QTest::newRow("--help") << QStringLiteral("--help") << QStringList{QStringLiteral("--"), QStringLiteral("--help")};
}

void TestCodexExecBackend::promptsThatLookLikeOptions()
{
    QFETCH(QString, prompt);
    QFETCH(QStringList, last);
    ExecFixture f;
    const test::FakeClaudeScenario scenario(f.env.root(), printSteps(QStringLiteral("exec-dash-prompt.jsonl")));
    const auto collected = test::collectRun(f.backend->start(f.run(scenario, prompt)), kExecLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY(!run.error);
    const auto runOutcome = run.outcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
    QCOMPARE(scenario.values(QStringLiteral("argv")).mid(scenario.values(QStringLiteral("argv")).size() - 2), last);
}

void TestCodexExecBackend::exitTexts_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<RunFinished::Outcome>("outcome");

    QStringList last10;
    for (int i = 51; i <= 60; ++i)
        last10.append(QStringLiteral("stderr line %1").arg(i));
    QTest::newRow("exit 0") << QStringList{QStringLiteral("exit 0")} << QStringList{}
                            << RunFinished::Outcome::completed;
    QTest::newRow("exit 137, blank tail")
        << QStringList{QStringLiteral("exit 137")}
        << QStringList{QStringLiteral("codex exec was killed (SIGKILL, status 137) — possibly out of memory.")}
        << RunFinished::Outcome::errored;
    QTest::newRow("exit 2, two lines") << QStringList{QStringLiteral("err first"), QStringLiteral("err second"),
                                                      QStringLiteral("exit 2")}
                                       << QStringList{QStringLiteral("codex exec exited with status 2: first\nsecond")}
                                       << RunFinished::Outcome::errored;
    QTest::newRow("exit 2, 60 lines") << QStringList{QStringLiteral("err-lines 60"), QStringLiteral("exit 2")}
                                      << QStringList{QStringLiteral("codex exec exited with status 2: ")
                                                     + last10.join(QLatin1Char('\n'))}
                                      << RunFinished::Outcome::errored;
    // The process layer reports a death by signal N as 128 + N, as a shell does.
    QTest::newRow("killed by SIGKILL") << QStringList{QStringLiteral("kill 9")}
                                       << QStringList{QStringLiteral(
                                              "codex exec was killed (SIGKILL, status 137) — possibly out of memory.")}
                                       << RunFinished::Outcome::errored;
}

void TestCodexExecBackend::exitTexts()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, errors);
    QFETCH(RunFinished::Outcome, outcome);
    ExecFixture f;
    const test::FakeClaudeScenario scenario(f.env.root(), steps);
    const auto collected = test::collectRun(f.backend->start(f.run(scenario)), kExecLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY(!run.error);
    QCOMPARE(errorTexts(run), errors);
    const auto runOutcome = run.outcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, outcome);
    QCOMPARE(run.cases().last(), Case::runFinished);
}

// The application stopped the run's container (its disk was nearly full): the kill says so.
void TestCodexExecBackend::killInAContainerStoppedForTheDisk()
{
    ExecFixture f;
    const auto containers = std::make_shared<test::FakeContainerManager>();
    const QString reason = QStringLiteral("The sandbox was stopped: less than 1.0 GiB is free on /data.");
    containers->diagnosis = ContainerKillDiagnosis{false, std::nullopt, std::nullopt, reason};
    CodexExecBackend::Configuration config;
    config.executable = test::helperPath(QStringLiteral("fake_codex"));
    const auto backend =
        CodexExecBackend::create(config, AgentRunServices{.containerManager = containers, .settings = &f.settings});
    const test::FakeClaudeScenario scenario(f.env.root(), {QStringLiteral("err writing"), QStringLiteral("exit 137")});
    RunSpec spec = f.run(scenario);
    spec.container = ContainerSpec(ContainerSpec::Fields{.name = QStringLiteral("chat-1-beta"), .workdir = f.worktree()});
    const auto collected = test::collectRun(backend->start(spec), kExecLimitMs);
    QVERIFY(collected);
    QCOMPARE(errorTexts(*collected), QStringList{"codex exec was killed (SIGKILL, status 137) — " + reason + " — writing"});
    QVERIFY(containers->log.contains("ensureRunning chat-1-beta"));
}

void TestCodexExecBackend::interruptAndShutdown_data()
{
    QTest::addColumn<bool>("shutdown");
    QTest::addColumn<RunFinished::Outcome>("outcome");
    QTest::newRow("interrupt") << false << RunFinished::Outcome::interrupted;
    QTest::newRow("shutdown") << true << RunFinished::Outcome::completed;
}

void TestCodexExecBackend::interruptAndShutdown()
{
    QFETCH(bool, shutdown);
    QFETCH(RunFinished::Outcome, outcome);
    ExecFixture f;
    const test::FakeClaudeScenario scenario(f.env.root(),
                                            {QStringLiteral(R"(out {"type":"thread.started","thread_id":"T"})"),
                                             QStringLiteral("on-int 130"), QStringLiteral("hang")});
    AgentEventStream stream = f.backend->start(f.run(scenario));
    QVERIFY(QTest::qWaitFor([&] { return !scenario.values(QStringLiteral("on-int")).isEmpty(); }, kExecLimitMs));
    auto stop = test::awaitWithin(shutdown ? f.backend->shutdown() : f.backend->interrupt(), kExecLimitMs);
    QVERIFY(stop.finished);
    const auto collected = test::collectRun(std::move(stream), kExecLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY(!run.error);
    QVERIFY(errorTexts(run).isEmpty());
    const auto runOutcome = run.outcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, outcome);
    QCOMPARE(scenario.values(QStringLiteral("sigint")).isEmpty() && !scenario.record().isEmpty(), shutdown);
}

void TestCodexExecBackend::droppedStreamStopsTheProcess()
{
    ExecFixture f;
    const test::FakeClaudeScenario scenario(f.env.root(), {QStringLiteral("hang")});
    {
        AgentEventStream stream = f.backend->start(f.run(scenario));
        QVERIFY(QTest::qWaitFor([&] { return !scenario.values(QStringLiteral("pid")).isEmpty(); }, kExecLimitMs));
    }
    const pid_t pid = pid_t(scenario.values(QStringLiteral("pid")).first().toInt());
    QVERIFY(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, kExecLimitMs));
    // The backend is free for the next run.
    const test::FakeClaudeScenario next(f.env.root(), {});
    {
        const auto ended = test::collectRun(f.backend->start(f.run(next)), kExecLimitMs);
        QVERIFY(ended);
        QVERIFY(!ended->error);
    }
}

void TestCodexExecBackend::launchFailureEndsTheStream()
{
    test::TestEnvironment env;
    SettingsStore settings;
    CodexExecBackend::Configuration config;
    config.executable = env.path(QStringLiteral("no/such/codex"));
    const auto backend = CodexExecBackend::create(config, AgentRunServices{.settings = &settings});
    RunSpec run;
    run.sessionID = SessionID(QStringLiteral("CHAT-1"));
    run.worktree = env.root();
    run.prompt = AgentInput::fromText(QStringLiteral("Hi"));
    const auto resultRun = test::collectRun(backend->start(run), kExecLimitMs);
    QVERIFY(resultRun);
    const test::CollectedRun &result = *resultRun;
    QVERIFY(result.error);
    QVERIFY(result.events.isEmpty());
    QVERIFY(result.errorText().contains(QStringLiteral("no/such/codex")));
}

void TestCodexExecBackend::sendAndRespondAreRefused()
{
    ExecFixture f;
    auto sent = test::awaitWithin(f.backend->send(AgentInput::fromText(QStringLiteral("x"))), kExecLimitMs);
    QVERIFY(sent.error);
    try {
        std::rethrow_exception(sent.error);
    } catch (const BackendError &error) {
        QCOMPARE(error,
                 BackendError::unsupported(QStringLiteral("codex exec is single-shot; follow-ups resume a new run")));
    }
    auto answered = test::awaitWithin(f.backend->respond(ApprovalID::generate(), Decision::allow()), kExecLimitMs);
    QVERIFY(answered.error);
    try {
        std::rethrow_exception(answered.error);
    } catch (const BackendError &error) {
        QCOMPARE(error,
                 BackendError::unsupported(QStringLiteral("codex exec has no interactive approvals (fail-closed)")));
    }
}

QTEST_GUILESS_MAIN(TestCodexExecBackend)
#include "tst_codexexecbackend.moc"
