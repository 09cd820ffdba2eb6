#include "Backends/BackendDiagnostics.h"
#include "Backends/Claude/ClaudeDecisionMapping.h"

#include <QtTest/QTest>

using namespace kelvane;

Q_DECLARE_METATYPE(std::optional<ContainerResourceSample>)
Q_DECLARE_METATYPE(ContainerKillDiagnosis)
Q_DECLARE_METATYPE(MCPApprovalServer::Reply)

namespace {

constexpr quint64 kGiB = 1024ull * 1024 * 1024;

ContainerResourceSample gib(double used, double total)
{
    return ContainerResourceSample{0, quint64(used * double(kGiB)), quint64(total * double(kGiB))};
}

const QString kKilled = QStringLiteral("claude was killed (SIGKILL, status 137)");
const QString kRaise = QStringLiteral("Raise the container's memory in Settings → Sandbox, or run fewer sessions at once.");

} // namespace

class TestBackendDiagnostics final : public QObject
{
    Q_OBJECT

private slots:
    void sigkillStatuses();
    void memNote_data();
    void memNote();
    void abnormalExitMessage_data();
    void abnormalExitMessage();
    void missingToolByName_data();
    void missingToolByName();
    void containerKillMessage_data();
    void containerKillMessage();
    void decisionReplies_data();
    void decisionReplies();
};

void TestBackendDiagnostics::sigkillStatuses()
{
    QVERIFY(BackendDiagnostics::isSIGKILL(137));
    QVERIFY(BackendDiagnostics::isSIGKILL(-9));
    QVERIFY(!BackendDiagnostics::isSIGKILL(9));
    QVERIFY(!BackendDiagnostics::isSIGKILL(143));
    QVERIFY(!BackendDiagnostics::isSIGKILL(1));
}

void TestBackendDiagnostics::memNote_data()
{
    QTest::addColumn<std::optional<ContainerResourceSample>>("sample");
    QTest::addColumn<QString>("note");

    QTest::newRow("no sample") << std::optional<ContainerResourceSample>() << QString();
    QTest::newRow("zero total") << std::optional(ContainerResourceSample{0, 5, 0}) << QString();
    QTest::newRow("85 percent") << std::optional(gib(3.4, 4)) << QStringLiteral("<3.4/4.0 GB, 85%>");
    QTest::newRow("half rounds away from zero") << std::optional(gib(3.5, 4)) << QStringLiteral("<3.5/4.0 GB, 88%>");
    QTest::newRow("capped at 100") << std::optional(gib(5, 4)) << QStringLiteral("<5.0/4.0 GB, 100%>");
    QTest::newRow("nothing used") << std::optional(ContainerResourceSample{0, 0, 2 * kGiB}) << QStringLiteral("<0.0/2.0 GB, 0%>");
}

void TestBackendDiagnostics::memNote()
{
    QFETCH(std::optional<ContainerResourceSample>, sample);
    QFETCH(QString, note);
    QCOMPARE(BackendDiagnostics::memNote(sample, QStringLiteral("<"), QStringLiteral(">")), note);
}

