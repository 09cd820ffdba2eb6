/*
 * Records what the code under test asks of its collaborators, and lets a test decide when and how
 * some of those requests end. Calls leave lines in string logs that a test can compare. Waiting is
 * built on latches: a request suspends on one, and the test sets it through an answer or release
 * method. The fakes in front of a real store or worktree manager pass calls on to it after any
 * such wait. QCoro tasks begin running when called, so a log line is there before the caller
 * awaits the task.
 */
#include "AppStoreFakes.h"

#include "Process/BackendError.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kelvane::test {

namespace {

// Sorting makes the log line independent of the order in which the caller lists its chats. The
// order is that of text, so "C10" comes before "C2"; an empty list gives an empty string, and the
// log line then ends in a space.
QString sortedIDs(QStringList ids)
{
    std::sort(ids.begin(), ids.end());
    return ids.join(QLatin1Char(','));
}

} // namespace

// The map shares ownership with the caller, so a test steers the same object that the code under
// test runs. A second request for a chat replaces its entry in backends, while made keeps both
// requests.
std::shared_ptr<AgentBackend> FakeBackendFactory::makeBackend(const Session &session)
{
    auto backend = std::make_shared<GatedBackend>();
    backend->sessionID = session.id();
    backends.insert(session.id(), backend);
    made.append(session.id());
    return backend;
}

QCoro::Task<void> RecordingContainers::reconcile(QList<SessionID> activeSessions)
{
    QStringList ids;
    for (const SessionID &id : activeSessions)
        ids.append(id.rawValue());
    log.append(QStringLiteral("reconcile ") + sortedIDs(ids));
    co_return;
}

QCoro::Task<std::optional<QString>> RecordingContainers::teardown(SessionID sessionID, bool waitForActive)
{
    log.append(QStringLiteral("teardown ") + sessionID.rawValue());
    // Noted before the failure check, so waits has an entry for failed teardowns too and stays in
    // step with the teardown lines in the log.
    waits.append(waitForActive);
    if (failingTeardowns.contains(sessionID))
        co_return QStringLiteral("kelvane-") + sessionID.shortValue().toLower() + QStringLiteral("-beta");
    co_return std::nullopt;
}

// Does not look at gates; only the three calls that go through recordMaintenance can be held.
QCoro::Task<void> RecordingContainers::teardownShared()
{
    log.append(QStringLiteral("teardownShared"));
    co_return;
}

namespace {

// Logs before it waits, so a test can see that the call has arrived while it is still held. The
// gate is left in the hash afterwards, and a later call of the same name meets the same latch.
QCoro::Task<void> recordMaintenance(RecordingContainers &containers, QString name)
{
    containers.log.append(name);
    if (const auto gate = containers.gates.constFind(name); gate != containers.gates.cend()) {
        // Copied out of the hash because the test may change gates while this coroutine is
        // suspended, which would leave the iterator dangling. Copies of a latch share one state,
        // so setting the one in gates wakes this wait.
        const AsyncLatch<bool> latch = *gate;
        co_await latch.wait();
    }
}

} // namespace

QCoro::Task<void> RecordingContainers::recreateShared()
{
    co_await recordMaintenance(*this, QStringLiteral("recreateShared"));
}

QCoro::Task<void> RecordingContainers::restartShared()
{
    co_await recordMaintenance(*this, QStringLiteral("restartShared"));
}

QCoro::Task<void> RecordingContainers::reclaimMemoryNow()
{
    co_await recordMaintenance(*this, QStringLiteral("reclaimMemoryNow"));
}

QCoro::Task<void> RecordingLocks::reconstruct(QList<Session> activeChats)
{
    QStringList ids;
    for (const Session &session : activeChats)
        ids.append(session.id().rawValue());
    log.append(QStringLiteral("reconstruct ") + sortedIDs(ids));
    co_return;
}

QCoro::Task<void> RecordingLocks::releaseAll(SessionID sessionID)
{
    log.append(QStringLiteral("releaseAll ") + sessionID.rawValue());
    co_return;
}

QCoro::Task<void> RecordingLocks::releaseCompleted(SessionID sessionID)
{
    log.append(QStringLiteral("releaseCompleted ") + sessionID.rawValue());
    co_return;
}

