// Host commands of sandboxed Claude Code agents: the approval, the standing grant, the check
// against other chats' host commands, and the run itself with real shells in temporary folders.
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtTest/QTest>

#include <csignal>
#include <signal.h>
#include <stdexcept>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;
using HostExecReply = MCPApprovalServer::HostExecReply;

Q_DECLARE_METATYPE(HostExecReply)

namespace {

constexpr int kHostExecLimitMs = 20000;

struct HostFixture
{
    HostFixture()
    {
        QDir().mkpath(workdir());
        env.setVariable("SHELL", QByteArray("/bin/sh"));
        manager->execHook = [this](const test::FakeContainerManager::ExecCall &) { return process; };
        coordinator->setArbiter(arbiter);
        backend = ClaudeCodeBackend::create(ClaudeCodeBackend::Configuration{},
                                            ClaudeCodeBackend::Services{server, nullptr, manager, coordinator, nullptr,
                                                                        credentials, &settings});
    }

    [[nodiscard]] QString workdir() const { return env.path(QStringLiteral("work")); }

    // A sandboxed run with host execution; its agent stays silent until the test ends it.
    AgentEventStream startRun()
    {
        ContainerSpec::Fields f;
        f.name = QStringLiteral("chat-1");
        f.workdir = workdir();
        f.claudeHomeWritable = env.path(QStringLiteral("claude-home"));
        f.runFilesHost = env.path(QStringLiteral("run-files"));
        QDir().mkpath(f.runFilesHost);
        f.controlSocketHostPath = env.path(QStringLiteral("runtime/ctl.sock"));
        RunSpec run;
        run.sessionID = SessionID(QStringLiteral("CHAT-1"));
        run.worktree = env.path(QStringLiteral("worktree"));
        run.prompt = AgentInput::fromText(QStringLiteral("Build it"));
        run.container = ContainerSpec(f);
        run.allowHostExec = true;
        AgentEventStream stream = backend->start(run);
        if (!QTest::qWaitFor([&] { return !process->writtenLines.isEmpty(); }, kHostExecLimitMs))
            QTest::qFail("the run did not start", __FILE__, __LINE__);
        return stream;
    }

    // The tool reports its result and exits, as a finished turn does.
    std::optional<test::CollectedRun> endRun(AgentEventStream stream)
    {
        process->printLine(R"({"type":"result","subtype":"success","is_error":false,"result":"Done."})");
        process->exit(0);
        std::optional<test::CollectedRun> run = test::collectRun(std::move(stream), kHostExecLimitMs);
        process = std::make_shared<test::FakeProcessHandle>();
        return run;
    }

    [[nodiscard]] QString token() const
    {
        const QStringList argv = manager->execs.last().argv;
        // The guest reads the file the host wrote in the container's run files.
        const QString guest = argv.value(argv.indexOf(QStringLiteral("--mcp-config")) + 1);
        QFile file(env.path(QStringLiteral("run-files")) + guest.mid(ContainerSpec::kRunFilesGuestPath.size()));
        if (!file.open(QIODevice::ReadOnly)) {
            QTest::qFail("no MCP configuration", __FILE__, __LINE__);
            return {};
        }
        return test::parseMCPConfig(file.readAll())->token;
    }

    // Calls host_exec as the agent would; the reply text lands in the slot.
    std::shared_ptr<std::optional<QString>> callHostExec(const QString &command)
    {
        auto slot = std::make_shared<std::optional<QString>>();
        [](MCPApprovalServer &server, QString token, JSONValue arguments, std::shared_ptr<std::optional<QString>> slot) -> QCoro::Task<void> {
            const QString text = co_await test::callTool(server, token, QStringLiteral("host_exec"), arguments);
            *slot = text;
        }(*server, token(), JSONValue::object({{QStringLiteral("command"), command}}), slot);
        return slot;
    }

    // Waits until the call is answered or a question is parked; the parked question, if any.
    std::optional<ApprovalRequest> nextQuestion(const std::shared_ptr<std::optional<QString>> &reply)
    {
        const auto outstanding = [&] { return backend->approvals()->outstandingRequests(); };
        if (!QTest::qWaitFor([&] { return reply->has_value() || !outstanding().isEmpty(); }, kHostExecLimitMs)) {
            QTest::qFail("neither an answer nor a question", __FILE__, __LINE__);
            return std::nullopt;
        }
        return reply->has_value() ? std::nullopt : std::optional(outstanding().first());
    }

