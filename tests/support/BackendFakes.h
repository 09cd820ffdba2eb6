#pragma once

// Stand-ins for what an agent backend works with: a scripted process handle, a container
// manager, a conflict arbiter and GitHub credentials that record what they are asked, plus
// readers for the fake claude's scenario and record files and a small MCP client.

#include "Approvals/MCPApprovalServer.h"
#include "Async/AsyncLatch.h"
#include "Backends/Backend.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Domain/AgentEvent.h"
#include "Process/ProcessHandle.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane::test {

// A process whose output, exit and reaction to signals the test decides. It dies on the signals
// in fatalSignals (status 128 + N, both streams ended). Writes after closeStdin()
// are dropped without an error, as a container's process does.
class FakeProcessHandle final : public ProcessHandle
{
public:
    FakeProcessHandle();

    [[nodiscard]] LineStream &stdoutLines() override { return m_stdoutLines; }
    [[nodiscard]] LineStream &stderrLines() override { return m_stderrLines; }
    [[nodiscard]] qint32 processID() const override { return 0; }
    void writeLine(QByteArrayView bytes) override;
    void closeStdin() override { stdinClosed = true; }
    void sendSignal(int signal) override;
    [[nodiscard]] QCoro::Task<qint32> wait() override;
    void forceCloseStreams() override;

    void printLine(const QByteArray &line) { m_stdout.send(line); }
    void printErrorLine(const QByteArray &line) { m_stderr.send(line); }
    void failOutput(std::exception_ptr error) { m_stdout.finish(std::move(error)); }
    // Ends both streams and sets the exit status.
    void exit(qint32 status);

    QList<QByteArray> writtenLines;
    bool stdinClosed = false;
    QList<int> signalsReceived;
    int forceCloseCount = 0;
    QList<int> fatalSignals{2, 9, 15};

private:
    AsyncChannel<QByteArray>::Sender m_stdout;
    AsyncChannel<QByteArray>::Sender m_stderr;
    LineStream m_stdoutLines;
    LineStream m_stderrLines;
    AsyncLatch<qint32> m_exit;
};

// Records every call as a line of its log. exec() runs argv on this machine by default (the
// "container" is the local system); execHook replaces that.
class FakeContainerManager final : public ContainerManager
{
public:
    struct ExecCall
    {
        QString name;
        QString workdir;
        Environment env;
        QStringList argv;
        std::optional<qint64> uid;
        std::optional<qint64> gid;
    };

    QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override;
    QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir, Environment env, QStringList argv,
                                                     std::optional<qint64> uid, std::optional<qint64> gid,
                                                     qsizetype maxLineBytes = 0) override;
    void finished(const QString &name) override;
    void hold(const QString &name) override;
    QCoro::Task<ContainerKillDiagnosis> diagnoseContainerKill(QString name) override;
    [[nodiscard]] bool isRunning(const QString &name) const override { return running.contains(name); }
    // Logs "endProcesses <name> <uid>" and answers leftovers.
    QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid) override;
    // Logs "addMounts <name>", keeps the mounts asked for and makes them all.
    QCoro::Task<LiveMountsAdded> addMounts(QString name, QList<ContainerSpec::Mount> mounts) override;
    [[nodiscard]] ContainerBounds boundsOf(const QString &) const override { return bounds; }
    [[nodiscard]] std::optional<SpaceStop> spaceStop(const QString &name) const override
    {
        const auto it = spaceStops.constFind(name);
        return it == spaceStops.cend() ? std::nullopt : std::optional(*it);
    }
    // Logs "removeLeftFile <name> <stop> <index>" and answers removed.
    QCoro::Task<LeftFileRemoval> removeLeftFile(QString name, quint64 stopID, qsizetype index) override
    {
        log << QStringLiteral("removeLeftFile %1 %2 %3").arg(name).arg(stopID).arg(index);
        co_return LeftFileRemoval{LeftFileRemoval::Kind::removed, 0, {}};
    }

    QSet<QString> running; // the names ensureRunning started
    QString hostGateway = QStringLiteral("127.0.0.1");
    QString physicalPrefix;         // ensureRunning answers this + the ContainerSpec name
    bool failEnsure = false;        // ensureRunning throws ContainerError::notRunning
    bool failExec = false;          // exec throws ContainerError::notRunning
    std::optional<AsyncLatch<bool>> holdEnsure; // ensureRunning waits for it first
    std::optional<AsyncLatch<bool>> holdEnd;    // endProcesses waits for it first
    ContainerKillDiagnosis diagnosis{true, std::nullopt, std::nullopt};
    std::function<std::shared_ptr<ProcessHandle>(const ExecCall &)> execHook;
    ProcessEnding leftovers; // what endProcesses says it did
    ContainerBounds bounds;  // what every start could not bound
    QHash<QString, SpaceStop> spaceStops; // by name: the files a stop for a full disk left

    QStringList log;
    QList<ContainerSpec> ensured;
    QList<ExecCall> execs;
    QList<ContainerSpec::Mount> added; // every mount addMounts was asked for
};