QCoro::Task<void> RecordingLocks::withdrawWaits(SessionID sessionID)
{
    log.append(QStringLiteral("withdrawWaits ") + sessionID.rawValue());
    co_return;
}

// Project names keep the caller's order here, unlike the sorted ids of the reconcile and
// reconstruct lines.
QCoro::Task<void> RecordingTrunk::reconcileTrunks(QList<Project> projects)
{
    QStringList names;
    for (const Project &project : projects)
        names.append(project.name);
    log.append(QStringLiteral("reconcileTrunks ") + names.join(QLatin1Char(',')));
    co_return;
}

QCoro::Task<void> RecordingTrunk::ensureTrunk(QString, QString trunkPath, QString trunkBranch, GitRef base)
{
    log.append(QStringLiteral("ensureTrunk %1 %2 %3").arg(trunkPath, trunkBranch, base.value()));
    // The attempt is already logged when it fails. The exception travels in the task and reaches
    // whoever awaits it; ensureError stays set, so later calls fail as well until the test clears
    // it.
    if (ensureError)
        throw BackendError::unsupported(*ensureError);
    co_return;
}

// Queues nothing and accepts each request, a repeated one included.
QCoro::Task<bool> RecordingTrunk::enqueueShip(ShipRequest request)
{
    log.append(QStringLiteral("enqueue %1 %2").arg(request.sessionID.rawValue(), request.target.value()));
    co_return true;
}

QCoro::Task<DiffStat> RecordingTrunk::sessionDiffStat(QString, QString trunkBranch, GitRef base, SessionID sessionID)
{
    log.append(QStringLiteral("sessionDiffStat %1 %2 %3").arg(sessionID.rawValue(), trunkBranch, base.value()));
    co_return trunkDiffStat;
}

void RecordingTrunk::forgetShipState(const SessionID &sessionID)
{
    log.append(QStringLiteral("forgetShipState ") + sessionID.rawValue());
}

// ---- BroadcastSink ----

void BroadcastSink::events(const SessionID &sessionID, const QList<AgentEvent> &events)
{
    QStringList kinds;
    for (const AgentEvent &event : events)
        kinds.append(event.kind().tag());
    log.append(QStringLiteral("events %1 %2").arg(sessionID.rawValue(), kinds.join(QLatin1Char(','))));
    // Keeps the highest sequence number seen, so a replayed batch does not lower it: after event
    // 5, a batch of 3 and 4 leaves 5. A chat not seen before starts from 0.
    for (const AgentEvent &event : events)
        broadcastSeq[sessionID] = std::max(broadcastSeq.value(sessionID), event.seq());
}

void BroadcastSink::approvalRequested(const ApprovalRequest &request)
{
    log.append(QStringLiteral("approvalRequested ") + request.sessionID.rawValue());
}

void BroadcastSink::approvalResolved(const ApprovalResolved &)
{
    log.append(QStringLiteral("approvalResolved"));
}

void BroadcastSink::sessionUpdated(const RemoteChatSummary &summary)
{
    log.append(QStringLiteral("sessionUpdated %1 %2 %3 approvals=%4")
                   .arg(summary.sessionID.rawValue(), summary.title, toRawValue(summary.status))
                   .arg(summary.pendingApprovalCount));
    summaries.append(summary);
    // Catches a summary that overtakes its events. If events up to 5 were sent, a summary with
    // lastSeq 7 is kept here and one with 5 is not. The check runs on arrival, so events sent
    // later do not take the summary off the list again.
    if (summary.lastSeq > broadcastSeq.value(summary.sessionID))
        summariesAhead.append(summary);
}

void BroadcastSink::dashboard(const DashboardSnapshot &snapshot)
{
    log.append(QStringLiteral("dashboard chats=%1 messages=%2 tokens=%3")
                   .arg(snapshot.counts.chats)
                   .arg(snapshot.counts.messages)
                   .arg(snapshot.counts.tokens));
    dashboards.append(snapshot);
}

// ---- GatedIntelligence ----

