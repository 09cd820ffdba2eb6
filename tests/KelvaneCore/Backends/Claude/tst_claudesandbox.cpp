// Sandboxed runs of the Claude Code backend with a recording container manager and a scripted
// process, and the order in which gated tool calls are answered.
#include "AppStore/Coordination/StoreLocks.h"
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/BackendDiagnostics.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "Sandbox/NoContainerEngine.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "SessionFakes.h"
#include "TestEnvironment.h"
#include "Transcript/Transcript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtTest/QTest>

#include <csignal>
#include <stdexcept>
#include <sys/stat.h>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;
using Reply = MCPApprovalServer::Reply;

Q_DECLARE_METATYPE(ConflictResolution)

namespace {

constexpr int kSandboxLimitMs = 20000;
const QByteArray kResultLine = R"({"type":"result","subtype":"success","is_error":false,"result":"Done."})";

struct SandboxFixture
{
    explicit SandboxFixture(bool withCoordinator = true, std::chrono::milliseconds stallDelay = std::chrono::seconds(60))
    {
        manager->physicalPrefix = QStringLiteral("phys-");
        manager->execHook = [this](const test::FakeContainerManager::ExecCall &) { return process; };
        if (withCoordinator) {
            coordinator = std::make_shared<ConflictCoordinator>();
            coordinator->setArbiter(arbiter);
        }
        ClaudeCodeBackend::Configuration config;
        config.executable = QStringLiteral("claude");
        config.stalledStartDelay = stallDelay;
        backend = ClaudeCodeBackend::create(
            config, ClaudeCodeBackend::Services{server, nullptr, manager, coordinator, registry, credentials, &settings});
    }

    ContainerSpec container(const QString &name = QStringLiteral("chat-1"), bool socket = true) const
    {
        ContainerSpec::Fields f;
        f.name = name;
        f.image = QStringLiteral("kelvane/sandbox:1");
        f.workdir = QStringLiteral("/work");
        f.env = {{QStringLiteral("FOO"), QStringLiteral("bar")}};
        f.claudeHomeWritable = env.path(QStringLiteral("claude-home"));
        f.runFilesHost = env.path(QStringLiteral("run-files/") + name);
        QDir().mkpath(f.runFilesHost);
        f.installGitInterceptor = true;
        f.runAsUID = 1000;
        f.runAsGID = 1001;
        if (socket)
            f.controlSocketHostPath = env.path(QStringLiteral("runtime/ctl/") + name + QStringLiteral(".sock"));
        return ContainerSpec(f);
    }

    RunSpec run(std::optional<ContainerSpec> spec, bool autoApprove = false) const
    {
        RunSpec r;
        r.sessionID = SessionID(QStringLiteral("CHAT-1"));
        r.worktree = env.path(QStringLiteral("worktree"));
        r.prompt = AgentInput::fromText(QStringLiteral("Hello"));
        r.autoApprove = autoApprove;
        r.container = std::move(spec);
        return r;
    }

    // Starts a run and waits until its process has been given the prompt.
    AgentEventStream startRun(const RunSpec &spec)
    {
        AgentEventStream stream = backend->start(spec);
        if (!QTest::qWaitFor([&] { return !process->writtenLines.isEmpty(); }, kSandboxLimitMs))
            QTest::qFail("the run did not start", __FILE__, __LINE__);
        return stream;
    }

