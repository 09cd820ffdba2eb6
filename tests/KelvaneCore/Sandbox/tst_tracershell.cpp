// Real bash shells traced through BASH_ENV, posting through the real poster (node) to loopback
// servers. Every traced shell makes its buffer in /tmp, so all such shells live in this one
// test program: its functions run one after another.

#include "Approvals/MCPApprovalServer.h"
#include "CapturingHTTPServer.h"
#include "Domain/JSONValue.h"
#include "RunProcess.h"
#include "Sandbox/CommandTracer.h"

#include <QtCore/QDir>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const QString kShellToken = QStringLiteral("7D3C9E2A-1B4F-4A6D-8E5C-2F1A0B9C8D7E");
const QString kSession = QStringLiteral("C0FFEE00-1234-4321-ABCD-00000000BEEF");

// Taken before and after a run and subtracted, so buffers that were already in /tmp do not count.
QSet<QString> bufferFiles()
{
    const QStringList names = QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("kel-trace.*")}, QDir::Files | QDir::Hidden);
    return QSet<QString>(names.cbegin(), names.cend());
}

// "line|cwd|exit code", with the working folder written as W.
QString describe(const MCPApprovalServer::CommandReportCall &report, const QString &work)
{
    QString cwd = report.cwd;
    // Works on plain text, so work must be spelled the way the shell reports its folder. With work
    // "/tmp/a", "/tmp/a/sub" becomes "W/sub".
    if (cwd.startsWith(work))
        cwd = QStringLiteral("W") + cwd.mid(work.size());
    return report.commandLine.value_or(QStringLiteral("<none>")) + QLatin1Char('|') + cwd + QLatin1Char('|')
           + QString::number(report.exitCode);
}

} // namespace

// initTestCase installs the trace files and starts one approval server for the whole run. A test
// then builds an environment with tracedEnvironment, runs a script with runBash, and waits in the
// event loop until the reports of the separately running poster land in m_reports. Tests that look
// at raw batches point the environment at a listener of their own instead.
class TestTracerShell final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void recordsReachTheServer_data();
    void recordsReachTheServer();
    void untracedOrEmpty_data();
    void untracedOrEmpty();
    void rollsEveryTwoHundredRecords();
    void silentRouteDoesNotHoldTheShell();

private:
    [[nodiscard]] Environment tracedEnvironment(quint16 port) const;
    [[nodiscard]] ProcessRun runBash(const QString &script, const Environment &env) const;

    QTemporaryDir m_lib;
    QTemporaryDir m_work;
    // The working folder with symbolic links resolved. Shells start in it and describe() cuts it
    // off as a prefix, so both have to use this one spelling.
    QString m_workPath;
    MCPApprovalServer m_server;
    quint16 m_port = 0;
    // Filled by the callback registered in initTestCase, which runs while a test waits, and
    // emptied by init().
    QList<MCPApprovalServer::CommandReportCall> m_reports;
};

void TestTracerShell::initTestCase()
{
    QVERIFY(m_lib.isValid() && m_work.isValid());
    // Installed by the very snippet a container runs, only in another folder.
    const ProcessRun install = runProcess(ProcessSpec(QStringLiteral("/bin/sh"),
                                                      {QStringLiteral("-c"), CommandTracer::installScript(m_lib.path())},
                                                      m_lib.path(), {}, StdinMode::closed));
    QVERIFY(install.finished);
    QCOMPARE(install.status, 0);
    m_workPath = QDir(m_work.path()).canonicalPath();
    // Made once and shared: the script that runs "cd sub" relies on it.
    QVERIFY(QDir(m_workPath).mkdir(QStringLiteral("sub")));
    m_port = m_server.start();
    // The token is the one tracedEnvironment passes on, which is how reports from these shells
    // find this callback.
    m_server.registerCommandReport(kShellToken, [this](const MCPApprovalServer::CommandReportCall &report) { m_reports << report; });
}

// Qt Test calls this before each test function and each data row, so a report from one row cannot
// be counted in the next.
void TestTracerShell::init()
{
    m_reports.clear();
}

// Bash reads the file named by BASH_ENV when it starts for a script or for -c, so the scripts
// under test need no line of their own to be traced.
Environment TestTracerShell::tracedEnvironment(quint16 port) const
{
    Environment env = CommandTracer::hookEnv(QStringLiteral("127.0.0.1"), port, kShellToken, SessionID(kSession), true);
    // Comes after hookEnv so that this value wins; the trace file lies in the test's own folder.
    env.insert(QStringLiteral("BASH_ENV"), m_lib.filePath(QStringLiteral("trace.sh")));
    return env;
}

ProcessRun TestTracerShell::runBash(const QString &script, const Environment &env) const
{
    return runProcess(ProcessSpec(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script}, m_workPath, env,
                                  StdinMode::closed));
}