    void answer(const ApprovalRequest &request, const Decision &decision)
    {
        if (!test::awaitWithin(backend->respond(request.id, decision), kHostExecLimitMs).finished)
            QFAIL("respond hung");
    }

    static QString waitFor(const std::shared_ptr<std::optional<QString>> &reply)
    {
        if (!QTest::qWaitFor([&] { return reply->has_value(); }, kHostExecLimitMs)) {
            QTest::qFail("no reply", __FILE__, __LINE__);
            return {};
        }
        return **reply;
    }

    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<MCPApprovalServer> server = std::make_shared<MCPApprovalServer>();
    std::shared_ptr<test::FakeContainerManager> manager = std::make_shared<test::FakeContainerManager>();
    std::shared_ptr<test::FakeArbiter> arbiter = std::make_shared<test::FakeArbiter>();
    std::shared_ptr<ConflictCoordinator> coordinator = std::make_shared<ConflictCoordinator>();
    std::shared_ptr<test::FakeGitHubCredentials> credentials = std::make_shared<test::FakeGitHubCredentials>();
    std::shared_ptr<test::FakeProcessHandle> process = std::make_shared<test::FakeProcessHandle>();
    std::shared_ptr<ClaudeCodeBackend> backend;
};

QString ran(qint32 status, const QString &out, const QString &err = QString())
{
    return HostExecReply::ran(status, out, err).wireJSON();
}

QString denied(const QString &message)
{
    return HostExecReply::denied(message).wireJSON();
}

std::optional<HostExecReply> runOnHost(ClaudeCodeBackend &backend, const QString &command, const QString &workdir)
{
    auto outcome = test::awaitWithin(backend.runOnHost(command, workdir), kHostExecLimitMs);
    if (!outcome.finished)
        return std::nullopt;
    return *outcome.value;
}

const HostExecReply::Ran &ranOf(const HostExecReply &reply)
{
    return std::get<HostExecReply::Ran>(reply.value());
}

HostCommandConflict conflict(const char *title, const char *command)
{
    return HostCommandConflict{QStringLiteral("OTHER"), QString::fromUtf8(title), QString::fromUtf8(command),
                               QStringLiteral("both are build/compile commands")};
}

// Lines of 1,000 zeros, each with its line feed.
QString zeros(int lines)
{
    QString text;
    for (int i = 0; i < lines; ++i)
        text += QString(1000, QLatin1Char('0')) + QLatin1Char('\n');
    return text;
}

// A process that ended, even when nobody has reaped it yet, counts as gone.
bool isAlive(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

} // namespace

class TestHostExec final : public QObject
{
    Q_OBJECT

private slots:
    void collectCutsAtLines_data();
    void collectCutsAtLines();
    void outputIsCappedPerStream();
    void commandsRunInTheLoginShell_data();
    void commandsRunInTheLoginShell();
    void gitHubCredentialsFollowTheSandboxSetting_data();
    void gitHubCredentialsFollowTheSandboxSetting();
    void firstCommandIsPutToTheUser_data();
    void firstCommandIsPutToTheUser();
    void allowAlwaysGrantsLaterRuns();
    void conflictingCommands_data();
    void conflictingCommands();
    void conflictTexts_data();
    void conflictTexts();
    void commandLineForTitles();
    void shutdownEndsHostCommands();
    void backgroundJobsHoldingTheOutputAreStopped();
};

void TestHostExec::collectCutsAtLines_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing") << QList<QByteArray>{} << false << QString();
    QTest::newRow("under the cap") << QList<QByteArray>{"ab", "", "c"} << false << QStringLiteral("ab\n\nc\n");
    // 4 + 1 bytes reach the cap of 5 exactly: the next line is dropped.
    QTest::newRow("at the cap") << QList<QByteArray>{"abcd", "x"} << false << QStringLiteral("abcd\n\n…(output truncated)");
    QTest::newRow("the crossing line is kept") << QList<QByteArray>{"abc", "defghij", "k"} << false
                                               << QStringLiteral("abc\ndefghij\n\n…(output truncated)");
    QTest::newRow("a failing stream ends quietly") << QList<QByteArray>{"ok"} << true << QStringLiteral("ok\n");
    QTest::newRow("invalid UTF-8 is replaced") << QList<QByteArray>{"a\xff"} << false << QStringLiteral("a\uFFFD\n");
}