    [[nodiscard]] QString configPath(int exec = 0) const
    {
        const QStringList argv = manager->execs.value(exec).argv;
        return argv.value(argv.indexOf(QStringLiteral("--mcp-config")) + 1);
    }
    // Where the host wrote what the guest reads at configPath().
    [[nodiscard]] QString hostConfigPath(int exec = 0) const
    {
        const QString guest = configPath(exec);
        if (!guest.startsWith(ContainerSpec::kRunFilesGuestPath.toString() + u'/'))
            return {};
        const QString name = guest.mid(ContainerSpec::kRunFilesGuestPath.size() + 1);
        for (const ContainerSpec &spec : manager->ensured) {
            const QString file = spec.runFilesHost() + u'/' + name;
            if (QFileInfo::exists(file))
                return file;
        }
        return {};
    }
    [[nodiscard]] test::MCPEndpoint endpoint(int exec = 0) const
    {
        QFile file(hostConfigPath(exec));
        if (!file.open(QIODevice::ReadOnly)) {
            QTest::qFail("no MCP configuration", __FILE__, __LINE__);
            return {};
        }
        return *test::parseMCPConfig(file.readAll());
    }

    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<MCPApprovalServer> server = std::make_shared<MCPApprovalServer>();
    std::shared_ptr<test::FakeContainerManager> manager = std::make_shared<test::FakeContainerManager>();
    std::shared_ptr<test::FakeArbiter> arbiter = std::make_shared<test::FakeArbiter>();
    std::shared_ptr<ConflictCoordinator> coordinator;
    std::shared_ptr<ApprovalServerRegistry> registry = std::make_shared<ApprovalServerRegistry>();
    std::shared_ptr<test::FakeGitHubCredentials> credentials = std::make_shared<test::FakeGitHubCredentials>();
    std::shared_ptr<test::FakeProcessHandle> process = std::make_shared<test::FakeProcessHandle>();
    std::shared_ptr<ClaudeCodeBackend> backend;
};

bool registered(MCPApprovalServer &server, const QString &token)
{
    HTTPRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/mcp");
    request.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const auto outcome = test::awaitWithin(server.handle(request), kSandboxLimitMs);
    return outcome.value && outcome.value->status == 200;
}

// Starts a tool call; its answer lands in the slot.
std::shared_ptr<std::optional<QString>> startToolCall(MCPApprovalServer &server, const QString &token, const QString &tool,
                                                      const JSONValue &arguments)
{
    auto slot = std::make_shared<std::optional<QString>>();
    [](MCPApprovalServer &server, QString token, QString tool, JSONValue arguments,
       std::shared_ptr<std::optional<QString>> slot) -> QCoro::Task<void> {
        const QString text = co_await test::callTool(server, token, tool, arguments);
        *slot = text;
    }(server, token, tool, arguments, slot);
    return slot;
}

std::shared_ptr<std::optional<Reply>> startApproval(ClaudeCodeBackend &backend, MCPApprovalServer::ApprovalCall call)
{
    auto slot = std::make_shared<std::optional<Reply>>();
    [](ClaudeCodeBackend &backend, MCPApprovalServer::ApprovalCall call, std::shared_ptr<std::optional<Reply>> slot) -> QCoro::Task<void> {
        const Reply reply = co_await backend.handleApprovalCall(std::move(call));
        *slot = reply;
    }(backend, std::move(call), slot);
    return slot;
}

JSONValue approveArguments(const char *tool, const char *input)
{
    return JSONValue::object({{QStringLiteral("tool_name"), tool}, {QStringLiteral("input"), JSONValue::parse(input)}});
}

} // namespace

class TestClaudeSandbox final : public QObject
{
    Q_OBJECT

private slots:
    void runThroughTheControlSocket();
    void sharedControlContainerUsesTheRegistryServer();
    void containerRunWithoutSocketIsRefused();
    void stalledStartIsReportedAndKilled_data();
    void stalledStartIsReportedAndKilled();
    void interruptWhileTheContainerStarts();
    void watchdogStaysQuiet_data();
    void watchdogStaysQuiet();
    void containerKillIsDiagnosed();
    void parkedCallsEndWithTheRun_data();
    void parkedCallsEndWithTheRun();
    void setupFailures_data();
    void setupFailures();
    void approvalOrder_data();
    void approvalOrder();
    void reportsAndEditsReachTheStoresLockSide();
};