void TestTracerShell::recordsReachTheServer_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("output");

    // A record is completed when the next command starts. That is why "cd sub" already carries
    // W/sub, the folder it led to, and why "false" carries its own status 1.
    QTest::newRow("cwd and status when the next command starts")
        << QStringLiteral("true; cd sub; false; sh -c 'exit 3'; echo done")
        << QStringList{QStringLiteral("true|W|0"), QStringLiteral("cd sub|W/sub|0"), QStringLiteral("false|W/sub|1"),
                       QStringLiteral("sh -c 'exit 3'|W/sub|3"), QStringLiteral("echo done|W/sub|0")}
        << 0 << QByteArrayList{"done"};
    // The command comes as bash prints it, not as it was typed: ">/dev/null" gains a blank, and
    // the line feed inside the quotes turns into one.
    QTest::newRow("newlines become spaces")
        << QStringLiteral("echo 'one\ntwo' >/dev/null\ntrue")
        << QStringList{QStringLiteral("echo 'one two' > /dev/null|W|0"), QStringLiteral("true|W|0")} << 0
        << QByteArrayList{};
    // The inner bash inherits BASH_ENV too, but it also inherits KELVANE_TRACE_ACTIVE and stays
    // quiet. The output "1" shows the mark is set, while the record keeps the variable's name
    // unexpanded.
    QTest::newRow("a nested bash is recorded once, by the outer shell")
        << QStringLiteral("bash -c 'true; false; true'; echo $KELVANE_TRACE_ACTIVE")
        << QStringList{QStringLiteral("bash -c 'true; false; true'|W|0"), QStringLiteral("echo $KELVANE_TRACE_ACTIVE|W|0")}
        << 0 << QByteArrayList{"1"};
    // With functrace the trap also sees the commands of the sourced file.
    QTest::newRow("trap and return are left out")
        << QStringLiteral("set -T; printf 'return 0\\n' > r.sh; . ./r.sh; trap 'true' USR1; rm r.sh")
        << QStringList{QStringLiteral("set -T|W|0"), QStringLiteral("printf 'return 0\\n' > r.sh|W|0"),
                       QStringLiteral(". ./r.sh|W|0"), QStringLiteral("rm r.sh|W|0")}
        << 0 << QByteArrayList{};
    // No next command starts after "false", so its record has to be completed as the shell exits.
    QTest::newRow("set -eu shell ends at the failure")
        << QStringLiteral("set -eu; true; false; echo unreached")
        << QStringList{QStringLiteral("set -eu|W|0"), QStringLiteral("true|W|0"), QStringLiteral("false|W|1")} << 1
        << QByteArrayList{};
    // The exit command is recorded itself, with the status it hands to the shell.
    QTest::newRow("the last command's status at exit")
        << QStringLiteral("echo $((6 * 7)); exit 7")
        << QStringList{QStringLiteral("echo $((6 * 7))|W|0"), QStringLiteral("exit 7|W|7")} << 7
        << QByteArrayList{"42"};
}

void TestTracerShell::recordsReachTheServer()
{
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    QFETCH(int, status);
    QFETCH(QByteArrayList, output);

    const ProcessRun run = runBash(script, tracedEnvironment(m_port));
    QVERIFY(run.finished);
    QCOMPARE(run.stdoutLines, output);
    QCOMPARE(run.stderrLines, QByteArrayList());
    QCOMPARE(run.status, status);

    // The shell does not wait for its poster, so reports may come in after runBash has returned.
    // qWaitFor keeps the event loop running, without which the server could not take them.
    QVERIFY(QTest::qWaitFor([&] { return m_reports.size() >= expected.size(); }, 10000));
    QTest::qWait(200); // nothing more may follow
    QStringList got;
    for (const MCPApprovalServer::CommandReportCall &report : std::as_const(m_reports)) {
        got << describe(report, m_workPath);
        QCOMPARE(report.source, MCPApprovalServer::CommandReportCall::Source::tracer);
        QCOMPARE(report.sessionID, std::optional<QString>(kSession));
        QVERIFY(report.durationMs.has_value());
        QVERIFY(*report.durationMs >= 0);
    }
    // Compares the whole list in order, so a missing, doubled or swapped record fails as well.
    QCOMPARE(got, expected);
}

void TestTracerShell::untracedOrEmpty_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<Environment>("overrides");
    QTest::addColumn<QByteArrayList>("output");

    QTest::newRow("no command at all") << QString() << Environment{} << QByteArrayList{};
    // The mark is set from outside, as it would be for a shell inside a traced one.
    QTest::newRow("outer shell already traced")
        << QStringLiteral("echo hi; true") << Environment{{QStringLiteral("KELVANE_TRACE_ACTIVE"), QStringLiteral("1")}}
        << QByteArrayList{"hi"};
    // The address is present but empty, which must count as no address. The script's own output
    // has to come through unchanged.
    QTest::newRow("no report address")
        << QStringLiteral("echo hi; true") << Environment{{QStringLiteral("KELVANE_CMD_HOOK_URL"), QString()}}
        << QByteArrayList{"hi"};
}