void TestHostExec::collectCutsAtLines()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(bool, fails);
    QFETCH(QString, text);

    auto [sender, receiver] = AsyncChannel<QByteArray>::create();
    for (const QByteArray &line : lines)
        sender.send(line);
    if (fails)
        sender.finish(std::make_exception_ptr(std::runtime_error("pipe broke")));
    else
        sender.finish();
    const auto outcome = test::awaitWithin(ClaudeCodeBackend::collect(receiver, 5), kHostExecLimitMs);
    QVERIFY(outcome.finished);
    QCOMPARE(*outcome.value, text);
}

void TestHostExec::outputIsCappedPerStream()
{
    HostFixture f;
    // 70,000 bytes in lines of 1,000 on both streams at once.
    const QString command = QStringLiteral("i=0; while [ $i -lt 70 ]; do printf '%01000d\\n' 0; printf '%01000d\\n' 0 >&2; "
                                           "i=$((i+1)); done; exit 4");
    const std::optional<HostExecReply> reply = runOnHost(*f.backend, command, f.workdir());
    QVERIFY(reply);
    const auto &result = ranOf(*reply);
    QCOMPARE(result.exitCode, 4);
    const QString kept = zeros(66) + QStringLiteral("\n…(output truncated)");
    QCOMPARE(result.stdout.size(), kept.size());
    QCOMPARE(result.stdout, kept);
    QCOMPARE(result.stderr, kept);
}

void TestHostExec::commandsRunInTheLoginShell_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("missingFolder");
    QTest::addColumn<qint32>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("status and streams") << "echo out; echo err >&2; exit 3" << false << 3 << "out\n" << "err\n";
    QTest::newRow("standard input is closed") << "cat; echo read-nothing" << false << 0 << "read-nothing\n" << QString();
    QTest::newRow("in the working folder") << "basename \"$(pwd)\"" << false << 0 << "work\n" << QString();
    QTest::newRow("missing working folder") << "echo never" << true << -1 << QString() << QString();
    QTest::newRow("a background job holds the output") << "echo started; sleep 30 &" << false << 0 << "started\n"
        << "\n[Kelvane stopped the background jobs this command left running: they held its output open.]";
    QTest::newRow("a background job that lets go of the output") << "sleep 30 >/dev/null 2>&1 & echo started" << false << 0
                                                                  << "started\n" << QString();
}

void TestHostExec::commandsRunInTheLoginShell()
{
    QFETCH(QString, command);
    QFETCH(bool, missingFolder);
    QFETCH(qint32, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    HostFixture f;
    // The shell comes from SHELL; a recording one shows how it is called.
    test::FakeExecutables bin;
    const QString argsFile = f.env.path(QStringLiteral("shell-args"));
    const QString shell = bin.addScript(QStringLiteral("recording-shell"),
                                        QStringLiteral("printf '%s\\n' \"$@\" > '") + argsFile + QStringLiteral("'\nexec /bin/sh \"$@\"\n"));
    f.env.setVariable("SHELL", shell.toLocal8Bit());
    const QString folder = missingFolder ? f.env.path(QStringLiteral("gone")) : f.workdir();
    QElapsedTimer clock;
    clock.start();
    const std::optional<HostExecReply> reply = runOnHost(*f.backend, command, folder);
    QVERIFY(reply);
    QVERIFY2(clock.elapsed() < 10'000, "the reply waited for a background job");
    const auto &result = ranOf(*reply);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.stdout, out);
    // The credential files go with the command, also when it could not be started.
    QCOMPARE(f.credentials->provisions, 1);
    QCOMPARE(f.credentials->cleanUps, 1);
    if (missingFolder) {
        QVERIFY2(result.stderr.startsWith(QStringLiteral("Failed to launch host command: Could not start: ") + shell + QStringLiteral(": ")),
                 qPrintable(result.stderr));
        return;
    }
    QCOMPARE(result.stderr, err);
    QFile args(argsFile);
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("-lc\n") + command + QLatin1Char('\n'));
}

void TestHostExec::gitHubCredentialsFollowTheSandboxSetting_data()
{
    QTest::addColumn<int>("setting"); // 0 absent, 1 true, 2 false, 3 not a bool
    QTest::addColumn<QString>("out");
    QTest::addColumn<int>("provisions");

    // The unterminated last piece gets its line feed like every line.
    QTest::newRow("unset: allowed") << 0 << "ghp_secret|\n" << 1;
    QTest::newRow("allowed") << 1 << "ghp_secret|\n" << 1;
    QTest::newRow("kept out of the sandbox") << 2 << "|\n" << 0;
    QTest::newRow("not a bool: allowed") << 3 << "ghp_secret|\n" << 1;
}