class FakeArbiter final : public ConflictArbiter
{
public:
    QCoro::Task<ArbitrationOutcome> arbitrate(QString sessionID, QString task, QStringList files,
                                              std::optional<QString> toolCallID) override;
    QCoro::Task<void> observeGitOp(QString sessionID, QStringList argv, qint64 exitCode) override;
    QCoro::Task<void> observeGhOp(QString sessionID, QStringList argv, qint64 exitCode) override;
    QCoro::Task<void> observeCommand(QString sessionID, MCPApprovalServer::CommandReportCall call) override;
    QCoro::Task<HostCommandClearance> beginHostCommand(QString sessionID, QString command, bool override) override;
    QCoro::Task<void> endHostCommand(QString sessionID, quint64 token) override;

    ArbitrationOutcome outcome;
    // Answers of beginHostCommand without override, in turn; clear when used up. With
    // override it always answers clear.
    std::deque<HostCommandClearance> clearances;
    QStringList log;
    QList<MCPApprovalServer::CommandReportCall> commands;
};

class FakeGitHubCredentials final : public GitHubHostCredentials
{
public:
    QCoro::Task<GitHubCredentialConfig> current() override;
    GitHubCredentialProvisioner::HostCredentials provisionHost(const GitHubCredentialConfig &given) override;

    GitHubCredentialConfig config{GitHubAuthMode::token, QStringLiteral("ghp_test"), {}, {}, false, false, false, {}};
    Environment environment;
    int provisions = 0;
    int cleanUps = 0;
};

// ---- The fake claude ----

// A scenario file for fake_claude in a folder that lives as long as the object, and the
// environment that points the program at it.
class FakeClaudeScenario final
{
public:
    explicit FakeClaudeScenario(const QString &folder, const QStringList &steps);

    [[nodiscard]] const QString &path() const { return m_path; }
    [[nodiscard]] QString recordPath() const { return m_recordPath.isEmpty() ? m_path + QStringLiteral(".record") : m_recordPath; }
    // Where an agent that cannot write beside the scenario records (see fakeClaudeImage).
    void setRecordPath(QString path) { m_recordPath = std::move(path); }
    [[nodiscard]] Environment environment() const;

    // The record as rows of unescaped fields.
    [[nodiscard]] QList<QStringList> record() const;
    // The second field of every row whose first field is kind, in order.
    [[nodiscard]] QStringList values(const QString &kind) const;
    [[nodiscard]] std::optional<QString> env(const QString &name) const;
    // Reply rows: label to tool result text.
    [[nodiscard]] std::optional<QString> reply(const QString &label) const;

private:
    QString m_path;
    QString m_recordPath;
};

// ---- Reading a run ----

struct CollectedRun
{
    QList<AgentEvent> events;
    std::exception_ptr error;

    [[nodiscard]] QList<AgentEvent::Kind::Case> cases() const;
    [[nodiscard]] QList<AgentEvent> ofCase(AgentEvent::Kind::Case c) const;
    [[nodiscard]] QString errorText() const; // the BackendError or std::exception text
    // Absent unless the last event is the run's end.
    [[nodiscard]] std::optional<RunFinished::Outcome> outcome() const;
    // Absent unless the run finished exactly once, wherever that end stands.
    [[nodiscard]] std::optional<RunFinished::Outcome> soleOutcome() const;
};

// "<case> <native type or ->" of each event.
[[nodiscard]] QStringList eventShapes(const QList<AgentEvent> &events);

// Every event until the stream ends.
[[nodiscard]] QCoro::Task<CollectedRun> collect(AgentEventStream stream);
// Events until one of the case arrives (included), or the end.
[[nodiscard]] QCoro::Task<QList<AgentEvent>> eventsUntil(AgentEventStream &stream, AgentEvent::Kind::Case c);

// The same within a time limit; absent when the stream did not get there in time, so the test
// fails with QVERIFY instead of hanging.
inline constexpr int kRunLimitMs = 20000;
[[nodiscard]] std::optional<CollectedRun> collectRun(AgentEventStream stream, int limitMs = kRunLimitMs);
[[nodiscard]] std::optional<QList<AgentEvent>> until(AgentEventStream &stream, AgentEvent::Kind::Case c,
                                                     int limitMs = kRunLimitMs);

// One tools/call answered by the server's request handling, as the agent's MCP client would
// send it with the token; the tool result's text, or the HTTP status line when there is none.
[[nodiscard]] QCoro::Task<QString> callTool(MCPApprovalServer &server, QString token, QString tool, JSONValue arguments);
// The bearer token and address in an MCP configuration text.
struct MCPEndpoint
{
    QString url;
    QString token;
};
[[nodiscard]] std::optional<MCPEndpoint> parseMCPConfig(const QByteArray &config);

} // namespace kelvane::test