void TestClaudeSandbox::runThroughTheControlSocket()
{
    SandboxFixture f;
    f.settings.setBool(QString(SettingsKeys::kCommandTracingEnabled), true);
    const ContainerSpec spec = f.container();
    AgentEventStream stream = f.startRun(f.run(spec));

    QCOMPARE(f.manager->log, (QStringList{QStringLiteral("ensureRunning chat-1"), QStringLiteral("exec phys-chat-1")}));
    const test::FakeContainerManager::ExecCall exec = f.manager->execs.first();
    QCOMPARE(exec.workdir, QStringLiteral("/work"));
    QCOMPARE(exec.uid, 1000);
    QCOMPARE(exec.gid, 1001);
    QCOMPARE(exec.argv.first(), QStringLiteral("claude"));
    QCOMPARE(exec.argv.mid(1, 2), (QStringList{QStringLiteral("-p"), QStringLiteral("--output-format")}));
    QVERIFY(exec.argv.contains(QStringLiteral("mcp__kelvane__check_conflict"), Qt::CaseSensitive)
            || exec.argv.join(QLatin1Char(' ')).contains(QStringLiteral("mcp__kelvane__check_conflict")));

    // The configuration sits in the container's run files, which the guest reads and cannot
    // write, readable by us alone; nothing of it is in the agent home the guest writes.
    QVERIFY2(f.configPath().startsWith(QStringLiteral("/kelvane/run/claude-run-")), qPrintable(f.configPath()));
    const QString configPath = f.hostConfigPath();
    QVERIFY(configPath.startsWith(spec.runFilesHost() + u'/'));
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(configPath).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(QDir(spec.claudeHomeWritable()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
    const test::MCPEndpoint endpoint = f.endpoint();
    QCOMPARE(endpoint.url, QStringLiteral("http://127.0.0.1:9099/mcp"));
    QVERIFY(f.server->isUnixSocketListening(*spec.controlSocketHostPath()));
    // No TCP listener at all while the container run goes on.
    QCOMPARE(f.server->port(), quint16(0));

    // Container environment, then the hooks for the bridged address, the token and the chat.
    QCOMPARE(exec.env.value(QStringLiteral("FOO")), QStringLiteral("bar"));
    QCOMPARE(exec.env.value(QStringLiteral("MCP_TIMEOUT")), QStringLiteral("60000"));
    QCOMPARE(exec.env.value(QStringLiteral("KELVANE_GIT_HOOK_URL")), QStringLiteral("http://127.0.0.1:9099/git-event"));
    QCOMPARE(exec.env.value(QStringLiteral("KELVANE_CMD_HOOK_URL")), QStringLiteral("http://127.0.0.1:9099/command-event"));
    QCOMPARE(exec.env.value(QStringLiteral("KELVANE_HOOK_TOKEN")), endpoint.token);
    QCOMPARE(exec.env.value(QStringLiteral("KELVANE_SESSION_ID")), QStringLiteral("CHAT-1"));
    QCOMPARE(exec.env.value(QStringLiteral("BASH_ENV")), QStringLiteral("/usr/local/lib/kelvane/trace.sh"));
    QVERIFY(!exec.env.contains(QStringLiteral("GH_TOKEN")));
    QCOMPARE(f.credentials->provisions, 0);

    QCOMPARE(f.process->writtenLines, QList<QByteArray>{claudeUserMessageLine(AgentInput::fromText(QStringLiteral("Hello")))});
    QVERIFY(f.process->stdinClosed);

    // Reports go to the arbiter under the run's chat, whatever chat they name themselves.
    HTTPRequest report;
    report.method = QStringLiteral("POST");
    report.path = QStringLiteral("/git-event");
    report.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + endpoint.token);
    report.body = R"({"argv":["commit","-m","x"],"cwd":"/work","exitCode":0,"subcommand":"commit","sessionId":"OTHER"})";
    QCOMPARE(test::awaitWithin(f.server->handle(report), kSandboxLimitMs).value->status, 202);
    const auto conflict = startToolCall(*f.server, endpoint.token, QStringLiteral("check_conflict"),
                                        JSONValue::parse(R"({"task":"refactor","files":["a.txt"]})"));
    QVERIFY(QTest::qWaitFor([&] { return conflict->has_value() && f.arbiter->log.size() == 2; }, kSandboxLimitMs));
    QCOMPARE(f.arbiter->log, (QStringList{QStringLiteral("arbitrate CHAT-1 [refactor] a.txt"), QStringLiteral("git CHAT-1 commit -m x 0")}));
    QCOMPARE(**conflict, QStringLiteral(R"({"conflict":false})"));

    f.process->printLine(kResultLine);
    f.process->exit(0);
    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);
    QVERIFY(!run->error);
    QCOMPARE(run->cases(), (QList<Case>{Case::turnCompleted, Case::runFinished}));
    QCOMPARE(f.manager->log.last(), QStringLiteral("finished phys-chat-1"));
    QVERIFY(!QFileInfo::exists(configPath));
    QVERIFY(QFileInfo(spec.runFilesHost()).isDir());
    QVERIFY(!registered(*f.server, endpoint.token));
}