QCoro::Task<QString> GatedIntelligence::summarize(Session session, QList<AgentEvent>)
{
    asked.append(QStringLiteral("summarize ") + session.id().rawValue());
    // Each request gets a latch of its own, and the list holds them in order of asking. The local
    // copy and the one in the list share their state, so answerSummary() can take the listed one
    // away and still wake this request.
    AsyncLatch<QString> answer;
    m_summaries.append(answer);
    auto waiting = answer.wait();
    QString text = co_await waiting;
    co_return text;
}

QCoro::Task<std::optional<QString>> GatedIntelligence::sessionName(QString firstMessage)
{
    asked.append(QStringLiteral("name ") + firstMessage);
    // The gate is read once, on entry. Turning gateNames off later does not free requests that
    // already wait; they still need an answerName() each.
    if (!gateNames)
        co_return std::nullopt;
    AsyncLatch<std::optional<QString>> answer;
    m_names.append(answer);
    auto waiting = answer.wait();
    std::optional<QString> title = co_await waiting;
    co_return title;
}

// Waits in the same queue as the other overload, so answerName() answers whichever of the two was
// asked first. Only the prefix in asked tells them apart; the context is not recorded.
QCoro::Task<std::optional<QString>> GatedIntelligence::sessionName(QString firstMessage, QString)
{
    asked.append(QStringLiteral("rename ") + firstMessage);
    if (!gateNames)
        co_return std::nullopt;
    AsyncLatch<std::optional<QString>> answer;
    m_names.append(answer);
    auto waiting = answer.wait();
    std::optional<QString> title = co_await waiting;
    co_return title;
}

QCoro::Task<TurnDisposition> GatedIntelligence::classifyTurn(QString lastReply)
{
    asked.append(QStringLiteral("classify ") + lastReply);
    if (!gateClassifications) {
        // The qualified name calls the base class's own version; a plain call would come back to
        // this override and recurse without end.
        auto heuristic = IntelligenceProviding::classifyTurn(lastReply);
        TurnDisposition disposition = co_await heuristic;
        co_return disposition;
    }
    AsyncLatch<TurnDisposition> answer;
    m_classifications.append(answer);
    auto waiting = answer.wait();
    TurnDisposition disposition = co_await waiting;
    co_return disposition;
}

void GatedIntelligence::answerName(std::optional<QString> title)
{
    // An answer given before anything waits is dropped, not saved for the next request. A test
    // should first see waitingNames() above zero.
    if (m_names.isEmpty())
        return;
    // Taken off the list before it is set, so code woken by the answer no longer finds this
    // request counted as waiting, and a new request joins behind the remaining ones.
    AsyncLatch<std::optional<QString>> answer = m_names.takeFirst();
    answer.set(std::move(title));
}

void GatedIntelligence::answerClassification(TurnDisposition disposition)
{
    if (m_classifications.isEmpty())
        return;
    AsyncLatch<TurnDisposition> answer = m_classifications.takeFirst();
    answer.set(disposition);
}

void GatedIntelligence::answerSummary(const QString &text)
{
    if (m_summaries.isEmpty())
        return;
    AsyncLatch<QString> answer = m_summaries.takeFirst();
    answer.set(text);
}

// One queue for the three tool digests below. The latch's value carries nothing: each digest makes
// its own text after the gate, so answerToolSummary() only decides when the oldest one goes on.
QCoro::Task<void> GatedIntelligence::toolGate()
{
    if (!gateToolSummaries)
        co_return;
    AsyncLatch<bool> answer;
    m_toolSummaries.append(answer);
    auto waiting = answer.wait();
    co_await waiting;
}

QCoro::Task<QString> GatedIntelligence::summarizeBashCommand(QString command)
{
    asked.append(QStringLiteral("bash ") + command);
    auto gate = toolGate();
    co_await gate;
    co_return QStringLiteral("S(%1)").arg(command);
}

// The answer shows how digests were nested: merging "S(ls)" and "S(pwd)" gives "M(S(ls) |
// S(pwd))".
QCoro::Task<QString> GatedIntelligence::mergeBashSummaries(QStringList summaries)
{
    const QString joined = summaries.join(QStringLiteral(" | "));
    asked.append(QStringLiteral("merge ") + joined);
    auto gate = toolGate();
    co_await gate;
    co_return QStringLiteral("M(%1)").arg(joined);
}