void TestHostExec::gitHubCredentialsFollowTheSandboxSetting()
{
    QFETCH(int, setting);
    QFETCH(QString, out);
    QFETCH(int, provisions);

    HostFixture f;
    f.credentials->environment = {{QStringLiteral("GH_TOKEN"), QStringLiteral("ghp_secret")},
                                  {QStringLiteral("GH_CONFIG_DIR"), QStringLiteral("/tmp/kelvane-githost-x/gh")}};
    const QString key = QString(SettingsKeys::kGitHubAvailableInSandbox);
    if (setting == 1)
        f.settings.setBool(key, true);
    else if (setting == 2)
        f.settings.setBool(key, false);
    else if (setting == 3)
        f.settings.setString(key, QStringLiteral("no"));
    f.env.setVariable("GH_TOKEN", std::nullopt);
    f.env.setVariable("GH_CONFIG_DIR", std::nullopt);
    const std::optional<HostExecReply> reply = runOnHost(*f.backend, QStringLiteral("printf '%s|%s' \"$GH_TOKEN\" \"$GH_CONFIG_DIR\""), f.workdir());
    QVERIFY(reply);
    QCOMPARE(ranOf(*reply).stdout, out);
    QCOMPARE(f.credentials->provisions, provisions);
    QCOMPARE(f.credentials->cleanUps, provisions);
}

void TestHostExec::firstCommandIsPutToTheUser_data()
{
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("interrupts");

    QTest::newRow("allow") << Decision::allow() << ran(0, QStringLiteral("original\n")) << false;
    QTest::newRow("an edited input is ignored") << Decision::allow(JSONValue::parse(R"({"command":"echo edited"})"))
                                                << ran(0, QStringLiteral("original\n")) << false;
    QTest::newRow("deny") << Decision::deny() << denied(QStringLiteral("The user denied host execution.")) << false;
    QTest::newRow("deny with a reason") << Decision::deny(QStringLiteral("not on my laptop"))
                                        << denied(QStringLiteral("not on my laptop")) << false;
    QTest::newRow("cancel run") << Decision::cancelRun() << denied(QStringLiteral("The user cancelled the run.")) << true;
}

void TestHostExec::firstCommandIsPutToTheUser()
{
    QFETCH(Decision, decision);
    QFETCH(QString, reply);
    QFETCH(bool, interrupts);

    HostFixture f;
    f.process->fatalSignals = {};
    // A rule for the tool and auto mode play no part for host commands.
    AgentEventStream stream = f.startRun();
    const auto answer = f.callHostExec(QStringLiteral("echo original"));
    const auto asked = f.nextQuestion(answer);
    QVERIFY(asked);
    QCOMPARE(asked->toolName, QStringLiteral("mcp__kelvane__host_exec"));
    QCOMPARE(asked->input, JSONValue::parse(R"({"command":"echo original"})"));
    QCOMPARE(asked->title, QStringLiteral("Run on host: echo original"));
    QCOMPARE(asked->risk, Risk::hostExec);
    QCOMPARE(asked->toolCallID, std::nullopt);
    QCOMPARE(asked->sessionID, SessionID(QStringLiteral("CHAT-1")));
    f.answer(*asked, decision);
    QCOMPARE(HostFixture::waitFor(answer), reply);
    QCOMPARE(f.process->signalsReceived, interrupts ? QList<int>{SIGINT} : QList<int>{});

    const std::optional<test::CollectedRun> run = f.endRun(std::move(stream));
    QVERIFY(run);
    QCOMPARE(run->cases(), (QList<Case>{Case::approvalRequested, Case::approvalResolved, Case::turnCompleted, Case::runFinished}));
    QCOMPARE(run->events.first().nativeType(), QStringLiteral("mcp/tools/call"));
    QCOMPARE(run->events.last().kind().as<RunFinished>()->outcome,
             interrupts ? RunFinished::Outcome::interrupted : RunFinished::Outcome::completed);
    // Without a standing grant the next command is asked again.
    QVERIFY(!f.backend->approvals()->cachedDecision(QStringLiteral("mcp__kelvane__host_exec"), asked->input));
}