void TestClaudeSandbox::sharedControlContainerUsesTheRegistryServer()
{
    SandboxFixture first;
    SandboxFixture second;
    // Both chats share one registry, as the application's backends do.
    second.registry = first.registry;
    second.backend = ClaudeCodeBackend::create(ClaudeCodeBackend::Configuration{},
                                               ClaudeCodeBackend::Services{second.server, nullptr, second.manager, nullptr,
                                                                           first.registry, nullptr, &second.settings});
    const QString name = QStringLiteral("kelvane-control-beta");
    ContainerSpec::Fields fields = first.container(name).fields();
    fields.controlSocketHostPath = first.env.path(QStringLiteral("runtime/control.sock"));
    const ContainerSpec spec(fields);
    AgentEventStream a = first.startRun(first.run(spec));
    AgentEventStream b = second.startRun(second.run(spec));
    const auto shared = first.registry->server(name);
    const QString tokenA = first.endpoint().token;
    const QString tokenB = second.endpoint().token;
    QVERIFY(tokenA != tokenB);
    QVERIFY(registered(*shared, tokenA));
    QVERIFY(registered(*shared, tokenB));
    QVERIFY(!registered(*first.server, tokenA));
    QVERIFY(!registered(*second.server, tokenB));
    QCOMPARE(first.endpoint().url, QStringLiteral("http://127.0.0.1:9099/mcp"));
    first.process->exit(0);
    second.process->exit(0);
    QVERIFY(test::collectRun(std::move(a)));
    QVERIFY(test::collectRun(std::move(b)));
    QVERIFY(!registered(*shared, tokenA));
    QVERIFY(!registered(*shared, tokenB));
    // The shared server keeps its socket for later runs.
    QVERIFY(shared->isUnixSocketListening(*spec.controlSocketHostPath()));
}

void TestClaudeSandbox::containerRunWithoutSocketIsRefused()
{
    // The container's network cannot reach this computer, and no port is opened to it: without
    // its socket folder the agent could not reach the approval server.
    SandboxFixture f;
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(f.container(QStringLiteral("chat-1"), false))));
    QVERIFY(run);
    QVERIFY(run->events.isEmpty());
    QCOMPARE(run->errorText(),
             QStringLiteral("Could not start: container chat-1 has no control socket (control endpoint unreachable)"));
    QCOMPARE(f.manager->log, QStringList());
    QCOMPARE(f.server->port(), quint16(0));
}

void TestClaudeSandbox::stalledStartIsReportedAndKilled_data()
{
    QTest::addColumn<bool>("containerRunning");
    QTest::addColumn<QString>("note");
    QTest::newRow("container still running") << true
                                             << QStringLiteral("(The container is still running — this is a stdio relay stall, not an out-of-memory kill.)");
    QTest::newRow("container gone") << false << QStringLiteral("(The container is no longer reachable — it may have stopped or crashed.)");
}

void TestClaudeSandbox::stalledStartIsReportedAndKilled()
{
    QFETCH(bool, containerRunning);
    QFETCH(QString, note);

    SandboxFixture f(true, std::chrono::milliseconds(150));
    f.manager->diagnosis.containerRunning = containerRunning;
    AgentEventStream stream = f.startRun(f.run(f.container()));
    f.process->printErrorLine("booting");
    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);
    QVERIFY(!run->error);
    QCOMPARE(run->cases(), (QList<Case>{Case::error, Case::runFinished}));
    const AgentError error = *run->events.first().kind().as<AgentError>();
    QVERIFY(error.recoverable);
    QCOMPARE(error.message,
             QStringLiteral("The agent started inside the container but produced no output within 0.15s. It reached the "
                            "approval server, so it is running, but its output never streamed back — the container's stdio "
                            "transport stalled. This is usually transient; run the turn again.\n\nLast container stderr:\n"
                            "booting\n\n")
                 + note);
    QCOMPARE(run->events.first().nativeType(), std::nullopt);
    QCOMPARE(run->events.last().kind().as<RunFinished>()->outcome, RunFinished::Outcome::errored);
    QCOMPARE(f.process->signalsReceived, QList<int>{9});
    QVERIFY(f.process->forceCloseCount >= 1);
    QVERIFY(f.manager->log.contains(QStringLiteral("diagnose phys-chat-1")));
}

// The user stops the chat while its container is still starting: the tool must not run its turn.
void TestClaudeSandbox::interruptWhileTheContainerStarts()
{
    SandboxFixture f;
    const AsyncLatch<bool> started;
    f.manager->holdEnsure = started;
    AgentEventStream stream = f.backend->start(f.run(f.container()));
    QTRY_COMPARE(f.manager->ensured.size(), 1);
    QVERIFY(test::awaitWithin(f.backend->interrupt(), kSandboxLimitMs).finished);
    QCOMPARE(f.process->signalsReceived, QList<int>{});
    started.set(true);

    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);
    QVERIFY(!run->error);
    QCOMPARE(f.process->signalsReceived, QList<int>{2});
    QCOMPARE(run->cases(), QList<Case>{Case::runFinished});
    QCOMPARE(run->events.last().kind().as<RunFinished>()->outcome, RunFinished::Outcome::interrupted);
}