// Gives one line for the whole family, not one per call, and repeats names as they come: Read,
// Read, Grep answers "F(Read Read Grep)".
QCoro::Task<QStringList> GatedIntelligence::summarizeToolFamily(QList<ToolCall> calls, std::optional<QString>)
{
    QStringList names;
    for (const ToolCall &call : calls)
        names.append(call.name);
    const QString joined = names.join(QLatin1Char(' '));
    asked.append(QStringLiteral("family ") + joined);
    auto gate = toolGate();
    co_await gate;
    co_return QStringList{QStringLiteral("F(%1)").arg(joined)};
}

void GatedIntelligence::answerToolSummary()
{
    if (m_toolSummaries.isEmpty())
        return;
    AsyncLatch<bool> answer = m_toolSummaries.takeFirst();
    answer.set(true);
}

// ---- InterposedMetadataStore ----

InterposedMetadataStore::InterposedMetadataStore(std::shared_ptr<SessionMetadataStore> inner)
    : inner(std::move(inner))
{
}

// Release an operation before holding it again: a second hold puts a new latch in place of the
// first, and release() then reaches only the new one.
void InterposedMetadataStore::hold(const QString &operation)
{
    m_holds.insert(operation, AsyncLatch<bool>());
}

void InterposedMetadataStore::release(const QString &operation)
{
    const auto found = m_holds.find(operation);
    if (found == m_holds.end())
        return;
    // The hold is erased before the latch is set, so calls that the woken ones make in turn pass
    // straight through. One release wakes all the calls waiting on that latch.
    AsyncLatch<bool> latch = *found;
    m_holds.erase(found);
    latch.set(true);
}

// Waits first and checks for failure afterwards, so a test can hold an operation, add its name to
// failing while it waits, and have it fail on release. The name is taken by value because it is
// needed again after the suspension.
QCoro::Task<void> InterposedMetadataStore::gate(QString operation)
{
    const auto found = m_holds.constFind(operation);
    if (found != m_holds.cend()) {
        // A copy, since release() erases the entry while this call is suspended.
        AsyncLatch<bool> latch = *found;
        ++m_waiting[operation];
        auto waiting = latch.wait();
        co_await waiting;
        // Looked up again by name, not through a reference kept across the wait, because other
        // operations may have made the hash grow meanwhile.
        --m_waiting[operation];
    }
    if (failing.contains(operation))
        throw std::runtime_error(operation.toStdString() + " failed");
}

// The public methods are plain functions that return this task, so their own parameters are gone
// once they return. Taking the arguments by value keeps them in this coroutine's frame for as long
// as the gate is closed. Params and Args are deduced apart, so the arguments need only convert to
// what the store's method takes. The call through the member pointer is still virtual and reaches
// the inner store's override.
template<typename R, typename... Params, typename... Args>
QCoro::Task<R> InterposedMetadataStore::forward(QString operation,
                                                QCoro::Task<R> (SessionMetadataStore::*call)(Params...), Args... args)
{
    auto gating = gate(std::move(operation));
    co_await gating;
    // The inner store as it is when the gate opens.
    auto forwarding = (inner.get()->*call)(std::move(args)...);
    // A void result cannot be held in a variable, so the two cases need separate branches.
    if constexpr (std::is_void_v<R>) {
        co_await forwarding;
    } else {
        auto result = co_await forwarding;
        co_return result;
    }
}

QCoro::Task<void> InterposedMetadataStore::saveProject(Project project)
{
    // Logged before the gate, so a write that is held or made to fail still leaves its line. It
    // also has to come before the project is moved away in the next statement.
    log.append(QStringLiteral("saveProject ") + project.name);
    return forward(QStringLiteral("saveProject"), &SessionMetadataStore::saveProject, std::move(project));
}

// Loads can be held or made to fail like writes, but leave no line in the log.
QCoro::Task<QList<Project>> InterposedMetadataStore::loadProjects()
{
    return forward(QStringLiteral("loadProjects"), &SessionMetadataStore::loadProjects);
}

