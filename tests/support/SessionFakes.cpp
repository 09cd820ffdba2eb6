/*
 * Lets a test play the two partners of a session controller by hand. Opening a run stores the
 * sending end of a channel in runs and hands the receiving end to the caller; release(), end() and
 * fail() then act on the newest run. In the store, saving a session and saving or resolving an
 * approval first pass through gate(), which logs, notifies, waits and may throw, so the maps
 * change only after it succeeds. The other store methods skip the gate.
 */
#include "SessionFakes.h"

#include "Process/BackendError.h"

#include <stdexcept>
#include <tuple>

namespace kelvane::test {

// ---- GatedBackend ----

AgentEventStream GatedBackend::open(std::variant<RunSpec, ResumeSpec> spec)
{
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    // The stream fails before the caller sees it, yet the run is still added to runs.
    if (failAtStart)
        sender.finish(failAtStart);
    runs.append(Run{std::move(spec), sender});
    // A structured binding is not moved implicitly on return, so the std::move is needed.
    return std::move(receiver);
}

AgentEventStream GatedBackend::start(const RunSpec &spec)
{
    log.append(QStringLiteral("start"));
    return open(spec);
}

AgentEventStream GatedBackend::resume(const ResumeSpec &spec)
{
    log.append(QStringLiteral("resume"));
    return open(spec);
}

QCoro::Task<void> GatedBackend::send(AgentInput input)
{
    // Input without plain text is logged as "send " with nothing after it.
    log.append(QStringLiteral("send ") + input.plainText().value_or(QString()));
    co_return;
}

QCoro::Task<void> GatedBackend::respond(ApprovalID id, Decision decision)
{
    Q_UNUSED(decision);
    log.append(QStringLiteral("respond ") + id.rawValue());
    if (respondError)
        throw BackendError::protocolViolation(*respondError);
    co_return;
}

QCoro::Task<bool> GatedBackend::respondAs(ApprovalID id, Decision decision, QString decidedBy)
{
    Q_UNUSED(decision);
    log.append(QStringLiteral("respondAs ") + id.rawValue() + QLatin1Char(' ') + decidedBy);
    // The error wins over answeredElsewhere: with both set, the call throws and returns no answer.
    if (respondError)
        throw BackendError::protocolViolation(*respondError);
    co_return !answeredElsewhere;
}

QCoro::Task<void> GatedBackend::interrupt()
{
    log.append(QStringLiteral("interrupt"));
    // The finished event must enter the channel before end() closes it. Without a run, the
    // interrupt is only logged.
    if (endRunOnInterrupt && !runs.isEmpty()) {
        RunFinished finished;
        finished.outcome = RunFinished::Outcome::interrupted;
        release(AgentEvent::Kind::runFinished(finished));
        end();
    }
    co_return;
}

QCoro::Task<void> GatedBackend::shutdown()
{
    log.append(QStringLiteral("shutdown"));
    if (endRunsOnShutdown) {
        for (const Run &run : runs)
            run.sender.finish();
    }
    co_return;
}

AgentEvent GatedBackend::event(AgentEvent::Kind kind, const SessionID &session)
{
    return AgentEvent(session, 0, Timestamp(800000000.0), BackendID::claudeCode, QStringLiteral("native"),
                      std::move(kind));
}

void GatedBackend::release(AgentEvent::Kind kind)
{
    // Uses the backend's own sessionID, not the one in the run's spec, so a test for another chat
    // has to set it first.
    releaseEvent(event(std::move(kind), sessionID));
}

void GatedBackend::releaseEvent(AgentEvent event)
{
    // With no run open the event is dropped silently, and the result of sending is ignored as
    // well.
    if (!runs.isEmpty())
        std::ignore = runs.last().sender.send(std::move(event));
}

void GatedBackend::end()
{
    if (!runs.isEmpty())
        runs.last().sender.finish();
}

void GatedBackend::fail(std::exception_ptr error)
{
    if (!runs.isEmpty())
        runs.last().sender.finish(std::move(error));
}

bool GatedBackend::lastRunTerminated() const
{
    // Also true before the first run, so check runs when that difference matters.
    return runs.isEmpty() || runs.last().sender.isTerminated();
}

// ---- FakeMetadataStore ----

void FakeMetadataStore::hold(Operation operation)
{
    // Holding again before release() replaces the latch, and release() then no longer reaches the
    // writes waiting on the old one.
    m_holds.insert(int(operation), AsyncLatch<bool>());
}

void FakeMetadataStore::release(Operation operation)
{
    if (auto found = m_holds.find(int(operation)); found != m_holds.end()) {
        // The entry is copied out and erased before the latch is set, so a write that starts as a
        // result of the release finds no hold, and no iterator is used after waiters resume.
        const AsyncLatch<bool> latch = *found;
        m_holds.erase(found);
        latch.set(true);
    }
}

QCoro::Task<void> FakeMetadataStore::gate(Operation operation, QString line)
{
    log.append(line);
    if (onWrite)
        onWrite(line);
    // Looked up after onWrite, so an observer that calls hold() there holds this very write.
    if (auto found = m_holds.find(int(operation)); found != m_holds.end()) {
        // A copy, because release() erases the map entry while this write is still waiting.
        const AsyncLatch<bool> latch = *found;
        m_waiting.insert(int(operation));
        auto waiting = latch.wait();
        co_await waiting;
        // The set does not count: two waiting writes of one kind share an entry, and the first to
        // resume clears it.
        m_waiting.remove(int(operation));
    }
    // Checked after the wait, so a test can decide the outcome while the write is held. A held
    // write that then fails has its log line but changes no map.
    if (failing.contains(int(operation)))
        throw std::runtime_error("the store failed on purpose");
}

QCoro::Task<void> FakeMetadataStore::saveSession(Session session)
{
    auto gating = gate(Operation::saveSession,
                       QStringLiteral("saveSession %1 seq=%2").arg(toRawValue(session.status)).arg(session.lastSeq));
    co_await gating;
    // savedSessions keeps each successful save in order, while sessions keeps just the latest per
    // id.
    savedSessions.append(session);
    sessions.insert(session.id(), session);
}

QCoro::Task<void> FakeMetadataStore::saveApproval(ApprovalRequest request)
{
    auto gating = gate(Operation::saveApproval, QStringLiteral("saveApproval ") + request.id.rawValue());
    co_await gating;
    approvals.insert(request.id, request);
    // Saving a request again under the same id makes it pending again.
    resolutions.remove(request.id);
}

QCoro::Task<void> FakeMetadataStore::resolveApproval(ApprovalResolved resolution)
{
    auto gating = gate(Operation::resolveApproval,
                       QStringLiteral("resolveApproval %1 %2").arg(resolution.id.rawValue(), resolution.decidedBy));
    co_await gating;
    resolutions.insert(resolution.id, resolution);
}

QCoro::Task<QList<ApprovalRequest>> FakeMetadataStore::pendingApprovals(SessionID sessionID)
{
    QList<ApprovalRequest> pending;
    // The order follows the hash and is unspecified, so tests should not rely on it.
    for (const ApprovalRequest &request : std::as_const(approvals)) {
        if (request.sessionID == sessionID && !resolutions.contains(request.id))
            pending.append(request);
    }
    co_return pending;
}

QCoro::Task<void> FakeMetadataStore::saveProject(Project)
{
    co_return;
}
QCoro::Task<QList<Project>> FakeMetadataStore::loadProjects()
{
    co_return QList<Project>{};
}
QCoro::Task<void> FakeMetadataStore::deleteProject(ProjectID)
{
    co_return;
}

QCoro::Task<std::optional<Session>> FakeMetadataStore::loadSession(SessionID id)
{
    if (auto found = sessions.find(id); found != sessions.end())
        co_return *found;
    co_return std::nullopt;
}

QCoro::Task<QList<Session>> FakeMetadataStore::loadSessions(ProjectID projectID)
{
    QList<Session> result;
    for (const Session &session : std::as_const(sessions)) {
        if (session.projectID() == projectID)
            result.append(session);
    }
    co_return result;
}

QCoro::Task<QList<Session>> FakeMetadataStore::loadAllSessions()
{
    co_return sessions.values();
}

QCoro::Task<void> FakeMetadataStore::deleteSession(SessionID id)
{
    // Leaves savedSessions as it was, so earlier saves can still be examined.
    sessions.remove(id);
    co_return;
}

QCoro::Task<QHash<SessionID, ActivityCacheEntry>> FakeMetadataStore::loadActivityCache()
{
    co_return QHash<SessionID, ActivityCacheEntry>{};
}

QCoro::Task<void> FakeMetadataStore::saveActivityCache(SessionID, ActivityCacheEntry)
{
    co_return;
}
QCoro::Task<void> FakeMetadataStore::saveTodo(Todo)
{
    co_return;
}
QCoro::Task<QList<Todo>> FakeMetadataStore::loadTodos()
{
    co_return QList<Todo>{};
}
QCoro::Task<void> FakeMetadataStore::deleteTodo(TodoID)
{
    co_return;
}

} // namespace kelvane::test