void TestClaudeSandbox::watchdogStaysQuiet_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("output in time") << false;
    QTest::newRow("interrupted") << true;
}

void TestClaudeSandbox::watchdogStaysQuiet()
{
    QFETCH(bool, interrupt);

    SandboxFixture f(true, std::chrono::milliseconds(100));
    f.process->fatalSignals = {};
    AgentEventStream stream = f.startRun(f.run(f.container()));
    if (interrupt)
        QVERIFY(test::awaitWithin(f.backend->interrupt(), kSandboxLimitMs).finished);
    else
        f.process->printLine(kResultLine);
    QTest::qWait(400);
    f.process->exit(interrupt ? 130 : 0);
    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);
    QCOMPARE(run->ofCase(Case::error).size(), 0);
    QCOMPARE(run->events.last().kind().as<RunFinished>()->outcome,
             interrupt ? RunFinished::Outcome::interrupted : RunFinished::Outcome::completed);
    QCOMPARE(f.process->signalsReceived, interrupt ? QList<int>{2} : QList<int>{});
    QVERIFY(!f.manager->log.contains(QStringLiteral("diagnose phys-chat-1")));
}

void TestClaudeSandbox::containerKillIsDiagnosed()
{
    SandboxFixture f;
    f.manager->diagnosis = ContainerKillDiagnosis{true, 2, ContainerResourceSample{0, 3ull << 30, 4ull << 30}};
    AgentEventStream stream = f.startRun(f.run(f.container()));
    f.process->printErrorLine("Killed");
    f.process->exit(137);
    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);
    QCOMPARE(run->cases(), (QList<Case>{Case::error, Case::runFinished}));
    QCOMPARE(run->events.first().kind().as<AgentError>()->message,
             BackendDiagnostics::containerKillMessage(QStringLiteral("claude"), f.manager->diagnosis, QStringLiteral("Killed")));
    QVERIFY(run->events.first().kind().as<AgentError>()->message.contains(QStringLiteral("OOM-killed 2 processes")));
    QCOMPARE(run->events.last().kind().as<RunFinished>()->outcome, RunFinished::Outcome::errored);
}

void TestClaudeSandbox::parkedCallsEndWithTheRun_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QList<Case>>("cases");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("terminated");

    const QList<Case> asked{Case::approvalRequested};
    const QList<Case> ended{Case::approvalRequested, Case::runFinished};
    // Leaving without a result line is a failed run.
    QTest::newRow("the tool exits") << 0 << "Run ended" << QList<Case>{Case::approvalRequested, Case::error, Case::runFinished}
                                    << int(RunFinished::Outcome::errored) << QString() << false;
    QTest::newRow("interrupted, then the tool exits") << 1 << "Run ended" << ended << int(RunFinished::Outcome::interrupted) << QString() << false;
    // The agent is not left running after its run broke.
    QTest::newRow("output breaks") << 2 << "Run failed" << asked << -1 << "relay lost" << true;
    QTest::newRow("output breaks after an interrupt") << 3 << "Run interrupted" << ended << int(RunFinished::Outcome::interrupted)
                                                      << QString() << true;
    // Shutdown answers the call while the run still streams, so its resolution is seen.
    QTest::newRow("shutdown") << 4 << "Session terminated"
                              << QList<Case>{Case::approvalRequested, Case::approvalResolved, Case::runFinished} << int(RunFinished::Outcome::completed) << QString() << true;
}

void TestClaudeSandbox::parkedCallsEndWithTheRun()
{
    QFETCH(int, ending);
    QFETCH(QString, reason);
    QFETCH(QList<Case>, cases);
    QFETCH(int, outcome);
    QFETCH(QString, error);
    QFETCH(bool, terminated);

    SandboxFixture f;
    f.process->fatalSignals = {SIGTERM};
    AgentEventStream stream = f.startRun(f.run(f.container()));
    const QString token = f.endpoint().token;
    const auto parked = startToolCall(*f.server, token, QStringLiteral("approve"), approveArguments("Bash", R"({"command":"make"})"));
    QVERIFY(QTest::qWaitFor([&] { return f.backend->approvals()->outstandingRequests().size() == 1; }, kSandboxLimitMs));
    if (ending == 1 || ending == 3)
        QVERIFY(test::awaitWithin(f.backend->interrupt(), kSandboxLimitMs).finished);
    switch (ending) {
    case 0:
        f.process->exit(0);
        break;
    case 1:
        f.process->exit(130);
        break;
    case 2:
    case 3:
        f.process->failOutput(std::make_exception_ptr(std::runtime_error("relay lost")));
        break;
    case 4:
        QVERIFY(test::awaitWithin(f.backend->shutdown(), kSandboxLimitMs).finished);
        break;
    }
    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);

    QCOMPARE(run->errorText(), error);
    QCOMPARE(run->cases(), cases);
    if (outcome >= 0)
        QCOMPARE(int(run->events.last().kind().as<RunFinished>()->outcome), outcome);
    QVERIFY(QTest::qWaitFor([&] { return parked->has_value(); }, kSandboxLimitMs));
    QCOMPARE(**parked, QStringLiteral(R"({"behavior":"deny","message":"%1"})").arg(reason));
    QCOMPARE(f.process->signalsReceived.contains(SIGTERM), terminated);
    QCOMPARE(f.manager->log.last(), QStringLiteral("finished phys-chat-1"));
    QVERIFY(!registered(*f.server, token));
}