QCoro::Task<void> InterposedMetadataStore::deleteProject(ProjectID id)
{
    log.append(QStringLiteral("deleteProject ") + id.rawValue());
    return forward(QStringLiteral("deleteProject"), &SessionMetadataStore::deleteProject, std::move(id));
}

QCoro::Task<void> InterposedMetadataStore::saveSession(Session session)
{
    log.append(QStringLiteral("saveSession %1 %2 %3")
                   .arg(session.id().rawValue(), toRawValue(session.status),
                        session.lastTurnDisposition ? toRawValue(*session.lastTurnDisposition) : QStringLiteral("-")));
    return forward(QStringLiteral("saveSession"), &SessionMetadataStore::saveSession, std::move(session));
}

QCoro::Task<std::optional<Session>> InterposedMetadataStore::loadSession(SessionID id)
{
    return forward(QStringLiteral("loadSession"), &SessionMetadataStore::loadSession, std::move(id));
}

QCoro::Task<QList<Session>> InterposedMetadataStore::loadSessions(ProjectID projectID)
{
    return forward(QStringLiteral("loadSessions"), &SessionMetadataStore::loadSessions, std::move(projectID));
}

QCoro::Task<QList<Session>> InterposedMetadataStore::loadAllSessions()
{
    return forward(QStringLiteral("loadAllSessions"), &SessionMetadataStore::loadAllSessions);
}

QCoro::Task<void> InterposedMetadataStore::deleteSession(SessionID id)
{
    log.append(QStringLiteral("deleteSession ") + id.rawValue());
    return forward(QStringLiteral("deleteSession"), &SessionMetadataStore::deleteSession, std::move(id));
}

QCoro::Task<QHash<SessionID, ActivityCacheEntry>> InterposedMetadataStore::loadActivityCache()
{
    return forward(QStringLiteral("loadActivityCache"), &SessionMetadataStore::loadActivityCache);
}

QCoro::Task<void> InterposedMetadataStore::saveActivityCache(SessionID id, ActivityCacheEntry entry)
{
    log.append(QStringLiteral("saveActivityCache %1 seq=%2 messages=%3 tokens=%4")
                   .arg(id.rawValue())
                   .arg(entry.lastSeq)
                   .arg(entry.messageCount)
                   .arg(entry.tokenCount));
    return forward(QStringLiteral("saveActivityCache"), &SessionMetadataStore::saveActivityCache,
                   std::move(id), std::move(entry));
}

// Approvals, both saved and resolved, pass the gate without a log line.
QCoro::Task<void> InterposedMetadataStore::saveApproval(ApprovalRequest request)
{
    return forward(QStringLiteral("saveApproval"), &SessionMetadataStore::saveApproval, std::move(request));
}

QCoro::Task<void> InterposedMetadataStore::resolveApproval(ApprovalResolved resolution)
{
    return forward(QStringLiteral("resolveApproval"), &SessionMetadataStore::resolveApproval, std::move(resolution));
}

QCoro::Task<QList<ApprovalRequest>> InterposedMetadataStore::pendingApprovals(SessionID sessionID)
{
    return forward(QStringLiteral("pendingApprovals"), &SessionMetadataStore::pendingApprovals, std::move(sessionID));
}

QCoro::Task<void> InterposedMetadataStore::saveTodo(Todo todo)
{
    todoLog.append(QStringLiteral("saveTodo ") + todo.id.rawValue());
    return forward(QStringLiteral("saveTodo"), &SessionMetadataStore::saveTodo, std::move(todo));
}

QCoro::Task<QList<Todo>> InterposedMetadataStore::loadTodos()
{
    return forward(QStringLiteral("loadTodos"), &SessionMetadataStore::loadTodos);
}

QCoro::Task<void> InterposedMetadataStore::deleteTodo(TodoID id)
{
    todoLog.append(QStringLiteral("deleteTodo ") + id.rawValue());
    return forward(QStringLiteral("deleteTodo"), &SessionMetadataStore::deleteTodo, std::move(id));
}

// ---- InterposedWorktrees ----

