/*
 * Runs node and git in one container that the tests share, and checks that git calls made there
 * reach an approval server on the host. initTestCase starts a loopback registry, pushes the image,
 * opens the server's Unix socket, starts the container with that socket and waits for the bridge
 * port inside it. The server's callback appends to m_reports, which the reporting tests clear
 * before they run git and read afterwards. The last test only prints timings and runs on request.
 * Without runc or the agent image the whole suite is skipped.
 */
#include "AgentTestImage.h"
#include "Approvals/MCPApprovalServer.h"
#include "Await.h"
#include "OciTestImages.h"
#include "Process/ProcessHost.h"
#include "RuncTestRig.h"
#include "Sandbox/CommandTracer.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/GuestUsers.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

#include <algorithm>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The first line a fake agent prints, and nothing else to wait for.
constexpr char kFakeAgent[] = "console.log('ready');\n";

// What is kept of a finished process: its exit status, -1 until the wait has returned, and its
// output lines. Error output is not kept.
struct AgentGuestRun
{
    qint32 status = -1;
    QByteArrayList out;
};

// Reads both streams to their end before waiting for the exit. The handle is taken by value, so
// the coroutine keeps it alive while it is suspended.
QCoro::Task<AgentGuestRun> runToEnd(std::shared_ptr<ProcessHandle> handle)
{
    // A program that reads its input sees the end at once instead of waiting for more.
    handle->closeStdin();
    AgentGuestRun run;
    while (std::optional<QByteArray> line = co_await handle->stdoutLines().next())
        run.out << *line;
    // Reads the error lines only to empty the stream.
    while (std::optional<QByteArray> line = co_await handle->stderrLines().next()) {
    }
    run.status = co_await handle->wait();
    co_return run;
}

// Milliseconds from the launch to the first output line, and the process gone.
QCoro::Task<double> firstLineMs(std::function<QCoro::Task<std::shared_ptr<ProcessHandle>>()> launch)
{
    // Started before the launch, so the cost of creating the process is part of the figure.
    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<ProcessHandle> handle = co_await launch();
    handle->closeStdin();
    co_await handle->stdoutLines().next();
    // Taken before the rest is drained, so the program's exit is not counted. Dividing nanoseconds
    // by 1e6 keeps fractions of a millisecond.
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // The process is drained and waited for, so that it does not run on into the next measurement.
    while (co_await handle->stdoutLines().next()) {
    }
    co_await handle->wait();
    co_return ms;
}

// Sorts its own copy. Nine values give the one at index 4, seven the one at index 3; an even count
// gives the upper of the two middle values, and an empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// The letter a and ten hex digits of a new UUID, so that containers and cgroups get distinct
// names.
QString randomAgentName()
{
    return QStringLiteral("a%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
}

// Whether a process of the network namespace of pid listens on 127.0.0.1:9099.
bool bridgeListening(qint32 pid)
{
    QFile tcp(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!tcp.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : tcp.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == "0100007F:238B" && fields[3] == "0A")
            return true;
    }
    return false;
}

} // namespace

// Agents' processes in a container of an image with node and git: the git interceptor reports
// through the control socket to a real approval server; and what a start and an exec cost.
class tst_ContainerAgents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void gitInterceptorReportsThroughTheSocket_data();
    void gitInterceptorReportsThroughTheSocket();
    void guestCannotTakeOverTheControlPort();
    void measureExecAndStart();

private:
    [[nodiscard]] qint32 initPID(const QString &name) const;
    [[nodiscard]] AgentGuestRun run(const QStringList &argv, const Environment &env, const QString &workdir = "/");

    // Declared first and so destroyed last, after the engine and the server that work with paths
    // below it.
    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    std::unique_ptr<ContainerEngine> m_engine;
    std::unique_ptr<MCPApprovalServer> m_server;
    // Filled by the callback registered in initTestCase and shared by all tests, so a count means
    // something only after a clear.
    QList<GitReportCall> m_reports;
    QString m_image;
    QString m_name;
    QString m_token;
};

qint32 tst_ContainerAgents::initPID(const QString &name) const
{
    // Gives 0 if the file cannot be opened or holds no number. There is no /proc/0, so
    // bridgeListening then returns false and the wait in initTestCase runs out.
    QFile pidFile(m_engine->runtimeFolder() + "/bundles/" + name + "/init.pid");
    return pidFile.open(QIODevice::ReadOnly) ? pidFile.readAll().trimmed().toInt() : 0;
}