void TestHostExec::allowAlwaysGrantsLaterRuns()
{
    HostFixture f;
    AgentEventStream stream = f.startRun();
    auto first = f.callHostExec(QStringLiteral("echo one"));
    f.answer(*f.nextQuestion(first), Decision::allowAlways(AlwaysScope::session));
    QCOMPARE(HostFixture::waitFor(first), ran(0, QStringLiteral("one\n")));
    // Another command, not asked.
    auto second = f.callHostExec(QStringLiteral("echo two"));
    QCOMPARE(f.nextQuestion(second), std::nullopt);
    QCOMPARE(HostFixture::waitFor(second), ran(0, QStringLiteral("two\n")));
    QVERIFY(f.endRun(std::move(stream)));

    // A later run of the chat keeps the grant; the conflict check still applies.
    AgentEventStream later = f.startRun();
    f.arbiter->clearances.push_back(HostCommandClearance::conflict({conflict("Build", "make")}));
    auto third = f.callHostExec(QStringLiteral("make"));
    const auto asked = f.nextQuestion(third);
    QVERIFY(asked);
    QVERIFY(asked->input["host_command_conflict"].has_value());
    f.answer(*asked, Decision::deny());
    QVERIFY(HostFixture::waitFor(third).contains(QStringLiteral("Not run: a similar host command")));
    QVERIFY(f.endRun(std::move(later)));
}

void TestHostExec::conflictingCommands_data()
{
    QTest::addColumn<bool>("conflicting");
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("log");

    const QString begin = QStringLiteral("begin CHAT-1 echo built plain");
    const QString forced = QStringLiteral("begin CHAT-1 echo built override");
    const QString end = QStringLiteral("end CHAT-1");
    const QList<HostCommandConflict> two{conflict("Build", "make -j8\n  all"), conflict("Docs", "make docs")};
    QTest::newRow("clear") << false << Decision::allow() << ran(0, QStringLiteral("built\n")) << QStringList{begin, end};
    QTest::newRow("run anyway") << true << Decision::allow() << ran(0, QStringLiteral("built\n")) << QStringList{begin, forced, end};
    QTest::newRow("run anyway, always") << true << Decision::allowAlways(AlwaysScope::toolName) << ran(0, QStringLiteral("built\n"))
                                        << QStringList{begin, forced, end};
    QTest::newRow("not now") << true << Decision::deny() << denied(ClaudeCodeBackend::hostConflictDenial(two)) << QStringList{begin};
}

void TestHostExec::conflictingCommands()
{
    QFETCH(bool, conflicting);
    QFETCH(Decision, decision);
    QFETCH(QString, reply);
    QFETCH(QStringList, log);

    HostFixture f;
    AgentEventStream stream = f.startRun();
    if (conflicting)
        f.arbiter->clearances.push_back(HostCommandClearance::conflict({conflict("Build", "make -j8\n  all"), conflict("Docs", "make docs")}));
    auto answer = f.callHostExec(QStringLiteral("echo built"));
    f.answer(*f.nextQuestion(answer), Decision::allow());
    if (conflicting) {
        const auto asked = f.nextQuestion(answer);
        QVERIFY(asked);
        QCOMPARE(asked->title, QStringLiteral("Possible conflict with sessions 'Build' and 'Docs': a similar host command is already running"));
        QCOMPARE(asked->input, JSONValue::parse(R"({"command":"echo built","host_command_conflict":{"with":[)"
                                                R"({"command":"make -j8\n  all","reason":"both are build/compile commands","session":"Build"},)"
                                                R"({"command":"make docs","reason":"both are build/compile commands","session":"Docs"}]}})"));
        QCOMPARE(asked->risk, Risk::hostExec);
        f.answer(*asked, decision);
    }
    QCOMPARE(HostFixture::waitFor(answer), reply);
    QCOMPARE(f.arbiter->log, log);
    // An allow-always on the conflict question grants nothing: the next command is asked.
    auto next = f.callHostExec(QStringLiteral("true"));
    QVERIFY(f.nextQuestion(next));
    QVERIFY(f.endRun(std::move(stream)));
}

void TestHostExec::conflictTexts_data()
{
    QTest::addColumn<QList<HostCommandConflict>>("conflicts");
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("detail");

    QTest::newRow("none") << QList<HostCommandConflict>{} << "another session" << QString();
    QTest::newRow("one") << QList<HostCommandConflict>{conflict("A", "make")} << "session 'A'" << " (A is running `make`)";
    QTest::newRow("two") << QList<HostCommandConflict>{conflict("A", "  make\nall "), conflict("B", "x")} << "sessions 'A' and 'B'"
                         << " (A is running `make all`)";
    QTest::newRow("three") << QList<HostCommandConflict>{conflict("A", "a"), conflict("B", "b"), conflict("C", "c")}
                           << "sessions 'A', 'B', and 1 more" << " (A is running `a`)";
    QTest::newRow("five") << QList<HostCommandConflict>{conflict("A", "a"), conflict("B", "b"), conflict("C", "c"), conflict("D", "d"),
                                                        conflict("E", "e")}
                          << "sessions 'A', 'B', and 3 more" << " (A is running `a`)";
}