void TestClaudeSandbox::setupFailures_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("container not running") << 0 << QStringLiteral("Container \"phys-chat-1\" isn't running.")
                                           << QStringList{QStringLiteral("ensureRunning chat-1")};
    QTest::newRow("exec refused") << 1 << QStringLiteral("Container \"phys-chat-1\" isn't running.")
                                  << QStringList{QStringLiteral("ensureRunning chat-1"), QStringLiteral("exec phys-chat-1"),
                                                 QStringLiteral("finished phys-chat-1")};
    QTest::newRow("no folder for the configuration")
        << 2 << QStringLiteral("Could not start: the sandbox has no folder for the MCP configuration")
        << QStringList{QStringLiteral("ensureRunning chat-1"), QStringLiteral("finished phys-chat-1")};
    // Never on this machine instead.
    const QString unavailable =
        QStringLiteral("Container runtime unavailable: this build of Kelvane has no container engine");
    QTest::newRow("no container manager") << 3 << unavailable << QStringList{};
    QTest::newRow("no container engine") << 4 << unavailable << QStringList{};
}

void TestClaudeSandbox::setupFailures()
{
    QFETCH(int, failure);
    QFETCH(QString, error);
    QFETCH(QStringList, log);

    SandboxFixture f;
    ContainerSpec::Fields fields = f.container().fields();
    f.manager->failEnsure = failure == 0;
    f.manager->failExec = failure == 1;
    if (failure == 2)
        fields.runFilesHost.clear();
    if (failure >= 3) {
        ClaudeCodeBackend::Configuration config;
        config.executable = QStringLiteral("/bin/true");
        const std::shared_ptr<ContainerManager> manager =
            failure == 4 ? std::make_shared<NoContainerEngine>() : std::shared_ptr<ContainerManager>();
        f.backend = ClaudeCodeBackend::create(config, ClaudeCodeBackend::Services{f.server, nullptr, manager, f.coordinator,
                                                                                  f.registry, f.credentials, &f.settings});
    }
    const std::optional<test::CollectedRun> run = test::collectRun(f.backend->start(f.run(ContainerSpec(fields))));
    QVERIFY(run);
    QVERIFY(run->events.isEmpty());
    QCOMPARE(run->errorText(), error);
    QCOMPARE(f.manager->log, log);
    QCOMPARE(f.credentials->provisions, 0);
}

void TestClaudeSandbox::approvalOrder_data()
{
    QTest::addColumn<bool>("coordinator");
    QTest::addColumn<bool>("autoApprove");
    QTest::addColumn<ConflictResolution>("arbitration");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("reply"); // empty: the user is asked

    const QString edit = QStringLiteral(R"({"file_path":"/work/a.txt","new_string":"b","old_string":"a"})");
    QTest::newRow("edit deferred") << true << false << ConflictResolution::deferred << QString() << "Edit" << edit
                                   << R"({"behavior":"deny","message":"This edit conflicts with another active Kelvane agent and was added to the to-do list. Stop now and do not edit — tell the user it was deferred."})";
    QTest::newRow("edit cancelled") << true << true << ConflictResolution::cancelled << QString() << "Edit" << edit
                                    << R"({"behavior":"deny","message":"This edit conflicts with another active Kelvane agent and the user cancelled it. Stop now and do not edit."})";
    QTest::newRow("proceed with a notice") << true << true << ConflictResolution::proceed << "Re-read a.txt" << "Edit" << edit
                                           << R"({"behavior":"deny","message":"Re-read a.txt"})";
    QTest::newRow("auto mode allows a write") << true << true << ConflictResolution::proceed << QString() << "Edit" << edit
                                              << QString(R"({"behavior":"allow","updatedInput":)") + edit + QLatin1Char('}');
    QTest::newRow("auto mode asks for a destructive call") << true << true << ConflictResolution::noConflict << QString() << "Bash"
                                                           << R"({"command":"rm -rf /"})" << QString();
    QTest::newRow("auto mode still asks a question") << true << true << ConflictResolution::noConflict << QString() << "AskUserQuestion"
                                                     << R"({"questions":[]})" << QString();
    QTest::newRow("auto mode without coordinator asks") << false << true << ConflictResolution::deferred << QString() << "Edit" << edit
                                                        << QString();
    QTest::newRow("no auto mode asks") << true << false << ConflictResolution::noConflict << QString() << "Bash"
                                       << R"({"command":"ls"})" << QString();
}