void InterposedWorktrees::releaseStatus()
{
    // Clears the hold before setting it, so a status call made by woken code does not wait again.
    // Without a hold this does nothing.
    if (const std::optional<AsyncLatch<bool>> hold = std::exchange(m_statusHold, std::nullopt))
        hold->set(true);
}

QCoro::Task<WorktreeStatus> InterposedWorktrees::status(Worktree worktree)
{
    // A local copy of the hold: releaseStatus() empties the member while this call is suspended.
    // Calls made under the same hold wake together.
    if (const std::optional<AsyncLatch<bool>> hold = m_statusHold) {
        ++m_statusWaiting;
        auto waiting = hold->wait();
        co_await waiting;
        --m_statusWaiting;
    }
    // Counted however it ends: a worktree removed meanwhile makes the read throw.
    struct Counted
    {
        // Refers to m_statusAnswered of the manager. The object is created after the wait, so a
        // call that is still held is not counted, and locals are destroyed before the awaiting
        // code resumes, so that code already sees the higher count.
        int &count;
        ~Counted() { ++count; }
    } counted{m_statusAnswered};
    auto reading = inner->status(std::move(worktree));
    WorktreeStatus status = co_await reading;
    co_return status;
}

// From here on the calls hand back the inner manager's task unchanged. They are no coroutines
// themselves, so inner is read at the moment of the call and errors reach the caller through that
// task.
QCoro::Task<Worktree> InterposedWorktrees::create(SessionID sessionID, Project project, GitRef base, QString slug)
{
    return inner->create(std::move(sessionID), std::move(project), std::move(base), std::move(slug));
}

QCoro::Task<Diff> InterposedWorktrees::diff(Worktree worktree, DiffOptions options)
{
    return inner->diff(std::move(worktree), std::move(options));
}

QCoro::Task<QStringList> InterposedWorktrees::unmergedFiles(Worktree worktree, GitRef target)
{
    return inner->unmergedFiles(std::move(worktree), std::move(target));
}

QCoro::Task<ParentUpdate> InterposedWorktrees::updateFromParent(Worktree worktree, GitRef parentRef,
                                                                QStringList requestedFiles)
{
    return inner->updateFromParent(std::move(worktree), std::move(parentRef), std::move(requestedFiles));
}

QCoro::Task<FinalizeOutcome> InterposedWorktrees::finalize(Worktree worktree, CommitOption commit,
                                                          WorktreeCallback onCommit, bool sandboxed)
{
    return inner->finalize(std::move(worktree), std::move(commit), std::move(onCommit), sandboxed);
}

// The callbacks are passed on unwrapped, so the inner manager deals directly with the caller's own
// functions.
QCoro::Task<IntegrationResult> InterposedWorktrees::integrate(Worktree worktree, Project project, GitRef target,
                                                              IntegrationStrategy strategy,
                                                              std::optional<QString> message, WorktreeCallback onStash,
                                                              WorktreeCallback onSync, SignedCommitCallback onSigned)
{
    return inner->integrate(std::move(worktree), std::move(project), std::move(target), strategy, std::move(message),
                            std::move(onStash), std::move(onSync), std::move(onSigned));
}

QCoro::Task<QUrl> InterposedWorktrees::createPR(Worktree worktree, Project project, GitRef base, QString title,
                                                QString body)
{
    return inner->createPR(std::move(worktree), std::move(project), std::move(base), std::move(title),
                           std::move(body));
}

QCoro::Task<void> InterposedWorktrees::discard(Worktree worktree, Project project, bool force)
{
    return inner->discard(std::move(worktree), std::move(project), force);
}

QCoro::Task<QList<Orphan>> InterposedWorktrees::reconcile(Project project, QList<Worktree> expected)
{
    return inner->reconcile(std::move(project), std::move(expected));
}

QCoro::Task<void> InterposedWorktrees::reclaim(Worktree worktree, Project project)
{
    return inner->reclaim(std::move(worktree), std::move(project));
}

QCoro::Task<void> InterposedWorktrees::restore(Worktree worktree, Project project)
{
    return inner->restore(std::move(worktree), std::move(project));
}

} // namespace kelvane::test