void TestHostExec::conflictTexts()
{
    QFETCH(QList<HostCommandConflict>, conflicts);
    QFETCH(QString, names);
    QFETCH(QString, detail);
    QCOMPARE(ClaudeCodeBackend::conflictSessionNames(conflicts), names);
    QCOMPARE(ClaudeCodeBackend::hostConflictDenial(conflicts),
             QStringLiteral("Not run: a similar host command is already in progress in ") + names + detail
                 + QStringLiteral(". To avoid two host commands colliding (e.g. simultaneous builds sharing the host, or a "
                                  "shared trunk's build directory), the user chose not to run both at once. Wait for the other "
                                  "to finish and retry, or run a non-overlapping command."));
}

void TestHostExec::commandLineForTitles()
{
    QString command;
    for (int i = 0; i < 20; ++i)
        command += QStringLiteral("echo %1234\n").arg(i % 10); // 10 characters a line, 200 in all
    const QString line = ClaudeCodeBackend::hostCommandLine(command);
    QCOMPARE(line, command.left(79).replace(QLatin1Char('\n'), QLatin1Char(' ')) + QStringLiteral("…"));
    QCOMPARE(ClaudeCodeBackend::hostCommandLine(QStringLiteral(" \tswift build\u00a0")), QStringLiteral("swift build"));
    QCOMPARE(ClaudeCodeBackend::hostCommandLine(QString(80, QLatin1Char('x'))), QString(80, QLatin1Char('x')));
}

void TestHostExec::shutdownEndsHostCommands()
{
    HostFixture f;
    AgentEventStream stream = f.startRun();
    auto granted = f.callHostExec(QStringLiteral("true"));
    f.answer(*f.nextQuestion(granted), Decision::allowAlways(AlwaysScope::toolName));
    HostFixture::waitFor(granted);

    // A command that would run for a minute, with a descendant of its own.
    const QString pidFile = f.env.path(QStringLiteral("sleeper.pid"));
    auto running = f.callHostExec(QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile));
    QVERIFY(QTest::qWaitFor([&] { return QFile(pidFile).size() > 0; }, kHostExecLimitMs));
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t sleeper = pid_t(file.readAll().trimmed().toInt());
    QVERIFY(sleeper > 0);

    QVERIFY(test::awaitWithin(f.backend->shutdown(), kHostExecLimitMs).finished);
    QCOMPARE(HostFixture::waitFor(running), ran(128 + SIGTERM, QString()));
    QVERIFY(QTest::qWaitFor([&] { return !isAlive(sleeper); }, kHostExecLimitMs));

    // Nothing new starts on the host once the chat is shut down (a call already on its way
    // past the token's removal).
    auto late = test::awaitWithin(f.backend->handleHostExecCall({QStringLiteral("echo late")}, f.workdir()), kHostExecLimitMs);
    QVERIFY(late.finished);
    QCOMPARE(late.value->wireJSON(), denied(QStringLiteral("Session terminated")));
    auto outcome = test::awaitWithin(test::collect(std::move(stream)), kHostExecLimitMs);
    QVERIFY(outcome.finished);
}

void TestHostExec::backgroundJobsHoldingTheOutputAreStopped()
{
    HostFixture f;
    f.env.setVariable("SHELL", "/bin/sh");
    const QString groupFile = f.env.path(QStringLiteral("group"));
    // The shell leads the command's own process group; its background job is in it.
    const std::optional<HostExecReply> reply =
        runOnHost(*f.backend, QStringLiteral("echo $$ > '") + groupFile + QStringLiteral("'; sleep 30 &"), f.workdir());
    QVERIFY(reply);
    QFile file(groupFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t group = pid_t(file.readAll().trimmed().toInt());
    QVERIFY(group > 0);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(-group, 0) != 0 && errno == ESRCH, 10'000);
}

QTEST_GUILESS_MAIN(TestHostExec)
#include "tst_claudehostexec.moc"