void TestClaudeSandbox::approvalOrder()
{
    QFETCH(bool, coordinator);
    QFETCH(bool, autoApprove);
    QFETCH(ConflictResolution, arbitration);
    QFETCH(QString, notice);
    QFETCH(QString, tool);
    QFETCH(QString, input);
    QFETCH(QString, reply);

    SandboxFixture f(coordinator);
    f.arbiter->outcome = ArbitrationOutcome{arbitration, notice.isEmpty() ? std::nullopt : std::optional(notice)};
    AgentEventStream stream = f.startRun(f.run(f.container(), autoApprove));
    const auto answer = startApproval(*f.backend, {tool, JSONValue::parse(input), QStringLiteral("toolu_1")});
    QVERIFY(QTest::qWaitFor([&] { return answer->has_value() || !f.backend->approvals()->outstandingRequests().isEmpty(); }, kSandboxLimitMs));
    if (reply.isEmpty()) {
        QVERIFY(!answer->has_value());
        const ApprovalRequest asked = f.backend->approvals()->outstandingRequests().first();
        QCOMPARE(asked.toolName, tool);
        QVERIFY(test::awaitWithin(f.backend->respond(asked.id, Decision::allow()), kSandboxLimitMs).finished);
        QVERIFY(QTest::qWaitFor([&] { return answer->has_value(); }, kSandboxLimitMs));
        QCOMPARE(**answer, Reply::allow(JSONValue::parse(input)));
    } else {
        QCOMPARE((*answer)->wireJSON(), reply);
    }
    f.process->exit(0);
    const std::optional<test::CollectedRun> run = test::collectRun(std::move(stream));
    QVERIFY(run);
    QCOMPARE(run->ofCase(Case::approvalRequested).size(), reply.isEmpty() ? 1 : 0);
    // Only edits are arbitrated, and only with a coordinator, each naming its tool call.
    QCOMPARE(f.arbiter->log.size(), coordinator && tool == QLatin1String("Edit") ? 1 : 0);
    if (!f.arbiter->log.isEmpty())
        QVERIFY2(f.arbiter->log.first().endsWith(QStringLiteral(" call=toolu_1")), qPrintable(f.arbiter->log.first()));
}

