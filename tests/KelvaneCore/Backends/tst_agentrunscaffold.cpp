// The run scaffolding shared by the Codex and Grok backends: event numbering, the launch here
// and in a container with its environment and interceptor registrations, the stderr tail, the
// exit texts and the release of a run's holds.
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/AgentRunScaffold.h"
#include "Base/Error.h"
#include "Sandbox/NoContainerEngine.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

#include <stdexcept>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;

namespace {

// Upper bound in milliseconds for one wait, not for a whole test: a test that waits several times
// can take several times this before it fails.
constexpr int kLimitMs = 20000;

// Wires one scaffold to fakes that the tests can inspect afterwards. The tests that need services
// build a Fixture of their own, so logs, counters and tokens do not carry over from one test to
// the next.
struct Fixture
{
    explicit Fixture(AgentRunScaffold::Profile profile = defaultProfile())
    {
        // The fake reports a physical name that differs from the spec's, so the log shows which of
        // the two a call used: "chat-1" for ensureRunning, "phys-chat-1" for exec and for the
        // release.
        manager->physicalPrefix = QStringLiteral("phys-");
        // The hook holds this, so a Fixture must stay where it was built; a copy or move would
        // leave the hook pointing at the old object. Each exec gets the same process, even when
        // two scaffolds launch.
        manager->execHook = [this](const test::FakeContainerManager::ExecCall &) { return process; };
        coordinator->setArbiter(arbiter);
        // GH_TOKEN is also set by run(), which lets the host test see which value wins.
        // GH_CONFIG_DIR is set nowhere else, so finding it in a child could only mean it came from
        // here or from the test's own environment.
        credentials->environment = {{QStringLiteral("GH_TOKEN"), QStringLiteral("provisioned")},
                                    {QStringLiteral("GH_CONFIG_DIR"), QStringLiteral("/tmp/gh")}};
        // Comes last, because the services handed over here must already be set up.
        scaffold = make(std::move(profile));
    }

    static AgentRunScaffold::Profile defaultProfile()
    {
        AgentRunScaffold::Profile profile;
        profile.backend = BackendID::codex;
        profile.executable = QStringLiteral("codex");
        // A fixed clock lets the tests compare an event's time exactly.
        profile.now = [] { return Timestamp::fromUnixSeconds(1.0); };
        profile.closeStdinInContainer = true;
        return profile;
    }

    // Builds a further scaffold on the same manager, registry and coordinator, which is how two
    // runs come to share a container. The settings go in as a plain address, so the Fixture must
    // outlive what this returns.
    std::shared_ptr<AgentRunScaffold> make(AgentRunScaffold::Profile profile)
    {
        return AgentRunScaffold::create(
            std::move(profile), AgentRunServices{nullptr, manager, coordinator, registry, credentials, &settings});
    }

    // With socket false the result still asks for the interceptor if interceptor is true, but
    // gives it no path to report through. That combination must still run in the container, just
    // without a token.
    ContainerSpec container(bool socket = true, bool interceptor = true) const
    {
        ContainerSpec::Fields f;
        f.name = QStringLiteral("chat-1");
        f.image = QStringLiteral("kelvane/sandbox:1");
        f.workdir = QStringLiteral("/work");
        // One key for each layering case: FOO is set here alone, BAR is overridden by the run's
        // extra environment, and KELVANE_SESSION_ID is set here, in the run and by the
        // interceptor.
        f.env = {{QStringLiteral("FOO"), QStringLiteral("spec")},
                 {QStringLiteral("BAR"), QStringLiteral("spec")},
                 {QStringLiteral("KELVANE_SESSION_ID"), QStringLiteral("spec")}};
        f.installGitInterceptor = interceptor;
        f.runAsUID = 1000;
        f.runAsGID = 1001;
        if (socket)
            f.controlSocketHostPath = env.path(QStringLiteral("runtime/chat-1.sock"));
        return ContainerSpec(f);
    }

    // Without a spec the run is launched on this machine, with one in the container. The session
    // is "CHAT-1" and the container "chat-1", so a mix-up of the two shows in the comparisons.
    RunSpec run(std::optional<ContainerSpec> spec = std::nullopt) const
    {
        RunSpec r;
        r.sessionID = SessionID(QStringLiteral("CHAT-1"));
        r.worktree = env.root();
        r.prompt = AgentInput::fromText(QStringLiteral("Hello"));
        r.container = std::move(spec);
        // These lie over the container spec's values. GH_TOKEN keeps the value "extra" in a
        // container, where nothing is provisioned, but loses to the provisioned one on the host.
        r.extraEnv = {{QStringLiteral("BAR"), QStringLiteral("extra")},
                      {QStringLiteral("GH_TOKEN"), QStringLiteral("extra")},
                      {QStringLiteral("KELVANE_SESSION_ID"), QStringLiteral("extra")}};
        return r;
    }