AgentGuestRun tst_ContainerAgents::run(const QStringList &argv, const Environment &env, const QString &workdir)
{
    // The inner await yields the process handle, the outer one its output and status.
    return await(runToEnd(await(m_engine->exec(m_name, workdir, env, argv, {}, {}))));
}

void tst_ContainerAgents::initTestCase()
{
    // A skip here skips every test function, but cleanupTestCase still runs.
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    if (const QString reason = agentImageSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    // Returns the problem as text, empty on success; pushImage below follows the same convention.
    const QString problem = m_registry.start(m_temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    const TestImage image = agentTestImage();
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/agents", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/agents:v1";
    m_engine = std::make_unique<ContainerEngine>(loopbackEngineOptions(m_temp.path(), m_image));

    m_server = std::make_unique<MCPApprovalServer>();
    const QString socket = m_temp.filePath("sockets/control.sock");
    // The server listens before the container is started, because the container is given the path
    // of this socket.
    m_server->startUnixSocket(socket);
    m_token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_server->registerGitReport(m_token, [this](const GitReportCall &call) { m_reports << call; });

    m_name = randomAgentName();
    await(m_engine->ensureRunning(ContainerSpec({.name = m_name,
                                                 .image = m_image,
                                                 .mounts = {{m_temp.path(), "/mnt/agent", true}},
                                                 .installGitInterceptor = true,
                                                 .controlSocketHostPath = socket})));
    QVERIFY2(QFileInfo::exists(m_engine->seedMarker(m_name)), "the guest with node and git was not seeded");
    const qint32 init = initPID(m_name);
    // The bridge may come up after ensureRunning has returned, so its port is polled for up to 30
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(bridgeListening(init), 30000);
}

void tst_ContainerAgents::cleanupTestCase()
{
    // After a skip or an early failure there may be no engine or no name yet.
    if (m_engine && !m_name.isEmpty())
        await(m_engine->stop(m_name));
    m_engine.reset();
    // Ends containers that a failed test left behind. Only then can the mounts below the temporary
    // folder go, and they must be gone before the folder can be removed.
    killAllContainers(m_temp.filePath("run/state"));
    if (m_temp.isValid())
        unmountBelow(m_temp.path());
    m_server.reset();
    m_registry.stop();
}

void tst_ContainerAgents::gitInterceptorReportsThroughTheSocket_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("workdir");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<qint32>("status");
    QTest::addColumn<bool>("reported");

    QTest::newRow("init") << QStringList{"init", "-q", "/tmp/repo"} << "/tmp" << true << 0 << true;
    // There is no repository at /, so git fails with 128. The report is still sent, and the caller
    // still gets git's own exit code.
    QTest::newRow("exit code kept") << QStringList{"push"} << "/" << true << 128 << true;
    // Fails with 128 as well, but a command that only reads is not reported.
    QTest::newRow("read-only") << QStringList{"status"} << "/" << true << 128 << false;
    // Without the token git works as usual and no report arrives.
    QTest::newRow("no token") << QStringList{"init", "-q", "/tmp/other"} << "/tmp" << false << 0 << false;
}

void tst_ContainerAgents::gitInterceptorReportsThroughTheSocket()
{
    QFETCH(QStringList, args);
    QFETCH(QString, workdir);
    QFETCH(bool, withToken);
    QFETCH(qint32, status);
    QFETCH(bool, reported);
    m_reports.clear();
    Environment env =
        CommandTracer::hookEnv("127.0.0.1", ContainerSpec::kControlBridgePort, m_token, SessionID("chat-1"), false);
    if (!withToken)
        env.remove("KELVANE_GIT_HOOK_TOKEN");
    // The shims stand in front of the real git.
    env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
    const AgentGuestRun result = run(QStringList{"git"} + args, env, workdir);
    QCOMPARE(result.status, status);
    // The interceptor waits for the server's answer before it exits.
    QCOMPARE(m_reports.size(), reported ? 1 : 0);
    // Without a report the list is empty, and first() must not be called on it.
    if (!reported)
        return;
    const GitReportCall &call = m_reports.first();
    // The reported arguments leave out the leading git, so for the first row they are init, -q and
    // /tmp/repo.
    QCOMPARE(call.argv, args);
    QCOMPARE(call.exitCode, qint64(status));
    QCOMPARE(call.subcommand, std::optional<QString>(args.first()));
    QCOMPARE(call.sessionID, std::optional<QString>("chat-1"));
    QCOMPARE(call.cwd, workdir);
}

// A process the user approved, as the agent's own user, ends whatever it may signal and listens
// on the agents' port: the agent's next report still reaches this computer's server.
void tst_ContainerAgents::guestCannotTakeOverTheControlPort()
{
    // The shell kills every process it may signal, then starts a node listener in the background
    // that logs either "listening" or its error code. The loop looks for that log up to ten times,
    // 0.2 seconds apart, and prints it. The port replaces %1.
    const QString squat =
        QStringLiteral(
            "kill -9 -1 2>/dev/null; sleep 0.2; "
            "node -e \"require('net').createServer(c => c.end('HTTP/1.1 200 OK\\r\\ncontent-length: 0\\r\\n\\r\\n'))"
            ".on('error', e => { console.log(e.code); process.exit(0); })"
            ".listen(%1, '127.0.0.1', () => console.log('listening'))\" > /tmp/squat.log 2>&1 & "
            "for i in 1 2 3 4 5 6 7 8 9 10; do [ -s /tmp/squat.log ] && break; sleep 0.2; done; cat /tmp/squat.log")
            .arg(ContainerSpec::kControlBridgePort);
    const AgentGuestRun taken = run({"/bin/sh", "-c", squat}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    // The address is still in use, so the bridge outlived the kill and kept its port. A listener
    // that had got the port would have printed "listening".
    QCOMPARE(taken.out, QByteArrayList{"EADDRINUSE"});

    m_reports.clear();
    Environment env =
        CommandTracer::hookEnv("127.0.0.1", ContainerSpec::kControlBridgePort, m_token, SessionID("chat-1"), false);
    env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
    QCOMPARE(run({"git", "init", "-q", "/tmp/after-squat"}, env, "/tmp").status, 0);
    // The exit status alone would not show this, since git also succeeds when nothing is reported.
    QCOMPARE(m_reports.size(), 1);
    QCOMPARE(m_reports.first().argv, (QStringList{"init", "-q", "/tmp/after-squat"}));
}

// Figures only, printed; nothing here depends on how fast this machine is.
void tst_ContainerAgents::measureExecAndStart()
{
    if (qEnvironmentVariableIsEmpty("KELVANE_MEASURE"))
        QSKIP("measurements run with KELVANE_MEASURE=1");
    {
        // The temporary folder is mounted at /mnt/agent, so container and host run the same file.
        // The block closes it, and so flushes it, before the first launch.
        QFile agent(m_temp.filePath("agent.js"));
        QVERIFY(agent.open(QIODevice::WriteOnly));
        agent.write(kFakeAgent);
    }
    constexpr int kRounds = 9;
    QList<double> guest, host;
    // Runs ten rounds for kRounds = 9; the first is dropped, which leaves nine values.
    for (int i = 0; i <= kRounds; ++i) {
        const double inGuest = await(firstLineMs([this]() {
            return m_engine->exec(m_name, "/", {}, {"node", "/mnt/agent/agent.js"}, {}, {});
        }));
        const double onHost = await(firstLineMs([this]() {
            return ProcessHost().launch(
                ProcessSpec("node", {m_temp.filePath("agent.js")}, m_temp.path(), {}, StdinMode::pipe));
        }));
        if (i > 0) { // the first round warms the caches
            guest << inGuest;
            host << onHost;
        }
    }
    qInfo("node fake agent, first line: container exec %.1f ms, host spawn %.1f ms (median of %d), ratio %.2f",
          median(guest), median(host), kRounds, median(guest) / median(host));

    // One exec of a program that does nothing, through the engine and through runc directly.
    QList<double> viaEngine, viaRunc;
    // Points runc at the engine's own state folder, so that it finds the container the engine
    // started.
    const QString runcExec =
        QStringLiteral("%1 --root %2 exec %3 true").arg(runcPath(), m_engine->runtimeFolder() + "/state", m_name);
    for (int i = 0; i <= kRounds; ++i) {
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(await(runToEnd(await(m_engine->exec(m_name, "/", {}, {"true"}, {}, {})))).status, 0);
        const double engineMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        // This figure includes the start of the shell around runc.
        QCOMPARE(QProcess::execute("/bin/sh", {"-c", runcExec}), 0);
        if (i > 0) {
            viaEngine << engineMs;
            viaRunc << double(clock.nsecsElapsed()) / 1e6;
        }
    }
    qInfo("exec of true into a warm container: engine %.1f ms, runc exec from a shell %.1f ms (median of %d)",
          median(viaEngine), median(viaRunc), kRounds);

    // The first exec of an agent user in a container, which gives it its passwd entries first.
    QList<double> newUser;
    for (int i = 0; i <= kRounds; ++i) {
        // A random user each round, from 900000 to 989999 above the shared group, so that a round
        // is unlikely to meet a user who already has entries.
        const qint64 user = GuestUsers::kSharedGroup + 900000 + QRandomGenerator::global()->bounded(90000);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(await(runToEnd(await(m_engine->exec(m_name, "/", {}, {"true"}, user, user)))).status, 0);
        if (i > 0)
            newUser << double(clock.nsecsElapsed()) / 1e6;
    }
    qInfo("first exec of a new agent user: engine %.1f ms (median of %d)", median(newUser), kRounds);

    // A cold start plus its first exec, of a new container and of a stopped one, against runc
    // driven by a shell script on a copy of the same bundle (no network, no seeding).
    // A stop tears down a network namespace, and the kernel's next mounts wait on that for a
    // second or two; each leg starts from a settled machine, so that no leg pays for coming
    // right after a stop.
    constexpr int kStarts = 7;
    // qWait keeps the event loop running during the pause, which a plain sleep would not.
    const auto settle = [] { QTest::qWait(2000); };
    QList<double> engine, restarted, script;
    const QString state = m_temp.filePath("script-state");
    // No warm-up round here: all seven starts count.
    for (int i = 0; i < kStarts; ++i) {
        const QString name = randomAgentName();
        settle();
        QElapsedTimer clock;
        clock.start();
        await(m_engine->ensureRunning(ContainerSpec({.name = name, .image = m_image})));
        const AgentGuestRun first = await(runToEnd(await(m_engine->exec(name, "/", {}, {"true"}, {}, {}))));
        engine << double(clock.nsecsElapsed()) / 1e6;
        QCOMPARE(first.status, 0);
        // Started again, seeded already.
        await(m_engine->stop(name));
        // Pauses before the clock restarts, so that the wait is not part of the figure.
        settle();
        clock.restart();
        await(m_engine->ensureRunning(ContainerSpec({.name = name, .image = m_image})));
        const AgentGuestRun again = await(runToEnd(await(m_engine->exec(name, "/", {}, {"true"}, {}, {}))));
        restarted << double(clock.nsecsElapsed()) / 1e6;
        QCOMPARE(again.status, 0);

        // The bundle of that container, its root still mounted, under another id and cgroup.
        const QString id = randomAgentName();
        const QString bundle = m_temp.filePath("script-bundles/" + id);
        QVERIFY(QDir().mkpath(bundle));
        // This container has to keep running until the script is done, because the copied config
        // uses its mounted root; it is stopped only at the end of the round.
        QFile own(m_engine->runtimeFolder() + "/bundles/" + name + "/config.json");
        QVERIFY(own.open(QIODevice::ReadOnly));
        QJsonObject copy = QJsonDocument::fromJson(own.readAll()).object();
        // toObject returns a copy, so the changed object has to be put back into the config.
        QJsonObject linux = copy["linux"].toObject();
        linux["cgroupsPath"] = "/kelvane/" + id;
        copy["linux"] = linux;
        QFile out(bundle + "/config.json");
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(copy).toJson(QJsonDocument::Compact));
        // Flushes the config to disk before runc reads it.
        out.close();
        const QString runc = runcPath();
        // With set -e a failing step ends the script with an error, so a partial run fails the
        // comparison below and is not counted as a fast one.
        const QString steps = QStringLiteral("set -e; R='%1 --root %2'; $R create --bundle %3 %4 >/dev/null 2>&1 "
                                             "</dev/null; $R start %4; $R exec %4 true")
                                  .arg(runc, state, bundle, id);
        settle();
        clock.restart();
        QCOMPARE(QProcess::execute("/bin/sh", {"-c", steps}), 0);
        script << double(clock.nsecsElapsed()) / 1e6;
        // The script has a state folder of its own, so this ends its container and leaves the
        // engine's alone.
        killAllContainers(state);
        await(m_engine->stop(name));
    }
    // Each ratio is engine time over script time, so 2.00 means that the engine took twice as
    // long.
    qInfo("cold start + first exec: engine %.1f ms for a new container (seeded), %.1f ms for a stopped one; "
          "runc script %.1f ms (median of %d); ratios %.2f, %.2f",
          median(engine), median(restarted), median(script), kStarts, median(engine) / median(script),
          median(restarted) / median(script));
}

QTEST_MAIN(tst_ContainerAgents)
#include "tst_containeragents.moc"