// The run's reports and its edit check, posted to the real approval server's routes, reach the
// store's lock side through the backend and the coordinator, under the run's chat.
void TestClaudeSandbox::reportsAndEditsReachTheStoresLockSide()
{
    SandboxFixture f;
    const Project project(ProjectID(QStringLiteral("P")), QStringLiteral("alpha"), f.env.path(QStringLiteral("control/alpha")),
                          GitRef("main"), std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt,
                          SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100), std::nullopt);
    Session session(SessionID(QStringLiteral("CHAT-1")), project.id(), BackendID::claudeCode, Timestamp(500));
    session.title = QStringLiteral("Fix the parser");
    session.status = SessionStatus::running;
    session.transcriptPath = f.env.path(QStringLiteral("sessions/CHAT-1.jsonl"));
    SessionHeader header;
    header.sessionID = session.id();
    auto writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(session.transcriptPath, header));
    const std::shared_ptr<SessionController> controller = SessionController::create(
        SessionController::Parts{session, std::make_shared<test::GatedBackend>(), writer, nullptr, project, std::nullopt,
                                 nullptr, true, {}, &Timestamp::now, &f.settings});
    const std::shared_ptr<StoreLocks> locks = StoreLocks::create([](std::chrono::milliseconds) -> QCoro::Task<void> {
        const AsyncLatch<bool> never;
        co_await never.wait();
    });
    StoreLocks::Host host;
    host.controller = [controller](const SessionID &id) {
        return id == controller->session().id() ? controller : nullptr;
    };
    host.projects = [project] { return QHash<ProjectID, Project>{{project.id(), project}}; };
    host.isControlled = [root = project.rootPath](const QString &path) { return path == root; };
    locks->attach(std::move(host));
    f.coordinator->setArbiter(locks);

    AgentEventStream stream = f.startRun(f.run(f.container()));
    const test::MCPEndpoint endpoint = f.endpoint();
    const auto post = [&](const QString &path, const QByteArray &body) {
        HTTPRequest report;
        report.method = QStringLiteral("POST");
        report.path = path;
        report.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + endpoint.token);
        report.body = body;
        return test::awaitWithin(f.server->handle(report), kSandboxLimitMs).value->status;
    };

    const auto edit = startToolCall(*f.server, endpoint.token, QStringLiteral("check_conflict"),
                                    JSONValue::parse(R"({"task":"refactor","files":["src/a.txt","./src//b.txt"]})"));
    QTRY_VERIFY_WITH_TIMEOUT(edit->has_value(), kSandboxLimitMs);
    // A granted lock is the arbiter's proceed.
    QVERIFY2(edit->value().contains(QLatin1String(R"("action":"proceed")")), qPrintable(edit->value()));
    QCOMPARE(locks->manager()->heldPaths(SessionID(QStringLiteral("CHAT-1"))),
             (QStringList{QStringLiteral("src/a.txt"), QStringLiteral("src/b.txt")}));

    QCOMPARE(post(QStringLiteral("/git-event"),
                  R"({"argv":["commit","-m","x"],"cwd":"/work","exitCode":0,"subcommand":"commit","sessionId":"OTHER"})"),
             202);
    QCOMPARE(post(QStringLiteral("/gh-event"), R"({"argv":["pr","close","7"],"cwd":"/work","exitCode":1,"subcommand":"pr"})"),
             202);
    QCOMPARE(post(QStringLiteral("/command-event"),
                  R"({"argv":["make","-j4"],"cwd":"/work","exitCode":2,"durationMs":40,"stdout":"","stderr":"  make: *** no rule\n"})"),
             202);
    QCOMPARE(post(QStringLiteral("/command-event"),
                  R"({"type":"command-batch","events":[{"line":"cd src && ls","cwd":"/work","exitCode":0}]})"),
             202);
    QTRY_COMPARE_WITH_TIMEOUT(locks->gitInterceptorEvents().size(), 2, kSandboxLimitMs);
    QTRY_COMPARE_WITH_TIMEOUT(locks->commandInterceptorEvents().size(), 2, kSandboxLimitMs);
    const GitInterceptorEvent gh = locks->gitInterceptorEvents().at(0);
    const GitInterceptorEvent git = locks->gitInterceptorEvents().at(1);
    QCOMPARE(git.sessionID, SessionID(QStringLiteral("CHAT-1")));
    QCOMPARE(git.sessionTitle, QStringLiteral("Fix the parser"));
    QCOMPARE(git.tool, InterceptorTool::git);
    QCOMPARE(git.kind, QStringLiteral("commit"));
    QCOMPARE(git.exitCode, qint64(0));
    QCOMPARE(gh.tool, InterceptorTool::gh);
    QCOMPARE(gh.exitCode, qint64(1));
    const CommandInterceptorEvent traced = locks->commandInterceptorEvents().at(0);
    QCOMPARE(traced.command, QStringLiteral("cd"));
    QCOMPARE(traced.source, CommandInterceptorEvent::Source::tracer);
    QCOMPARE(traced.durationMs, std::nullopt);
    const CommandInterceptorEvent command = locks->commandInterceptorEvents().at(1);
    QCOMPARE(command.sessionID, SessionID(QStringLiteral("CHAT-1")));
    QCOMPARE(command.command, QStringLiteral("make"));
    QCOMPARE(command.exitCode, qint64(2));
    QCOMPARE(command.durationMs, std::optional<qint64>(40));
    QCOMPARE(command.outputPreview, QStringLiteral("make: *** no rule"));
    QCOMPARE(command.source, CommandInterceptorEvent::Source::shim);
    // The worktree-less chat's pass kept its locks.
    QCOMPARE(locks->manager()->heldPaths(SessionID(QStringLiteral("CHAT-1"))).size(), 2);

    f.process->printLine(kResultLine);
    f.process->exit(0);
    QVERIFY(test::collectRun(std::move(stream)));
    std::ignore = test::awaitWithin(controller->shutdown(), kSandboxLimitMs);
}

QTEST_GUILESS_MAIN(TestClaudeSandbox)
#include "tst_claudesandbox.moc"