void TestBackendDiagnostics::abnormalExitMessage_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<bool>("containerized");
    QTest::addColumn<QString>("message");

    QTest::newRow("status 1, blank tail") << 1 << QStringLiteral("  \n") << false << QStringLiteral("claude exited with status 1");
    QTest::newRow("status 1 with a tail") << 1 << QStringLiteral("\nError: bad flag\n") << true
                                          << QStringLiteral("claude exited with status 1: Error: bad flag");
    QTest::newRow("-9 here, no tail") << -9 << QString() << false
                                      << kKilled + QStringLiteral(" — possibly out of memory.");
    QTest::newRow("137 in a container") << 137 << QStringLiteral("Killed\n") << true
                                        << kKilled + QStringLiteral(" — the sandbox may have run out of memory or been stopped: Killed");

    // A missing tool: the plain cause first, the tool's own words after it.
    const QString notInstalled = QStringLiteral("Claude Code (`claude`) is not installed or not on PATH: install it "
                                                "with npm, or set its path in Settings → Agents.\n");
    const QString notInImage =
        QStringLiteral("The sandbox image has no `claude`: use an image that has it, or install it in the image.\n");
    const QString envMissing = QStringLiteral("/usr/bin/env: ‘claude’: No such file or directory\n");
    QTest::newRow("env finds no claude") << 127 << envMissing << false
                                         << notInstalled + QStringLiteral("claude exited with status 127: ")
                                                + envMissing.trimmed();
    QTest::newRow("sh finds no claude") << 127 << QStringLiteral("sh: 1: claude: not found") << false
                                        << notInstalled + QStringLiteral("claude exited with status 127: sh: 1: claude: not found");
    const QString runtime = QStringLiteral("time=\"2026-01-01T00:00:00Z\" level=error msg=\"exec failed: unable to start "
                                           "container process: exec: \\\"claude\\\": executable file not found in $PATH\"");
    const QString runtimePlain = QStringLiteral("exec: \"claude\": executable file not found in $PATH");
    QTest::newRow("the image has no claude") << 255 << runtimePlain << true
                                             << notInImage + QStringLiteral("claude exited with status 255: ") + runtimePlain;
    QTest::newRow("the runtime's log line") << 255 << runtime << true
                                            << notInImage + QStringLiteral("claude exited with status 255: ") + runtime;
    QTest::newRow("127 in the container") << 127 << QStringLiteral("sh: claude: not found") << true
                                          << notInImage + QStringLiteral("claude exited with status 127: sh: claude: not found");
    QTest::newRow("127 of something else") << 127 << QStringLiteral("git: not found") << false
                                           << QStringLiteral("claude exited with status 127: git: not found");
    QTest::newRow("a file claude itself misses") << 1 << envMissing << false
                                                 << QStringLiteral("claude exited with status 1: ") + envMissing.trimmed();
}

void TestBackendDiagnostics::missingToolByName_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("spawnFailure");
    QTest::addColumn<QString>("cause"); // "" for none

    QTest::newRow("claude") << "claude" << "claude: No such file or directory"
                            << "Claude Code (`claude`) is not installed or not on PATH: install it with npm, or set "
                               "its path in Settings → Agents";
    QTest::newRow("codex by its path") << "codex" << "/opt/bin/codex: No such file or directory"
                                       << "Codex (`codex`) is not installed or not on PATH: install it with npm, or set "
                                          "its path in Settings → Agents";
    QTest::newRow("grok") << "grok" << "grok: No such file or directory"
                          << "Grok (`grok`) is not installed or not on PATH: install it with npm, or set its path in "
                             "Settings → Agents";
    QTest::newRow("not executable") << "claude" << "claude: Permission denied" << "";
    QTest::newRow("another program") << "claude" << "node: No such file or directory" << "";
}

void TestBackendDiagnostics::missingToolByName()
{
    QFETCH(QString, tool);
    QFETCH(QString, spawnFailure);
    QFETCH(QString, cause);
    QCOMPARE(BackendDiagnostics::missingToolCause(tool, spawnFailure).value_or(QString()), cause);
}

void TestBackendDiagnostics::abnormalExitMessage()
{
    QFETCH(int, status);
    QFETCH(QString, tail);
    QFETCH(bool, containerized);
    QFETCH(QString, message);
    QCOMPARE(BackendDiagnostics::abnormalExitMessage(QStringLiteral("claude"), status, tail, containerized), message);
}