    // Null when the launch did not end in time.
    std::shared_ptr<ProcessHandle> launch(AgentRunScaffold &s, const RunSpec &r, QStringList args)
    {
        auto outcome = test::awaitWithin(s.launch(r, std::move(args)), kLimitMs);
        if (!outcome.finished)
            return nullptr;
        // A failed launch surfaces as the original exception, which fails the test. Tests that
        // expect a failure call the scaffold's launch themselves and read outcome.error.
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        return *outcome.value;
    }

    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<test::FakeContainerManager> manager = std::make_shared<test::FakeContainerManager>();
    std::shared_ptr<test::FakeArbiter> arbiter = std::make_shared<test::FakeArbiter>();
    std::shared_ptr<ConflictCoordinator> coordinator = std::make_shared<ConflictCoordinator>();
    std::shared_ptr<ApprovalServerRegistry> registry = std::make_shared<ApprovalServerRegistry>();
    std::shared_ptr<test::FakeGitHubCredentials> credentials = std::make_shared<test::FakeGitHubCredentials>();
    std::shared_ptr<test::FakeProcessHandle> process = std::make_shared<test::FakeProcessHandle>();
    // Declared last and so destroyed first: it was given the address of settings, which must still
    // exist while the scaffold does.
    std::shared_ptr<AgentRunScaffold> scaffold;
};

// The status of a git report posted to the server with the token.
int postGitReport(MCPApprovalServer &server, const QString &token)
{
    HTTPRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/git-event");
    request.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
    request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    // The body names a session of its own, "FORGED", to show that the server goes by the token and
    // not by what the sender claims.
    request.body = R"({"argv":["commit","-m","x"],"cwd":"/work","exitCode":0,"sessionId":"FORGED"})";
    // Taken from the finished body, so it has to follow the line that sets it; a changed body then
    // needs no new number here.
    request.headers.insert(QStringLiteral("content-length"), QString::number(request.body.size()));
    auto outcome = test::awaitWithin(server.handle(request), kLimitMs);
    // No HTTP status is negative, so -1 marks a wait that brought no response and cannot be
    // mistaken for a 202 or a 401.
    return outcome.value ? outcome.value->status : -1;
}

// BASH_ENV is picked up whatever the prefix, because command tracing adds it beside the prefixed
// hook keys and the test must notice it when it should be absent.
QStringList keysStartingWith(const Environment &env, const QString &prefix)
{
    QStringList keys;
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        if (it.key().startsWith(prefix) || it.key() == QStringLiteral("BASH_ENV"))
            keys.append(it.key());
    return keys;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot with the same name plus "_data"
// first to get its rows. A data slot and its test must therefore be renamed together.
class TestAgentRunScaffold final : public QObject
{
    Q_OBJECT

private slots:
    void stderrTailKeepsTheLastFifty();
    void exitStatusTexts_data();
    void exitStatusTexts();
    void eventsAreNumberedAcrossRuns();
    void consumerGoneStopsTheRun();
    void hostLaunchEnvironment();
    void containerLaunch_data();
    void containerLaunch();
    void containerRunsNeverFallBackToTheHost_data();
    void containerRunsNeverFallBackToTheHost();
    void sharedContainerTokens();
    void launchFailuresLeaveNothingHeld();
    void interruptDuringTheLaunch_data();
    void interruptDuringTheLaunch();
    void outputHeldByADescendantEndsAfterTheExit();
    void stderrIsDrainedBeforeTheEnd();
    void aSettingsStoreIsRequired();
};

void TestAgentRunScaffold::stderrTailKeepsTheLastFifty()
{
    AgentStderrTail tail;
    QCOMPARE(tail.joined(), QString());
    QStringList all;
    for (int i = 1; i <= 60; ++i) {
        tail.append(QStringLiteral("line %1").arg(i));
        all.append(QStringLiteral("line %1").arg(i));
    }
    QCOMPARE(tail.lines(), all.mid(10));
    QCOMPARE(tail.joined(), all.mid(50).join(QLatin1Char('\n')));

    AgentStderrTail few;
    few.append(QStringLiteral("a"));
    few.append(QStringLiteral("b"));
    QCOMPARE(few.joined(), QStringLiteral("a\nb"));

    // A line as long as a sandbox may send is kept as its start.
    AgentStderrTail longLines;
    // The 100 characters beyond the limit are cut off. They do not spill into a second entry, as
    // the list must still hold one line.
    longLines.append(QString(AgentStderrTail::kLongestLine + 100, u'x'));
    QCOMPARE(longLines.lines(), QStringList{QString(AgentStderrTail::kLongestLine, u'x')});
}

void TestAgentRunScaffold::exitStatusTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("expected");

    // 137 is the shell's 128 + 9 for a process killed by SIGKILL. A tail of nothing but white
    // space counts as empty, so the text ends in a full stop and not in a colon with nothing after
    // it.
    QTest::newRow("killed, blank tail") << 137 << QStringLiteral(" \n ")
                                        << QStringLiteral(
                                               "codex exec was killed (SIGKILL, status 137) — possibly out of memory.");
    // -9 is the other form in which the same kill is reported, and it gives the same text. The
    // newline at the end of the tail is trimmed away.
    QTest::newRow("killed -9, with tail")
        << -9 << QStringLiteral("oom\n")
        << QStringLiteral("codex exec was killed (SIGKILL, status 137) — possibly out of memory: oom");
    // A line break inside the tail is kept; trimming touches the ends alone.
    QTest::newRow("status 2, two lines") << 2 << QStringLiteral("first\nsecond")
                                         << QStringLiteral("codex exec exited with status 2: first\nsecond");
    QTest::newRow("status 2, blank") << 2 << QString() << QStringLiteral("codex exec exited with status 2");
    // A local child killed by a signal reports the signal number: not the killed text.
    QTest::newRow("signal number 9") << 9 << QString() << QStringLiteral("codex exec exited with status 9");
    // 127 is the shell's status for a command it could not find. The install hint goes on a line
    // before the usual text, which is kept whole so that the original message is not lost.
    QTest::newRow("codex not found")
        << 127 << QStringLiteral("/usr/bin/env: 'codex': No such file or directory")
        << QStringLiteral("Codex (`codex`) is not installed or not on PATH: install it with npm, or set its path in "
                          "Settings → Agents.\ncodex exec exited with status 127: /usr/bin/env: 'codex': No such "
                          "file or directory");
}

void TestAgentRunScaffold::exitStatusTexts()
{
    QFETCH(int, status);
    QFETCH(QString, tail);
    QFETCH(QString, expected);
    QCOMPARE(AgentRunScaffold::exitStatusMessage(QStringLiteral("codex exec"), status, tail), expected);
}

// Traces the counter: 1 goes to the event sent before any run, 2 and 3 to the first run, 4 and 5
// to the second. A new run does not start the count again.
void TestAgentRunScaffold::eventsAreNumberedAcrossRuns()
{
    Fixture f;
    AgentRunScaffold &s = *f.scaffold;
    // Before any stream: numbered, sent nowhere, stamped "unknown".
    s.emitEvent(AgentEvent::Kind::raw(Raw{JSONValue(1.0)}));
    QCOMPARE(s.provisionalSeq(), quint64(1));
    QCOMPARE(s.sessionOrUnknown(), SessionID(QStringLiteral("unknown")));

    QList<QList<AgentEvent>> runs;
    for (int run = 0; run < 2; ++run) {
        auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
        s.beginRun(f.run(), sender);
        // Matters on the second pass: the first run has set the flag, and beginRun must clear it,
        // or the second run's own finish would be dropped as a repeat.
        QVERIFY(!s.sawRunFinished);
        s.emitEvent(AgentEvent::Kind::raw(Raw{JSONValue(QStringLiteral("x"))}), QStringLiteral("native"));
        s.emitRunFinished(RunFinished::Outcome::completed);
        s.emitRunFinished(RunFinished::Outcome::errored); // dropped, unnumbered
        // Ends the stream so that collect can return. The events were sent before anyone read
        // them, so the channel has to hold them until then.
        s.finishStream();
        auto outcome = test::awaitWithin(test::collect(std::move(receiver)), kLimitMs);
        QVERIFY(outcome.finished);
        runs.append(outcome.value->events);
    }
    QCOMPARE(runs[0].size(), 2);
    QCOMPARE(runs[1].size(), 2);
    QCOMPARE(runs[0][0].seq(), quint64(2));
    QCOMPARE(runs[0][1].seq(), quint64(3));
    // Being 4 and not 5, this also shows that the dropped second finish of the first run used up
    // no number.
    QCOMPARE(runs[1][0].seq(), quint64(4));
    QCOMPARE(runs[1][1].seq(), quint64(5));
    QCOMPARE(runs[0][0].sessionID(), SessionID(QStringLiteral("CHAT-1")));
    QCOMPARE(runs[0][0].backend(), BackendID::codex);
    QCOMPARE(runs[0][0].nativeType(), std::optional<QString>(QStringLiteral("native")));
    QCOMPARE(runs[0][0].at(), Timestamp::fromUnixSeconds(1.0));
    QCOMPARE(runs[1][1].kind(), AgentEvent::Kind::runFinished(RunFinished{}));
}

void TestAgentRunScaffold::consumerGoneStopsTheRun()
{
    Fixture f;
    int stops = 0;
    {
        // The receiver lives in this block, so leaving the block is what makes the consumer
        // disappear while the run is still open.
        auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
        f.scaffold->beginRun(f.run(), sender, [&stops] { ++stops; });
        QCOMPARE(stops, 0);
    }
    // Checked with no wait in between: the callback must run while the receiver is being
    // destroyed, not later from the event loop.
    QCOMPARE(stops, 1);

    // A stream the run finished itself is no reason to stop anything.
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(f.run(), sender, [&stops] { ++stops; });
    f.scaffold->finishStream();
    {
        // Moving the receiver into a local makes it end at the brace. The count must stay at 1,
        // since the stream was already finished.
        AgentEventStream dropped = std::move(receiver);
    }
    QCOMPARE(stops, 1);
}

// Starts a real shell, because the environment, the working directory and the standard input are
// best judged from inside the child.
void TestAgentRunScaffold::hostLaunchEnvironment()
{
    AgentRunScaffold::Profile profile = Fixture::defaultProfile();
    profile.executable = QStringLiteral("/bin/sh");
    profile.hostStdin = StdinMode::closed;
    Fixture f(profile);
    RunSpec run = f.run();
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(run, sender);
    // Each command leaves evidence: env and pwd on standard output, "read" if there was input to
    // read, and "oops" on standard error for the tail.
    const auto handle = f.launch(
        *f.scaffold, run, {QStringLiteral("-c"), QStringLiteral("env; pwd; read x && echo read; echo oops >&2")});
    QVERIFY(handle);
    // The manager was handed to the scaffold, yet nothing was asked of it: the missing container
    // spec alone sends the run to the host.
    QVERIFY(f.manager->log.isEmpty());
    QCOMPARE(f.scaffold->handle(), handle);

    QStringList lines;
    while (true) {
        // The handle is a parameter and not a capture: a coroutine keeps its own copy of its
        // parameters, while captures live in the lambda object, which may be gone if the wait
        // gives up first.
        auto next = test::awaitWithin(
            [](std::shared_ptr<ProcessHandle> h) -> QCoro::Task<std::optional<QByteArray>> {
                auto line = co_await h->stdoutLines().next();
                co_return line;
            }(handle),
            kLimitMs);
        QVERIFY(next.finished);
        // An empty optional means the end of the output, which is different from an empty line.
        if (!*next.value)
            break;
        lines.append(QString::fromUtf8(**next.value));
    }
    // The run's extra environment sets GH_TOKEN to "extra", so this shows the provisioned
    // credentials being laid over it.
    QVERIFY(lines.contains(QStringLiteral("GH_TOKEN=provisioned")));
    QVERIFY(lines.contains(QStringLiteral("BAR=extra")));
    // FOO exists just in the container spec, and this run has none.
    QVERIFY(!lines.contains(QStringLiteral("FOO=spec")));
    // The credentials offered GH_CONFIG_DIR, but it must not be passed to a child on this machine.
    QVERIFY(!std::any_of(lines.begin(), lines.end(),
                         [](const QString &l) { return l.startsWith(QStringLiteral("GH_CONFIG_DIR=")); }));
    QVERIFY(!std::any_of(lines.begin(), lines.end(),
                         [](const QString &l) { return l.startsWith(QStringLiteral("KELVANE_GIT_HOOK")); }));
    QVERIFY(lines.contains(f.env.root()));
    // At the end of input read fails, so the echo after && does not run and the line is missing.
    QVERIFY(!lines.contains(QStringLiteral("read"))); // standard input is the null device

    auto status = test::awaitWithin(handle->wait(), kLimitMs);
    QVERIFY(status.finished);
    // Reading standard error runs apart from the process, so its exit does not prove that "oops"
    // has reached the tail. The drain waits for that, for five seconds at most.
    auto drained = test::awaitWithin(f.scaffold->drainStderr(std::chrono::seconds(5)), kLimitMs);
    QVERIFY(drained.finished);
    QCOMPARE(f.scaffold->stderrTail()->joined(), QStringLiteral("oops"));

    // The process has exited, yet the credentials are still held: releasing them is left to
    // runCleanUp, and a second call must not release them again.
    QCOMPARE(f.credentials->cleanUps, 0);
    f.scaffold->runCleanUp();
    f.scaffold->runCleanUp();
    QCOMPARE(f.credentials->cleanUps, 1);
}

void TestAgentRunScaffold::containerLaunch_data()
{
    QTest::addColumn<bool>("interceptor");
    QTest::addColumn<bool>("tracing");
    QTest::addColumn<QStringList>("hookKeys");

    // Written in alphabetical order, because the test sorts the keys it finds before comparing the
    // lists.
    const QStringList five{QStringLiteral("KELVANE_GH_HOOK_TOKEN"), QStringLiteral("KELVANE_GH_HOOK_URL"),
                           QStringLiteral("KELVANE_GIT_HOOK_TOKEN"), QStringLiteral("KELVANE_GIT_HOOK_URL"),
                           QStringLiteral("KELVANE_SESSION_ID")};
    QStringList eight = five;
    eight << QStringLiteral("BASH_ENV") << QStringLiteral("KELVANE_CMD_HOOK_URL")
          << QStringLiteral("KELVANE_HOOK_TOKEN");
    eight.sort();
    QTest::newRow("interceptor") << true << false << five;
    QTest::newRow("interceptor with tracing") << true << true << eight;
    // Tracing is on here and still adds nothing, as it depends on the interceptor. The one key
    // left comes from the spec and the run, not from a hook.
    QTest::newRow("no interceptor") << false << true << QStringList{QStringLiteral("KELVANE_SESSION_ID")};
}

void TestAgentRunScaffold::containerLaunch()
{
    QFETCH(bool, interceptor);
    QFETCH(bool, tracing);
    QFETCH(QStringList, hookKeys);

    Fixture f;
    // The scaffold was already created with the Fixture, so the setting has to be read later than
    // that, not copied at creation.
    f.settings.setBool(QString(AgentRunScaffold::kCommandTracingKey), tracing);
    const RunSpec run = f.run(f.container(true, interceptor));
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(run, sender);
    QVERIFY(f.launch(*f.scaffold, run, {QStringLiteral("app-server")}));

    // The order counts: the container must be up before the exec, and the exec uses the name that
    // ensureRunning gave back.
    QCOMPARE(f.manager->log, (QStringList{QStringLiteral("ensureRunning chat-1"), QStringLiteral("exec phys-chat-1")}));
    const test::FakeContainerManager::ExecCall exec = f.manager->execs.first();
    QCOMPARE(exec.argv, (QStringList{QStringLiteral("codex"), QStringLiteral("app-server")}));
    QCOMPARE(exec.workdir, QStringLiteral("/work"));
    QCOMPARE(exec.uid, 1000);
    QCOMPARE(exec.gid, 1001);
    QVERIFY(f.process->stdinClosed);
    // Host credentials are not provisioned for a container run, which is why GH_TOKEN still reads
    // "extra" below.
    QCOMPARE(f.credentials->provisions, 0);

    // The spec's environment, the run's extra environment over it, the hooks over both.
    QCOMPARE(exec.env.value(QStringLiteral("FOO")), QStringLiteral("spec"));
    QCOMPARE(exec.env.value(QStringLiteral("BAR")), QStringLiteral("extra"));
    QCOMPARE(exec.env.value(QStringLiteral("GH_TOKEN")), QStringLiteral("extra"));
    QStringList keys = keysStartingWith(exec.env, QStringLiteral("KELVANE_"));
    keys.sort();
    QCOMPARE(keys, hookKeys);
    // Three layers set this key. With the interceptor its value wins and is the run's real
    // session; without it the run's extra value stays on top of the spec's.
    QCOMPARE(exec.env.value(QStringLiteral("KELVANE_SESSION_ID")),
             interceptor ? QStringLiteral("CHAT-1") : QStringLiteral("extra"));

    const std::optional<QString> token = f.scaffold->interceptorToken();
    QCOMPARE(token.has_value(), interceptor);
    if (interceptor) {
        QCOMPARE(exec.env.value(QStringLiteral("KELVANE_GIT_HOOK_URL")),
                 QStringLiteral("http://127.0.0.1:9099/git-event"));
        QCOMPARE(exec.env.value(QStringLiteral("KELVANE_GH_HOOK_URL")),
                 QStringLiteral("http://127.0.0.1:9099/gh-event"));
        QCOMPARE(exec.env.value(QStringLiteral("KELVANE_GIT_HOOK_TOKEN")), *token);
        // The registry knows the server by the spec's name, "chat-1", not by the physical one.
        const std::shared_ptr<MCPApprovalServer> server = f.registry->server(QStringLiteral("chat-1"));
        QVERIFY(server->isUnixSocketListening(*run.container->controlSocketHostPath()));
        // A report reaches the arbiter with the run's chat, not the one it names itself.
        QCOMPARE(postGitReport(*server, *token), 202);
        // The 202 means accepted, not yet passed on, so the arbiter's log has to be waited for.
        QVERIFY(QTest::qWaitFor([&] { return !f.arbiter->log.isEmpty(); }, kLimitMs));
        // The entry holds the session, the arguments and the exit code 0. "CHAT-1" stands where
        // the body said "FORGED".
        QCOMPARE(f.arbiter->log, QStringList{QStringLiteral("git CHAT-1 commit -m x 0")});
    } else {
        QVERIFY(f.registry->containerNames().isEmpty());
    }

    auto down = test::awaitWithin(f.scaffold->teardown(true), kLimitMs);
    QVERIFY(down.finished);
    QCOMPARE(f.manager->log.last(), QStringLiteral("finished phys-chat-1"));
    QVERIFY(!f.scaffold->activeContainerName());
    QVERIFY(!f.scaffold->handle());
    // 15 is SIGTERM: teardown ends a process that is still running before it lets go of the
    // container.
    QVERIFY(f.process->signalsReceived.contains(15));
    if (interceptor)
        QCOMPARE(postGitReport(*f.registry->server(QStringLiteral("chat-1")), *token), 401);

    // Teardown again changes nothing.
    auto again = test::awaitWithin(f.scaffold->teardown(true), kLimitMs);
    QVERIFY(again.finished);
    QCOMPARE(f.manager->log.count(QStringLiteral("finished phys-chat-1")), 1);
}

// A run meant for a container goes into it or fails; it never runs on this machine.
void TestAgentRunScaffold::containerRunsNeverFallBackToTheHost_data()
{
    QTest::addColumn<int>("manager"); // 0 none, 1 the fake, 2 no engine, 3 an engine that cannot run
    QTest::addColumn<bool>("socket");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("log");

    const QString unavailable =
        QStringLiteral("Container runtime unavailable: this build of Kelvane has no container engine");
    const QStringList contained{QStringLiteral("ensureRunning chat-1"), QStringLiteral("exec phys-chat-1")};
    // An empty error column means that the launch must succeed. This row lacks a socket, which
    // costs the run its interceptor but not its container.
    QTest::newRow("chat container without a control socket") << 1 << false << QString() << contained;
    QTest::newRow("no manager") << 0 << true << unavailable << QStringList{};
    QTest::newRow("no manager, no control socket") << 0 << false << unavailable << QStringList{};
    QTest::newRow("no container engine") << 2 << true << unavailable << QStringList{};
    // The engine's own reason must reach the caller in place of the general text, so that the user
    // learns what to install.
    QTest::newRow("an engine that cannot run here")
        << 3 << true << QStringLiteral("Container runtime unavailable: runc is not installed (Debian package runc)")
        << QStringList{};
}

void TestAgentRunScaffold::containerRunsNeverFallBackToTheHost()
{
    QFETCH(int, manager);
    QFETCH(bool, socket);
    QFETCH(QString, error);
    QFETCH(QStringList, log);

    // Were it launched here, this would start a process.
    AgentRunScaffold::Profile profile = Fixture::defaultProfile();
    profile.executable = QStringLiteral("/bin/true");
    Fixture f(profile);
    std::shared_ptr<ContainerManager> containers;
    if (manager == 1)
        containers = f.manager;
    else if (manager == 2)
        containers = std::make_shared<NoContainerEngine>();
    else if (manager == 3)
        containers = std::make_shared<NoContainerEngine>(QStringLiteral("runc is not installed (Debian package runc)"));
    // Built apart from the Fixture's scaffold, since the manager differs by row. For row value 0
    // the pointer stays null, and creation must accept that.
    const auto scaffold = AgentRunScaffold::create(
        profile, AgentRunServices{nullptr, containers, f.coordinator, f.registry, f.credentials, &f.settings});
    const RunSpec run = f.run(f.container(socket, true));
    // Decided by the spec alone: it holds even with no manager, and so the launch fails instead of
    // turning to the host.
    QVERIFY(scaffold->runsInContainer(run));
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    scaffold->beginRun(run, sender);
    auto outcome = test::awaitWithin(scaffold->launch(run, {}), kLimitMs);
    QVERIFY(outcome.finished);
    QCOMPARE(f.manager->log, log);
    QCOMPARE(f.credentials->provisions, 0);
    if (error.isEmpty()) {
        QVERIFY(!outcome.error);
        QCOMPARE(*outcome.value, std::shared_ptr<ProcessHandle>(f.process));
        // No socket to report through: no interceptor.
        QVERIFY(!scaffold->interceptorToken());
        QVERIFY(f.registry->containerNames().isEmpty());
    } else {
        QVERIFY(outcome.error);
        QCOMPARE(describe(outcome.error), error);
        QVERIFY(!scaffold->handle());
    }
}

// Two runs in one container share a server but hold a token each, so the end of one run must not
// cut off the reports of the other.
void TestAgentRunScaffold::sharedContainerTokens()
{
    Fixture f;
    auto second = f.make(Fixture::defaultProfile());
    const RunSpec run = f.run(f.container());
    auto [s1, r1] = AsyncChannel<AgentEvent>::create();
    auto [s2, r2] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(run, s1);
    second->beginRun(run, s2);
    QVERIFY(f.launch(*f.scaffold, run, {}));
    QVERIFY(f.launch(*second, run, {}));
    const QString token1 = *f.scaffold->interceptorToken();
    const QString token2 = *second->interceptorToken();
    QVERIFY(token1 != token2);
    QCOMPARE(f.registry->containerNames(), QStringList{QStringLiteral("chat-1")});
    MCPApprovalServer &server = *f.registry->server(QStringLiteral("chat-1"));

    auto down = test::awaitWithin(f.scaffold->teardown(true), kLimitMs);
    QVERIFY(down.finished);
    QCOMPARE(postGitReport(server, token1), 401);
    QCOMPARE(postGitReport(server, token2), 202);
    // The second run still needs the socket, so the first teardown must not close it.
    QVERIFY(server.isUnixSocketListening(*run.container->controlSocketHostPath()));
}

// Three failures, each after a different amount has been taken: nothing yet, then the container
// and a token, then the host credentials. What was taken must be given back, and nothing more.
void TestAgentRunScaffold::launchFailuresLeaveNothingHeld()
{
    {
        Fixture f;
        f.manager->failEnsure = true;
        const RunSpec run = f.run(f.container());
        auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
        f.scaffold->beginRun(run, sender);
        auto outcome = test::awaitWithin(f.scaffold->launch(run, {}), kLimitMs);
        QVERIFY(outcome.finished);
        QVERIFY(outcome.error);
        QVERIFY(!f.scaffold->activeContainerName());
        auto down = test::awaitWithin(f.scaffold->teardown(true), kLimitMs);
        QVERIFY(down.finished);
        // The container never started, so there is no hold to release. Reporting one as finished
        // would upset a count that other runs may share.
        QVERIFY(!f.manager->log.contains(QStringLiteral("finished phys-chat-1")));
    }
    {
        Fixture f;
        f.manager->failExec = true;
        const RunSpec run = f.run(f.container());
        auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
        f.scaffold->beginRun(run, sender);
        auto outcome = test::awaitWithin(f.scaffold->launch(run, {}), kLimitMs);
        QVERIFY(outcome.error);
        QVERIFY(!f.scaffold->handle());
        // The token was issued before the exec failed. It is read here, ahead of the teardown, so
        // that its refusal can be tested afterwards.
        const QString token = *f.scaffold->interceptorToken();
        auto down = test::awaitWithin(f.scaffold->teardown(true), kLimitMs);
        QVERIFY(down.finished);
        QCOMPARE(f.manager->log.last(), QStringLiteral("finished phys-chat-1"));
        QCOMPARE(postGitReport(*f.registry->server(QStringLiteral("chat-1")), token), 401);
    }
    {
        AgentRunScaffold::Profile profile = Fixture::defaultProfile();
        profile.executable = QStringLiteral("/nonexistent/codex");
        Fixture f(profile);
        const RunSpec run = f.run();
        auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
        f.scaffold->beginRun(run, sender);
        auto outcome = test::awaitWithin(f.scaffold->launch(run, {}), kLimitMs);
        QVERIFY(outcome.error);
        f.scaffold->runCleanUp();
        // The credentials were provisioned before the program was found to be missing, so the
        // clean-up still has one set to release.
        QCOMPARE(f.credentials->cleanUps, 1);
    }
}

void TestAgentRunScaffold::interruptDuringTheLaunch_data()
{
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<QList<int>>("expectedSignals");
    // 2 is SIGINT, sent once: the request made too early is carried out as soon as there is a
    // process to receive it.
    QTest::newRow("interrupted while the container starts") << true << QList<int>{2};
    QTest::newRow("not interrupted") << false << QList<int>{};
}

void TestAgentRunScaffold::interruptDuringTheLaunch()
{
    QFETCH(bool, interrupted);
    QFETCH(QList<int>, expectedSignals);

    Fixture f;
    const RunSpec run = f.run(f.container());
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(run, sender);
    f.scaffold->interruptRequested = interrupted; // as interrupt() leaves it while there is no process yet
    QVERIFY(f.launch(*f.scaffold, run, {QStringLiteral("exec")}));
    QCOMPARE(f.process->signalsReceived, expectedSignals);
}

void TestAgentRunScaffold::outputHeldByADescendantEndsAfterTheExit()
{
    AgentRunScaffold::Profile profile = Fixture::defaultProfile();
    profile.executable = QStringLiteral("/bin/sh");
    profile.hostStdin = StdinMode::closed;
    Fixture f(profile);
    const RunSpec run = f.run();
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(run, sender);
    QElapsedTimer clock;
    clock.start();
    // The background sleep inherits the shell's standard output and keeps the pipe open for 30
    // seconds after the shell has gone. A reader that waits for the pipe to close would hang that
    // long.
    const auto handle = f.launch(*f.scaffold, run, {QStringLiteral("-c"), QStringLiteral("echo last; sleep 30 &")});
    QVERIFY(handle);

    QStringList lines;
    while (true) {
        auto next = test::awaitWithin(
            [](std::shared_ptr<ProcessHandle> h) -> QCoro::Task<std::optional<QByteArray>> {
                auto line = co_await h->stdoutLines().next();
                co_return line;
            }(handle),
            kLimitMs);
        QVERIFY(next.finished);
        if (!*next.value)
            break;
        lines.append(QString::fromUtf8(**next.value));
    }
    // Ten seconds lies well under the sleep's 30, so passing means that the exit of the shell
    // ended the output, not the end of the sleep.
    QVERIFY2(clock.elapsed() < 10'000, "the output waited for the descendant");
    QCOMPARE(lines, QStringList{QStringLiteral("last")});
}

void TestAgentRunScaffold::stderrIsDrainedBeforeTheEnd()
{
    Fixture f;
    const RunSpec run = f.run(f.container(true, false));
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    f.scaffold->beginRun(run, sender);
    QVERIFY(f.launch(*f.scaffold, run, {}));
    for (int i = 1; i <= 60; ++i)
        f.process->printErrorLine(QByteArray("err ") + QByteArray::number(i));
    // The byte 0xff cannot occur in UTF-8. It must turn into the replacement character and leave
    // the rest of the line as it was.
    f.process->printErrorLine(QByteArray("bad \xff byte"));
    f.process->exit(2);
    auto drained = test::awaitWithin(f.scaffold->drainStderr(std::chrono::seconds(5)), kLimitMs);
    QVERIFY(drained.finished);
    const QStringList lines = f.scaffold->stderrTail()->lines();
    QCOMPARE(lines.size(), 50);
    // 61 lines were printed and 50 are kept: "err 12" to "err 60" make 49, and the line with the
    // bad byte is the last.
    QCOMPARE(lines.first(), QStringLiteral("err 12"));
    QCOMPARE(lines.last(), QStringLiteral("bad \uFFFD byte"));
}

// No silent fallback to the application's store: a scaffold without one is refused.
void TestAgentRunScaffold::aSettingsStoreIsRequired()
{
    // The other services are empty here too, but a missing manager is accepted at creation, as the
    // rows for runs without one show.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             (void)AgentRunScaffold::create(Fixture::defaultProfile(), AgentRunServices{}));
}

// Provides an application object without a GUI, whose event loop the awaited tasks and qWaitFor
// need. The moc file is included below because the class with Q_OBJECT is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestAgentRunScaffold)
#include "tst_agentrunscaffold.moc"
