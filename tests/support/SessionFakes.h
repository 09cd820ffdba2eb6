#pragma once

// Stand-ins for what a session controller drives: a backend whose events the test releases one
// by one, and a metadata store that records every write and can hold or fail one kind of write.

#include "Async/AsyncChannel.h"
#include "Async/AsyncLatch.h"
#include "Backends/Backend.h"
#include "Metadata/SessionMetadataStore.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kelvane::test {

// Every start() and resume() opens a run whose stream stays silent until the test releases
// events into it. send, respond, interrupt and shutdown are logged; shutdown ends open runs.
class GatedBackend final : public AgentBackendOf<BackendID::claudeCode>
{
public:
    struct Run
    {
        std::variant<RunSpec, ResumeSpec> spec;
        AsyncChannel<AgentEvent>::Sender sender;

        [[nodiscard]] bool isResume() const { return std::holds_alternative<ResumeSpec>(spec); }
        [[nodiscard]] const RunSpec &runSpec() const { return std::get<RunSpec>(spec); }
        [[nodiscard]] const ResumeSpec &resumeSpec() const { return std::get<ResumeSpec>(spec); }
    };

    [[nodiscard]] BackendCapabilities capabilities() const override { return declared; }
    [[nodiscard]] AgentEventStream start(const RunSpec &spec) override;
    [[nodiscard]] AgentEventStream resume(const ResumeSpec &spec) override;
    QCoro::Task<void> send(AgentInput input) override;
    QCoro::Task<void> respond(ApprovalID id, Decision decision) override;
    QCoro::Task<bool> respondAs(ApprovalID id, Decision decision, QString decidedBy) override;
    QCoro::Task<void> interrupt() override;
    QCoro::Task<void> shutdown() override;

    // An event of the chat as a backend makes it (seq left 0 for the transcript to stamp).
    [[nodiscard]] static AgentEvent event(AgentEvent::Kind kind,
                                          const SessionID &session = SessionID(QStringLiteral("CHAT")));

    // Into the latest run.
    void release(AgentEvent::Kind kind);
    void releaseEvent(AgentEvent event);
    void end();                                   // the stream ends normally
    void fail(std::exception_ptr error);          // the stream ends with the error
    [[nodiscard]] bool lastRunTerminated() const; // the consumer went away or the stream ended

    SessionID sessionID{QStringLiteral("CHAT")};
    QList<Run> runs;
    QStringList log;                     // "start", "resume", "send <text>", "respond <id>", "respondAs <id> <decidedBy>", "interrupt", "shutdown"
    std::optional<QString> respondError; // respond throws BackendError::protocolViolation with it
    bool answeredElsewhere = false;      // respondAs finds the approval already answered
    std::exception_ptr failAtStart;      // start/resume hand back a stream already failed with it
    // Released at interrupt(): the run finishes as interrupted, as the real backends report it.
    bool endRunOnInterrupt = false;
    bool endRunsOnShutdown = true; // off: a run that ignores the shut-down, to test cancelling
    BackendCapabilities declared = BackendCapabilities::claudeCode();

private:
    AgentEventStream open(std::variant<RunSpec, ResumeSpec> spec);
};

// In memory; every write is logged as a line before it is applied, so a test sees the order of
// writes and the record as each save found it.
class FakeMetadataStore final : public SessionMetadataStore
{
public:
    enum class Operation { saveSession, saveApproval, resolveApproval };

    QCoro::Task<void> saveProject(Project project) override;
    QCoro::Task<QList<Project>> loadProjects() override;
    QCoro::Task<void> deleteProject(ProjectID id) override;
    QCoro::Task<void> saveSession(Session session) override;
    QCoro::Task<std::optional<Session>> loadSession(SessionID id) override;
    QCoro::Task<QList<Session>> loadSessions(ProjectID projectID) override;
    QCoro::Task<QList<Session>> loadAllSessions() override;
    QCoro::Task<void> deleteSession(SessionID id) override;
    QCoro::Task<QHash<SessionID, ActivityCacheEntry>> loadActivityCache() override;
    QCoro::Task<void> saveActivityCache(SessionID id, ActivityCacheEntry entry) override;
    QCoro::Task<void> saveApproval(ApprovalRequest request) override;
    QCoro::Task<void> resolveApproval(ApprovalResolved resolution) override;
    QCoro::Task<QList<ApprovalRequest>> pendingApprovals(SessionID sessionID) override;
    QCoro::Task<void> saveTodo(Todo todo) override;
    QCoro::Task<QList<Todo>> loadTodos() override;
    QCoro::Task<void> deleteTodo(TodoID id) override;

    // The next writes of this kind wait until release(); the latch is replaced each time.
    void hold(Operation operation);
    void release(Operation operation);
    [[nodiscard]] bool isWaiting(Operation operation) const { return m_waiting.contains(int(operation)); }

    QSet<int> failing; // Operation values whose writes throw after being logged
    // Called at every write, before the write waits or fails; sees the store's state then.
    std::function<void(const QString &line)> onWrite;

    // "saveSession <status> seq=<lastSeq>", "saveApproval <id>", "resolveApproval <id> <decidedBy>"
    QStringList log;
    QList<Session> savedSessions;
    QHash<SessionID, Session> sessions;
    QHash<ApprovalID, ApprovalRequest> approvals;
    QHash<ApprovalID, ApprovalResolved> resolutions;

private:
    QCoro::Task<void> gate(Operation operation, QString line);

    QHash<int, AsyncLatch<bool>> m_holds;
    QSet<int> m_waiting;
};

} // namespace kelvane::test