void TestBackendDiagnostics::containerKillMessage_data()
{
    QTest::addColumn<ContainerKillDiagnosis>("diagnosis");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("message");

    const QString healthyEnd = QStringLiteral(", so this is NOT an out-of-memory kill. Something inside the sandbox killed "
                                              "the process — e.g. a competing agent, or the OOM killer acting on a brief "
                                              "spike that has since cleared.");
    QTest::newRow("container gone") << ContainerKillDiagnosis{false, 3, gib(3.9, 4)} << QStringLiteral("oops")
                                    << kKilled + QStringLiteral(" — the sandbox container is no longer running. It was stopped, "
                                                                "restarted, or crashed, which takes down every session inside it "
                                                                "at once. This usually isn't an out-of-memory problem — check the "
                                                                "container runtime, not the memory limit. — oops");
    QTest::newRow("stopped for the disk")
        << ContainerKillDiagnosis{false, 0, std::nullopt,
                                  QStringLiteral("The sandbox was stopped: less than 1.0 GiB is free on /data.")}
        << QString() << kKilled + QStringLiteral(" — The sandbox was stopped: less than 1.0 GiB is free on /data.");
    QTest::newRow("one OOM kill") << ContainerKillDiagnosis{true, 1, gib(1, 4)} << QString()
                                  << kKilled + QStringLiteral(" — the sandbox container's kernel has OOM-killed a process, so it "
                                                              "did hit its memory limit (memory reads 1.0/4.0 GB, 25% now — the "
                                                              "kill already freed it). ") + kRaise;
    QTest::newRow("two OOM kills, no sample") << ContainerKillDiagnosis{true, 2, std::nullopt} << QString()
                                              << kKilled + QStringLiteral(" — the sandbox container's kernel has OOM-killed 2 "
                                                                          "processes, so it did hit its memory limit. ") + kRaise;
    QTest::newRow("nearly full") << ContainerKillDiagnosis{true, 0, gib(3.5, 4)} << QStringLiteral("Killed\n")
                                 << kKilled + QStringLiteral(" — the sandbox container's memory is nearly full (3.5/4.0 GB, 88%), "
                                                             "most likely out of memory. ") + kRaise + QStringLiteral(" — Killed");
    QTest::newRow("healthy") << ContainerKillDiagnosis{true, std::nullopt, gib(1, 4)} << QString()
                             << kKilled + QStringLiteral(" — but the sandbox container is still running and healthy (memory only "
                                                         "1.0/4.0 GB, 25%)") + healthyEnd;
    QTest::newRow("healthy without a sample") << ContainerKillDiagnosis{true, std::nullopt, std::nullopt} << QString()
                                              << kKilled + QStringLiteral(" — but the sandbox container is still running and healthy")
                                                     + healthyEnd;
}

void TestBackendDiagnostics::containerKillMessage()
{
    QFETCH(ContainerKillDiagnosis, diagnosis);
    QFETCH(QString, tail);
    QFETCH(QString, message);
    QCOMPARE(BackendDiagnostics::containerKillMessage(QStringLiteral("claude"), diagnosis, tail), message);
}

void TestBackendDiagnostics::decisionReplies_data()
{
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<MCPApprovalServer::Reply>("reply");

    const JSONValue original = JSONValue::parse(R"({"command":"ls"})");
    const JSONValue edited = JSONValue::parse(R"({"command":"ls -la"})");
    using Reply = MCPApprovalServer::Reply;
    QTest::newRow("allow") << Decision::allow() << Reply::allow(original);
    QTest::newRow("allow with an edit") << Decision::allow(edited) << Reply::allow(edited);
    QTest::newRow("allow always") << Decision::allowAlways(AlwaysScope::toolNameWithPattern) << Reply::allow(original);
    QTest::newRow("deny with a reason") << Decision::deny(QStringLiteral("not now")) << Reply::deny(QStringLiteral("not now"));
    QTest::newRow("deny with an empty reason") << Decision::deny(QString()) << Reply::deny(QString());
    QTest::newRow("deny") << Decision::deny() << Reply::deny(QStringLiteral("Denied by user"));
    QTest::newRow("cancel run") << Decision::cancelRun() << Reply::deny(QStringLiteral("Run canceled by user"));
}

void TestBackendDiagnostics::decisionReplies()
{
    QFETCH(Decision, decision);
    QFETCH(MCPApprovalServer::Reply, reply);
    QCOMPARE(ClaudeDecisionMapping::reply(decision, JSONValue::parse(R"({"command":"ls"})")), reply);
}

QTEST_GUILESS_MAIN(TestBackendDiagnostics)
#include "tst_backenddiagnostics.moc"