// Nothing is posted, and no buffer file is left behind.
void TestTracerShell::untracedOrEmpty()
{
    QFETCH(QString, script);
    QFETCH(Environment, overrides);
    QFETCH(QByteArrayList, output);

    Environment env = tracedEnvironment(m_port);
    // Inserted last, so a row's value replaces the one from tracedEnvironment.
    env.insert(overrides);
    const QSet<QString> before = bufferFiles();
    const ProcessRun run = runBash(script, env);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.stdoutLines, output);
    QCOMPARE(run.stderrLines, QByteArrayList());
    // Checked right after the shell has ended, because the shell itself must leave nothing behind
    // here.
    QCOMPARE(bufferFiles() - before, QSet<QString>());
    // A poster started by mistake would need a moment to report, so an immediate check of
    // m_reports would prove nothing.
    QTest::qWait(500);
    QCOMPARE(m_reports.size(), 0);
}

// 450 commands must arrive as batches of 200, 200 and 50: two full ones sent while the shell still
// runs, and the rest at its exit.
void TestTracerShell::rollsEveryTwoHundredRecords()
{
    CapturingHTTPServer capture;
    QString script;
    // The colon does nothing in bash and starts no process, but its argument numbers the record,
    // so gaps and repeats can be seen.
    for (int i = 1; i <= 450; ++i)
        script += QStringLiteral(": %1\n").arg(i);

    const ProcessRun run = runBash(script, tracedEnvironment(capture.port()));
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QVERIFY(QTest::qWaitFor([&] { return capture.requests().size() >= 3; }, 15000));
    // Leaves time for a fourth request, which the wait for "at least three" would not notice.
    QTest::qWait(200);
    QCOMPARE(capture.requests().size(), 3);

    // Posters run on their own, so batches may arrive in any order; each holds a run of
    // consecutive commands.
    QList<QPair<int, int>> batches; // first command number, count
    for (const CapturingHTTPServer::Request &request : capture.requests()) {
        QCOMPARE(request.target, QByteArray("/command-event"));
        const std::optional<JSONValue> list = JSONValue::parse(request.body)["events"];
        QVERIFY(list && list->arrayValue());
        const JSONValue::Array *events = list->arrayValue();
        // Drops the colon and the blank, so ": 201" gives 201. The following events are then
        // checked against first + i.
        const int first = (*events).front()["line"]->stringValue()->mid(2).toInt();
        for (size_t i = 0; i < events->size(); ++i)
            QCOMPARE(*(*events)[i]["line"]->stringValue(), QStringLiteral(": %1").arg(first + int(i)));
        batches << qMakePair(first, int(events->size()));
    }
    // Sorts by first command number, which undoes the order of arrival.
    std::sort(batches.begin(), batches.end());
    QCOMPARE(batches, (QList<QPair<int, int>>{{1, 200}, {201, 200}, {401, 50}}));
}

// The shell hands its batch to the poster and ends; the poster alone waits for the route. Here
// the poster is held from its start until the shell has ended, so a shell that waited for it
// would not end at all.
void TestTracerShell::silentRouteDoesNotHoldTheShell()
{
    CapturingHTTPServer silent(false);
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QVERIFY(!node.isEmpty());
    const QString release = bin.filePath(QStringLiteral("release"));
    // Creating the file is the signal; its content does not matter.
    const auto letGo = [&] { return QFile(release).open(QIODevice::WriteOnly); };
    // A failing check returns from the function early, and the held poster would then poll for up
    // to a minute. The guard is declared after bin, so it runs while the folder still exists.
    const auto atTheEnd = qScopeGuard([&] { (void)letGo(); });
    // The "node" the shell finds first: waits for the release (a minute at most), then runs the real one.
    QFile held(bin.filePath(QStringLiteral("node")));
    QVERIFY(held.open(QIODevice::WriteOnly));
    // The real node is named by its full path, since a lookup through PATH would find this script
    // again. exec puts it in the script's place, and "$@" passes the poster's arguments on
    // unchanged.
    held.write(QStringLiteral("#!/bin/sh\nn=0\n"
                              "while [ ! -e '%1' ] && [ $n -lt 6000 ]; do sleep 0.01; n=$((n + 1)); done\n"
                              "exec '%2' \"$@\"\n")
                   .arg(release, node)
                   .toUtf8());
    // Closing writes the text out and ends write access; a file still open for writing could not
    // be executed.
    held.close();
    QVERIFY(held.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    Environment env = tracedEnvironment(silent.port());
    env.insert(QStringLiteral("PATH"), bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH"));

    const ProcessRun run = runBash(QStringLiteral("true; echo ok"), env);
    QVERIFY(run.finished);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.stdoutLines, QByteArrayList{"ok"});
    // The shell has ended and nothing has been sent, so the poster is still being held and the
    // shell did not wait for it.
    QVERIFY(silent.requests().isEmpty());
    QVERIFY(letGo());
    QVERIFY(QTest::qWaitFor([&] { return silent.requests().size() == 1; }, 10000));
}

QTEST_GUILESS_MAIN(TestTracerShell)
#include "tst_tracershell.moc"
