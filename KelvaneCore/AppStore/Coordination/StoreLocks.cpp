/*
 * Decides when a chat may edit a file that other chats may also want. An edit request enters
 * through arbitrate, which turns its files into worktree-relative paths, may put a conflict prompt
 * to the user, and then waits for locks from the manager. Paths of running calls are marked in
 * m_inFlight, which the release passes consult before giving a landed path back; afterEvent and
 * runEnded clear those marks as the chat proceeds. A background loop, started by the first lock
 * request or restored lock, frees paths that are no longer unmerged and ends wait cycles that last
 * too long. The host callbacks set by attach supply controllers, projects and prompts, and the
 * coroutines hold a shared pointer to the object while suspended.
 */
#include "AppStore/Coordination/StoreLocks.h"

#include "Base/KelvaneLog.h"
#include "Conflicts/ConflictDetector.h"
#include "Conflicts/LockPath.h"
#include "Domain/SessionStatus.h"
#include "Platform/BoottimeSleep.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <algorithm>
#include <vector>

namespace kelvane {

namespace {

// The promise that the lock is still held rests on keepForRetry, which arbitrate calls before it
// returns this notice.
constexpr QStringView kRegroundParagraph{
    u"Your edit was not applied. Before granting the lock, Kelvane merged upstream changes into your worktree and a "
    u"file you're editing changed on disk. This is expected and recoverable \u2014 do not stop or report a failure. "
    u"Re-read the affected region (the up-to-date file is already on disk) and re-issue your edit against the new "
    u"content. The lock is held, so the retry proceeds immediately."};

// Takes the list by value so that sorting it for the log leaves the caller's order alone; b.c and
// a.c are logged as "a.c,b.c".
QString lockPathsText(QStringList paths)
{
    std::sort(paths.begin(), paths.end());
    return paths.join(u',');
}

// The worktree without a trailing "/", so "<base>/" is the prefix a path must have.
QString trimmedWorktree(QString path)
{
    // The size check keeps a lone "/" from becoming an empty string; "/repo//" becomes "/repo".
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// The part of path below base, or none when path does not lie below it.
std::optional<QString> pathBelow(const QString &path, const QString &base)
{
    // An empty base or "/" would have every absolute path below it, so neither counts as a
    // worktree.
    if (base.isEmpty() || base == QStringLiteral("/"))
        return std::nullopt;
    // An empty string is not the same as none here: the base itself counts as inside, so lockPaths
    // does not log it as an outside path.
    if (path == base)
        return QString();
    // Checking for the separator keeps "/repo2/a.c" from matching the base "/repo", while
    // "/repo/src/a.c" gives "src/a.c".
    if (path.size() > base.size() && path.startsWith(base) && path.at(base.size()) == u'/')
        return path.mid(base.size() + 1);
    return std::nullopt;
}

} // namespace

// Instances have to be owned by a shared pointer, because attach and the coroutines call
// weak_from_this and shared_from_this.
std::shared_ptr<StoreLocks> StoreLocks::create(Sleep sleep)
{
    return std::make_shared<StoreLocks>(std::move(sleep));
}

// An empty Sleep is replaced by boottimeSleep, so the loop can call m_sleep without testing it.
StoreLocks::StoreLocks(Sleep sleep)
    : m_sleep(sleep ? std::move(sleep) : Sleep(&boottimeSleep))
{
}

StoreLocks::~StoreLocks() = default;

void StoreLocks::attach(Host host)
{
    m_host = std::move(host);
    // The handlers stored in the manager capture a weak pointer, so they do not prolong this
    // object's life. Each locks it before its first suspension; from then on self, which lives in
    // the coroutine frame, keeps the object alive and the lambda's capture is no longer needed.
    const std::weak_ptr<StoreLocks> weak = weak_from_this();
    m_manager->setUpdateOnGrant([weak](SessionID session, QStringList files) -> QCoro::Task<LockUpdateResult> {
        const std::shared_ptr<StoreLocks> self = weak.lock();
        // With the object gone there is nothing to update, so the grant is reported as clean and
        // is not held up.
        if (!self)
            co_return LockUpdateResult::clean();
        co_return co_await self->updateOnGrant(std::move(session), std::move(files));
    });
    m_manager->setLockEventHandler([weak](SessionID session, LockEvent event) -> QCoro::Task<void> {
        const std::shared_ptr<StoreLocks> self = weak.lock();
        if (!self)
            co_return;
        co_await self->recordLockEvent(std::move(session), std::move(event));
    });
}

// A path counts as in flight if any mark of the chat has it, whether that mark belongs to a named
// call, to requests that named none, or to a refused edit awaiting its retry. Both release passes
// ask this before they give back a path that no longer looks unmerged.
bool StoreLocks::isInFlight(const SessionID &session, const QString &path) const
{
    const auto marks = m_inFlight.constFind(session);
    if (marks == m_inFlight.cend())
        return false;
    return std::any_of(marks->cbegin(), marks->cend(), [&](const CallMark &mark) { return mark.paths.contains(path); });
}

// Without a domain a chat takes no part in locking: arbitrate returns its default outcome, and
// reconstruct and holdAtLaunch skip the chat.
std::optional<LockDomain> StoreLocks::domainOf(const Session &session) const
{
    if (!m_host.projects || !m_host.isControlled)
        return std::nullopt;
    return lockDomain(session, m_host.projects(), m_host.isControlled);
}

// Brings files into the form that locks and marks are keyed by: relative to the worktree,
// normalized, without duplicates and in order of first appearance.
QStringList StoreLocks::lockPaths(const QStringList &files, const std::optional<QString> &worktreePath)
{
    QString stored;
    QString resolved;
    if (worktreePath && !worktreePath->isEmpty()) {
        stored = trimmedWorktree(*worktreePath);
        // The worktree may be reached through a symbolic link while a tool reports the real
        // location. If "/tmp/w" really is "/private/tmp/w", then "/tmp/w/a.c" and
        // "/private/tmp/w/a.c" both have to give "a.c". canonicalFilePath returns an empty string
        // for a path that does not exist, and then just the stored spelling is tried.
        resolved = trimmedWorktree(QFileInfo(stored).canonicalFilePath());
    }
    QStringList out;
    QSet<QString> seen;
    for (const QString &file : files) {
        QString relative = file;
        if (!stored.isEmpty()) {
            std::optional<QString> inside = pathBelow(file, stored);
            if (!inside && !resolved.isEmpty())
                inside = pathBelow(file, resolved);
            if (inside) {
                // An absolute path outside the worktree is dropped, since no worktree-relative
                // lock could stand for it. A path that is already relative matches neither prefix
                // and goes on unchanged. Without a worktree this whole test is skipped and
                // absolute paths go on to be normalized as they are.
                relative = *inside;
            } else if (file.startsWith(u'/')) {
                qCInfo(lcLocks).noquote()
                    << QStringLiteral("LOCKTRACE arbitrate outside-worktree worktree=%1 path=%2").arg(stored, file);
                continue;
            }
        }
        const QString path = LockPath::normalize(relative);
        // Duplicates are judged after normalizing, so two spellings of one file yield one entry.
        // The marks count per entry, so a duplicate would raise a path's count twice for a single
        // request.
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        out.append(path);
    }
    return out;
}

// A diff, when there is one, replaces the file list, since it already shows the agent what to
// re-read.
QString StoreLocks::regroundNotice(const QStringList &files, const QString &diff)
{
    QString text = kRegroundParagraph.toString();
    if (!diff.isEmpty())
        text += QStringLiteral("\n\nWhat changed:\n```diff\n") + diff + QStringLiteral("\n```");
    else
        text += QStringLiteral("\n\nChanged file(s) to re-read before editing: ") + files.join(QStringLiteral(", "));
    return text;
}

// The text steers the agent away from an immediate retry, which would close the same cycle again.
// Finishing the remaining work is what lets its own locks go, and the other chat is waiting for
// one of them.
QString StoreLocks::deadlockNotice(const QStringList &heldByOthers, const QStringList &theyWaitFor)
{
    const QString wanted = heldByOthers.join(QStringLiteral(", "));
    // The paths the others wait for may be unknown; the sentence then still reads properly without
    // a list.
    const QString yours = theyWaitFor.isEmpty()
                              ? QStringLiteral("a file you hold")
                              : QStringLiteral("a file you hold (") + theyWaitFor.join(QStringLiteral(", ")) + u')';
    return QStringLiteral("Your edit was not applied: another Kelvane chat holds ") + wanted
           + QStringLiteral(" and waits for ") + yours
           + QStringLiteral(", so neither of you could go on. Kelvane withdrew your request to end the wait. This is "
                            "expected and recoverable \u2014 do not stop or report a failure. Leave ")
           + wanted
           + QStringLiteral(" alone for now: finish the rest of your task without editing it, then end your turn. "
                            "Your locks stay yours; once your work has landed the other chat goes on, and ")
           + wanted + QStringLiteral(" can be edited after that.");
}

// ---- Edit arbitration ----

QList<ConflictMatch> StoreLocks::conflictsWith(const SessionID &session, const LockDomain &domain, const QString &task,
                                               const QStringList &paths) const
{
    // The other chats' work is what they hold in this domain: their unmerged, locked paths.
    QList<SessionID> order;
    QHash<SessionID, QStringList> held;
    // The manager reports one hold per path, so they are gathered per chat here. Holds in another
    // domain are left out: the same relative path there is a different lock.
    for (const LockManager::RawHold &hold : m_manager->rawState().holds) {
        if (hold.session == session || hold.domain != domain)
            continue;
        if (!held.contains(hold.session))
            order.append(hold.session);
        held[hold.session].append(hold.path);
    }
    // Sorting by id makes the order handed to the detector independent of the order in which the
    // manager lists its holds.
    std::sort(order.begin(), order.end(),
              [](const SessionID &a, const SessionID &b) { return a.rawValue() < b.rawValue(); });
    QList<ActiveWork> others;
    for (const SessionID &other : std::as_const(order)) {
        QStringList files = held.value(other);
        std::sort(files.begin(), files.end());
        // A chat without a controller still counts with the paths it holds, under an empty title.
        const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(other) : nullptr;
        const QString title = controller ? controller->session().title : QString();
        others.append(ActiveWork{other, title, title, std::move(files)});
    }
    return ConflictDetector::detect(ConflictCandidate{task, paths}, others);
}

// Runs in a fixed order: find the lock domain, settle any conflict prompt, mark the paths, then
// wait for the locks. A chat without a controller or a domain gets the default outcome and takes
// no lock. The outcome may carry a notice for the agent, which means that this edit was not
// applied and why.
QCoro::Task<ArbitrationOutcome> StoreLocks::arbitrate(QString sessionID, QString task, QStringList files,
                                                      std::optional<QString> toolCallID)
{
    // The coroutine can be suspended for as long as a user hesitates or another chat holds a lock;
    // this pointer keeps the object alive until it resumes.
    const auto keep = shared_from_this();
    const SessionID id(sessionID);
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
    if (!controller)
        co_return ArbitrationOutcome{};
    const Session session = controller->snapshot().session;
    const std::optional<LockDomain> domain = domainOf(session);
    if (!domain)
        co_return ArbitrationOutcome{};
    if (m_host.clearShipped)
        m_host.clearShipped(id);

    // A chat working in the project's root has the root as its worktree.
    std::optional<QString> base = session.worktreePath;
    if (!base || base->isEmpty()) {
        const QHash<ProjectID, Project> projects = m_host.projects();
        if (const auto project = projects.constFind(session.projectID()); project != projects.cend())
            base = project->rootPath;
    }
    QStringList paths = lockPaths(files, base);

    task = task.trimmed();
    // A QPointer turns null when its object is destroyed, so the test below also covers a prompt
    // holder that has gone away.
    const QPointer<PendingConflict> conflicts = m_host.conflicts;
    if (!task.isEmpty() && conflicts) {
        // Compares the task and paths with what other chats hold. A request without a task text
        // skips the prompt and goes straight to the locks.
        const QList<ConflictMatch> matches = conflictsWith(id, *domain, task, paths);
        if (!matches.isEmpty()) {
            ConflictPrompt prompt{QUuid::createUuid().toString(QUuid::WithoutBraces), id, session.projectID(),
                                  session.title, task, matches};
            auto asking = conflicts->ask(prompt);
            const std::optional<ConflictChoice> choice = co_await asking;
            qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE conflict session=%1 choice=%2")
                                             .arg(sessionID, choice ? rawValue(*choice) : QStringLiteral("withdrawn"));
            // No choice means that the prompt was withdrawn, as releaseAll and withdrawWaits do
            // for a chat that stops; it is treated like a cancel.
            if (!choice || *choice == ConflictChoice::cancel)
                co_return ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt};
            if (*choice == ConflictChoice::defer) {
                if (m_host.deferTask) {
                    auto deferring = m_host.deferTask(session.projectID(), task);
                    co_await deferring;
                }
                co_return ArbitrationOutcome{ConflictResolution::deferred, std::nullopt};
            }
            // Proceeding past the prompt returns before any lock is requested, so the edit neither
            // waits nor leaves a mark.
            if (*choice == ConflictChoice::proceed)
                co_return ArbitrationOutcome{ConflictResolution::proceed, std::nullopt};
            // Wait for Access: queued behind the matched chats' locks as well as for its own
            // files; the paths it did not ask for go again at the next pass, being none of its
            // changes.
            for (const ConflictMatch &match : matches) {
                for (const QString &path : m_manager->heldPaths(match.sessionID)) {
                    if (!paths.contains(path))
                        paths.append(path);
                }
            }
        }
    }
    // The list can be empty because every file lay outside the worktree; there is nothing to wait
    // for then.
    if (paths.isEmpty())
        co_return ArbitrationOutcome{};

    // Asked before the request is made, so that the chat already shows as waiting when this
    // coroutine suspends.
    const bool blocks = m_manager->wouldBlock(id, *domain, paths);
    if (blocks) {
        QSet<SessionID> waiting = m_waiting;
        waiting.insert(id);
        setWaiting(std::move(waiting));
    }
    // The loop has to be running before this request waits, because its passes release landed
    // locks and break lasting cycles.
    startReconcileIfNeeded();

    // Marked before the request: the update on grant runs with the locks held, and a pass
    // meanwhile must not take them back before the call has ended. A request that names no
    // call is ended by any result of the chat.
    const QString call = toolCallID.value_or(QString());
    markInFlight(id, call, paths);
    // QCoro starts a task at once, so acquire has already run up to its first wait when the next
    // lines read the manager's state. The outcome is awaited further down.
    auto acquiring = m_manager->acquire(id, *domain, paths);
    // The manager queues the request before it first waits: a cycle this wait closes shows at
    // once instead of at the next pass.
    if (blocks)
        setDeadlocked(m_manager->deadlockedSessions());
    const AcquireOutcome outcome = co_await acquiring;

    // m_waiting is read again because other requests may have changed it during the wait; writing
    // back the copy made earlier would undo their changes.
    QSet<SessionID> waiting = m_waiting;
    waiting.remove(id);
    setWaiting(std::move(waiting));
    setDeadlocked(m_manager->deadlockedSessions());

    switch (outcome.kind()) {
    // The marks stay after a plain grant, since the edit is about to run; afterEvent takes them
    // away once its results arrive.
    case AcquireOutcome::Kind::granted:
        co_return ArbitrationOutcome{ConflictResolution::proceed, std::nullopt};
    case AcquireOutcome::Kind::grantedNeedsReground: {
        // The call is refused with the notice; the locks wait for the agent's retry.
        keepForRetry(id, call, paths);
        auto noting = controller->note(QStringLiteral("Re-grounding on ") + lockPathList(outcome.files())
                                           + QStringLiteral(": the parent advanced while acquiring the lock; the "
                                                            "worktree is updated \u2014 re-issue your edit."),
                                       QStringLiteral("arrow.triangle.2.circlepath"), false, true);
        co_await noting;
        co_return ArbitrationOutcome{ConflictResolution::proceed, regroundNotice(outcome.files(), outcome.diff())};
    }
    case AcquireOutcome::Kind::updateConflict: {
        // The edit will not run, so its marks go. The locks are not released here; a later pass
        // frees those whose files are not unmerged.
        unmarkInFlight(id, call, paths);
        // At most the first three files are named, which keeps the note short when many conflict.
        auto noting = controller->note(QStringLiteral("Lock granted, but updating from the parent conflicted in ")
                                           + outcome.files().mid(0, 3).join(QStringLiteral(", "))
                                           + QStringLiteral(" \u2014 resolve in the worktree and retry."),
                                       QStringLiteral("exclamationmark.triangle"), false, false);
        co_await noting;
        co_return ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt};
    }
    case AcquireOutcome::Kind::deadlockBroken:
        // The chat's note was written where the cycle was broken.
        unmarkInFlight(id, call, paths);
        // The resolution is proceed, but the attached notice tells the agent that the edit was not
        // applied and which files to leave alone.
        co_return ArbitrationOutcome{ConflictResolution::proceed,
                                     deadlockNotice(outcome.files(), outcome.theyWaitFor())};
    case AcquireOutcome::Kind::cancelled:
        // A cancelled wait leaves the switch to have its marks removed below; otherwise its paths
        // would look in flight until the run ends.
        break;
    }
    unmarkInFlight(id, call, paths);
    co_return ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt};
}

namespace {

// The mark of the locks a re-grounded call was refused with, kept for the agent's retry; no
// call's end matches it.
const QString kRetryMark = QStringLiteral("\nretry");

} // namespace

// Marks are kept per chat and per call, with a count for each path. Two requests of one call for
// a.c bring its count to 2, so withdrawing one of them leaves a.c marked.
void StoreLocks::markInFlight(const SessionID &session, const QString &call, const QStringList &paths)
{
    QHash<QString, CallMark> &marks = m_inFlight[session];
    // The retry of a re-grounded edit takes its paths over.
    if (const auto retry = marks.find(kRetryMark); retry != marks.end()) {
        // If the retry mark has a.c and b.c and the new request asks for a.c, then a.c moves to
        // the new call's mark and b.c stays reserved.
        for (const QString &path : paths)
            retry->paths.remove(path);
        if (retry->paths.isEmpty())
            marks.erase(retry);
    }
    CallMark &mark = marks[call];
    // A call that already had its result may ask again; clearing the flag stops the next event
    // from ending the new mark.
    mark.closing = false;
    for (const QString &path : paths)
        ++mark.paths[path];
}

// Undoes one markInFlight for the same call and paths. Paths, calls and chats left with nothing
// are erased on the way out, so an entry in m_inFlight stands for something still marked. Unknown
// chats, calls and paths are ignored.
void StoreLocks::unmarkInFlight(const SessionID &session, const QString &call, const QStringList &paths)
{
    const auto marks = m_inFlight.find(session);
    if (marks == m_inFlight.end())
        return;
    if (const auto mark = marks->find(call); mark != marks->end()) {
        for (const QString &path : paths) {
            const auto count = mark->paths.find(path);
            if (count != mark->paths.end() && --*count <= 0)
                mark->paths.erase(count);
        }
        if (mark->paths.isEmpty())
            marks->erase(mark);
    }
    if (marks->isEmpty())
        m_inFlight.erase(marks);
}

// Moves the paths from the refused call's key to the retry key. The result of the refused call
// would otherwise clear its mark, and a pass could release the locks before the agent tries again.
void StoreLocks::keepForRetry(const SessionID &session, const QString &call, const QStringList &paths)
{
    unmarkInFlight(session, call, paths);
    CallMark &retry = m_inFlight[session][kRetryMark];
    // Set to 1 rather than counted up, because the retry removes a path from this mark in one go.
    for (const QString &path : paths)
        retry.paths[path] = 1;
}

// Ends marks as the chat's events come in. A failed result ends its call's mark at once; a
// successful one just sets closing, because the file changes it brought may still follow. A file
// change frees the paths it names.
void StoreLocks::afterEvent(const SessionID &session, const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    if (kind.is(AgentEvent::Kind::Case::runFinished)) {
        // A finished run has no calls left and will send no retry, so the retry mark goes as well.
        m_inFlight.remove(session);
        return;
    }
    const auto marks = m_inFlight.find(session);
    if (marks == m_inFlight.end())
        return;
    const FileChange *change = kind.as<FileChange>();
    // A call whose result came first ends once the file changes that result brought are past:
    // the backends send them right behind it.
    marks->removeIf([&](const QHash<QString, CallMark>::iterator &mark) {
        // A closing mark survives just a file change that names its own call. After the result of
        // call c1, two changes naming c1 each leave the mark to be handled below; the next event
        // of another sort, or a change naming another call, removes it.
        return mark->closing && !(change && change->toolCallID == mark.key());
    });
    if (const ToolResult *result = kind.as<ToolResult>()) {
        marks->remove(QString()); // requests that named no call
        if (const auto mark = marks->find(result->toolCallID); mark != marks->end()) {
            if (result->isError)
                marks->erase(mark); // nothing was written
            else
                mark->closing = true;
        }
    } else if (change) {
        std::optional<QString> base;
        if (const std::shared_ptr<SessionController> controller =
                m_host.controller ? m_host.controller(session) : nullptr)
            base = controller->session().worktreePath;
        // A move touches two files, so both its source and its destination are freed.
        QStringList changed{change->path};
        if (change->destination)
            changed.append(*change->destination);
        const QStringList paths = lockPaths(changed, base);
        // A change that names no call frees its paths in every call's mark.
        for (auto mark = marks->begin(); mark != marks->end();) {
            // Paths are removed outright whatever their count, unlike in unmarkInFlight: the
            // change shows that the write has happened.
            if (!change->toolCallID || mark.key() == *change->toolCallID) {
                for (const QString &path : paths)
                    mark->paths.remove(path);
            }
            // erase returns the next position, so the loop steps forward by itself just when
            // nothing was erased.
            if (mark->paths.isEmpty())
                mark = marks->erase(mark);
            else
                ++mark;
        }
    }
    if (marks->isEmpty())
        m_inFlight.erase(marks);
}

// Clears the marks and withdraws open waits, but keeps the locks already held: the work is still
// unmerged, and a later pass decides what can go.
QCoro::Task<void> StoreLocks::runEnded(SessionID session)
{
    m_inFlight.remove(session);
    co_await withdrawWaits(std::move(session));
}

// ---- Callbacks ----

bool StoreLocks::worksOnTrunk(const Session &session) const
{
    // Compares path strings exactly, so the chat's stored worktree path has to be spelled like the
    // resolved trunk path. A missing project or worktree path counts as not on the trunk.
    const QHash<ProjectID, Project> projects = m_host.projects ? m_host.projects() : QHash<ProjectID, Project>{};
    const auto project = projects.constFind(session.projectID());
    return project != projects.cend() && session.worktreePath && *session.worktreePath == project->resolvedTrunkPath();
}

// Brings the worktree up to date once a lock is granted, before the edit may run. What it reports
// reaches arbitrate as the outcome of acquire: a plain grant, a need to re-ground, or a conflict.
QCoro::Task<LockUpdateResult> StoreLocks::updateOnGrant(SessionID session, QStringList files)
{
    const auto keep = shared_from_this();
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(session) : nullptr;
    if (!controller)
        co_return LockUpdateResult::clean();
    const Session record = controller->snapshot().session;
    if (worksOnTrunk(record)) {
        // Without the host's hook a trunk chat is reported as clean, so the grant goes through
        // with no update.
        if (!m_host.regroundOnGrant)
            co_return LockUpdateResult::clean();
        // Dereferencing worktreePath is valid here because worksOnTrunk has already required it to
        // be set.
        co_return co_await m_host.regroundOnGrant(*record.worktreePath, session, files);
    }
    co_return co_await controller->updateFromParent(files);
}

QCoro::Task<void> StoreLocks::recordLockEvent(SessionID session, LockEvent event)
{
    const auto keep = shared_from_this();
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(session) : nullptr;
    if (!controller)
        co_return;
    const QString list = lockPathList(event.paths);
    QString text;
    QString icon;
    // The note carries the paths and the state as data beside the readable text, so a reader of
    // the note need not parse the sentence.
    NoteLock lock;
    lock.paths = event.paths;
    switch (event.kind) {
    case LockEvent::Kind::waiting:
        text = QStringLiteral("Waiting for a lock on ") + list + QStringLiteral("\u2026");
        icon = QStringLiteral("hourglass");
        lock.state = NoteLock::State::waiting;
        break;
    case LockEvent::Kind::acquired:
        text = QStringLiteral("Lock acquired on ") + list + u'.';
        icon = QStringLiteral("lock.fill");
        lock.state = NoteLock::State::acquired;
        break;
    case LockEvent::Kind::released:
        text = QStringLiteral("Lock released on ") + list + u'.';
        icon = QStringLiteral("lock.open");
        lock.state = NoteLock::State::released;
        break;
    }
    co_await controller->note(text, icon, false, true, lock);
}

// ---- Lifecycle ----

QCoro::Task<QStringList> StoreLocks::unmergedOf(std::shared_ptr<SessionController> controller, QStringList held)
{
    if (controller->hasWorktree())
        co_return co_await controller->unmergedAmong(std::move(held));
    const Session session = controller->snapshot().session;
    const QHash<ProjectID, Project> projects = m_host.projects ? m_host.projects() : QHash<ProjectID, Project>{};
    const auto project = projects.constFind(session.projectID());
    // Throws instead of returning an empty list, because an empty list would mean that everything
    // has landed and the callers would release the locks. On this exception they keep them.
    if (project == projects.cend() || !m_host.uncommittedFiles)
        throw std::runtime_error("the chat has no worktree and no project root");
    co_return co_await m_host.uncommittedFiles(project->rootPath);
}

// Rebuilds the locks from what each active chat still has unmerged. Rows are gathered over all
// chats first and restored in one call at the end; with no rows the loop is not started.
QCoro::Task<void> StoreLocks::reconstruct(QList<Session> activeChats)
{
    const auto keep = shared_from_this();
    // Oldest first: where two chats left the same file unmerged the older one keeps it.
    std::stable_sort(activeChats.begin(), activeChats.end(), [](const Session &a, const Session &b) {
        // Equal creation times are settled by id, so a contested file goes to the same chat on
        // each launch.
        if (a.createdAt() != b.createdAt())
            return a.createdAt() < b.createdAt();
        return a.id().rawValue() < b.id().rawValue();
    });
    QList<PersistedLock> rows;
    QHash<LockManager::LockKey, SessionID> first;
    for (const Session &chat : std::as_const(activeChats)) {
        const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(chat.id()) : nullptr;
        if (!controller)
            continue;
        // Read afresh rather than taken from the list passed in, because earlier rounds of this
        // loop may have suspended while the chat ended or was archived.
        const Session session = controller->snapshot().session;
        if (isTerminal(session.status) || session.archived || !controller->hasWorktree())
            continue;
        const std::optional<LockDomain> domain = domainOf(session);
        if (!domain)
            continue;
        QStringList unmerged;
        try {
            unmerged = co_await controller->unmergedFiles();
        } catch (...) {
            // A chat whose look-up fails is passed over without its locks, so that one broken
            // worktree does not stop the others from being restored.
            continue;
        }
        for (const QString &file : std::as_const(unmerged)) {
            const QString path = LockPath::normalize(file);
            if (path.isEmpty())
                continue;
            const LockManager::LockKey key{*domain, path};
            // The key joins domain and path, so equal paths in different domains do not compete.
            // If chats A and B both left a.c unmerged and A is older, A gets the row and B's claim
            // is just logged; a repeat within one chat is dropped silently.
            if (const auto earlier = first.constFind(key); earlier != first.cend()) {
                if (*earlier != session.id())
                    qCInfo(lcLocks).noquote()
                        << QStringLiteral("LOCKTRACE reconstruct contested path=%1 holder=%2 also=%3")
                               .arg(path, earlier->rawValue(), session.id().rawValue());
                continue;
            }
            first.insert(key, session.id());
            rows.append(PersistedLock{domain->project, domain->ref, path, session.id()});
        }
    }
    if (rows.isEmpty())
        co_return;
    m_manager->restore(rows);
    startReconcileIfNeeded();
}

// Restores locks for paths the caller already knows, without a git look-up. The paths have to be
// relative to the worktree already: they are normalized here, but no worktree prefix is taken off.
void StoreLocks::holdAtLaunch(const SessionID &session, const QStringList &paths)
{
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(session) : nullptr;
    if (!controller)
        return;
    const std::optional<LockDomain> domain = domainOf(controller->snapshot().session);
    if (!domain)
        return;
    QList<PersistedLock> rows;
    for (const QString &file : paths) {
        const QString path = LockPath::normalize(file);
        if (!path.isEmpty())
            rows.append(PersistedLock{domain->project, domain->ref, path, session});
    }
    if (rows.isEmpty())
        return;
    m_manager->restore(rows);
    startReconcileIfNeeded();
}

// Gives up everything the chat has, including paths that are in flight or unmerged. The prompt is
// withdrawn first, so an arbitrate still waiting for an answer ends as cancelled instead of going
// on to ask for locks.
QCoro::Task<void> StoreLocks::releaseAll(SessionID sessionID)
{
    const auto keep = shared_from_this();
    if (m_host.conflicts)
        m_host.conflicts->withdraw(sessionID);
    m_inFlight.remove(sessionID);
    co_await m_manager->releaseAll(sessionID);
    // Releasing can let other chats' requests through, so the waiting and deadlocked sets are read
    // anew afterwards.
    refreshSets();
}

// Ends the chat's open prompt and queued requests and leaves its held locks in place. It does not
// touch the marks; runEnded clears those beforehand.
QCoro::Task<void> StoreLocks::withdrawWaits(SessionID sessionID)
{
    const auto keep = shared_from_this();
    if (m_host.conflicts)
        m_host.conflicts->withdraw(sessionID);
    co_await m_manager->withdrawWaits(sessionID);
    refreshSets();
}

QCoro::Task<void> StoreLocks::forceRelease(SessionID sessionID)
{
    qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE manual releaseAll session=%1").arg(sessionID.rawValue());
    co_await releaseAll(std::move(sessionID));
}

// Called for one chat to release what has landed without waiting for the next pass. A held path
// goes back when it is neither unmerged nor in flight; if the look-up fails, all of them stay.
QCoro::Task<void> StoreLocks::releaseCompleted(SessionID sessionID)
{
    const auto keep = shared_from_this();
    const QString chat = sessionID.rawValue();
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(sessionID) : nullptr;
    if (!controller) {
        co_await m_manager->releaseAll(sessionID);
        refreshSets();
        co_return;
    }
    const QStringList held = m_manager->heldPaths(sessionID);
    if (held.isEmpty())
        co_return;
    // A trunk chat's edits are committed as they land, so none looks unmerged: its locks are the
    // trunk's to release (kept warm, or held for a landing that failed).
    if (worksOnTrunk(controller->snapshot().session))
        co_return;
    // Nothing can tell which files are unmerged here, so completion releases them all. The
    // periodic pass skips such a chat instead, as it may still be working.
    if (!controller->hasWorktree() && !m_host.uncommittedFiles) {
        qCInfo(lcLocks).noquote()
            << QStringLiteral("LOCKTRACE completion release-all(worktree-less) session=%1 held=%2").arg(chat, lockPathsText(held));
        co_await m_manager->releaseAll(sessionID);
        refreshSets();
        co_return;
    }
    QStringList unmerged;
    try {
        unmerged = co_await unmergedOf(controller, held);
    } catch (const std::exception &e) {
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE completion unmerged-failed keep-all session=%1 held=%2 error=%3")
                                         .arg(chat, lockPathsText(held), QString::fromUtf8(e.what()));
        co_return;
    }
    const QSet<QString> unmergedSet(unmerged.cbegin(), unmerged.cend());
    QStringList landed;
    for (const QString &path : held) {
        // With a.c, b.c and c.c held, b.c unmerged and c.c in flight, just a.c is released. The
        // marks are read after the look-up, so a call that started meanwhile is respected.
        if (!unmergedSet.contains(path) && !isInFlight(sessionID, path))
            landed.append(path);
    }
    if (landed.isEmpty()) {
        qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE completion still-unmerged session=%1 held=%2 unmerged=%3")
                                         .arg(chat, lockPathsText(held), lockPathsText(unmerged));
        co_return;
    }
    qCInfo(lcLocks).noquote()
        << QStringLiteral("LOCKTRACE completion release-landed session=%1 landed=%2").arg(chat, lockPathsText(landed));
    co_await m_manager->release(sessionID, landed);
}

// One pass over the chats that hold locks. It first releases those of ended or unknown chats, then
// looks up the unmerged files of the rest, and finally releases what has landed and checks for a
// lasting deadlock.
QCoro::Task<void> StoreLocks::reconcile()
{
    const auto keep = shared_from_this();
    const QList<SessionID> holding = m_manager->sessionsHoldingLocks();
    // Shared with the workers, so the list and the index below stay valid for as long as any of
    // them runs.
    auto lookups = std::make_shared<QList<UnmergedLookup>>();
    for (const SessionID &id : holding) {
        const QString chat = id.rawValue();
        const QStringList held = m_manager->heldPaths(id);
        const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
        if (!controller) {
            qCInfo(lcLocks).noquote()
                << QStringLiteral("LOCKTRACE reconcile releaseAll(no-controller) session=%1 held=%2").arg(chat, lockPathsText(held));
            // No further event can be matched to this chat's calls, so its marks go before its
            // locks do.
            m_inFlight.remove(id);
            co_await m_manager->releaseAll(id);
            continue;
        }
        const Session session = controller->snapshot().session;
        const bool terminal = isTerminal(session.status);
        // An ended or archived chat loses its locks even if files are still unmerged, since it
        // would otherwise block others indefinitely.
        if (terminal || session.archived) {
            qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE reconcile releaseAll(lifecycle terminal=%1 archived=%2) session=%3")
                                             .arg(int(terminal))
                                             .arg(int(session.archived))
                                             .arg(chat);
            m_inFlight.remove(id);
            co_await m_manager->releaseAll(id);
            continue;
        }
        if (worksOnTrunk(session)) {
            qCInfo(lcLocks).noquote()
                << QStringLiteral("LOCKTRACE reconcile skip(trunk) session=%1 held=%2").arg(chat, lockPathsText(held));
            continue;
        }
        if (!controller->hasWorktree() && !m_host.uncommittedFiles) {
            qCInfo(lcLocks).noquote()
                << QStringLiteral("LOCKTRACE reconcile skip(worktree-less) session=%1 held=%2").arg(chat, lockPathsText(held));
            continue;
        }
        UnmergedLookup lookup;
        lookup.id = id;
        // The held paths are noted before the look-up. A path locked while git runs is not in this
        // list, so it cannot be released on an answer that is older than its lock.
        lookup.held = held;
        lookup.controller = controller;
        lookup.parentRef = session.parentRef;
        lookups->append(std::move(lookup));
    }

    // Each chat's git look-up is its own: a few run at once.
    std::vector<QCoro::Task<void>> workers;
    // All workers draw from this one index, so a slow look-up occupies one worker while the others
    // go on with the list.
    const auto next = std::make_shared<qsizetype>(0);
    // No more workers than look-ups are started: with two chats to check there are at most two,
    // and with none the loop does not run.
    for (qsizetype w = 0; w < std::min<qsizetype>(kConcurrentLookups, lookups->size()); ++w)
        workers.push_back(lookUpUnmerged(lookups, next));
    // The tasks have been running since they were created; awaiting them in turn just waits for
    // the last to finish and does not make them sequential.
    for (QCoro::Task<void> &worker : workers)
        co_await worker;

    for (const UnmergedLookup &lookup : std::as_const(*lookups)) {
        const QString chat = lookup.id.rawValue();
        // An unset result means that the look-up failed, which is different from an empty list,
        // where nothing is unmerged. Failure keeps the locks until a later pass succeeds.
        if (!lookup.unmerged) {
            qCInfo(lcLocks).noquote() << QStringLiteral("LOCKTRACE reconcile unmerged-failed keep session=%1 held=%2 error=%3")
                                             .arg(chat, lockPathsText(lookup.held), lookup.error);
            continue;
        }
        const QSet<QString> unmergedSet(lookup.unmerged->cbegin(), lookup.unmerged->cend());
        QStringList releasable;
        for (const QString &path : lookup.held) {
            if (!unmergedSet.contains(path) && !isInFlight(lookup.id, path))
                releasable.append(path);
        }
        if (!releasable.isEmpty()) {
            co_await m_manager->release(lookup.id, releasable);
        } else {
            qCInfo(lcLocks).noquote()
                << QStringLiteral("LOCKTRACE reconcile still-held session=%1 parentRef=%2 held=%3 unmerged=%4")
                       .arg(chat, lookup.parentRef.value_or(QStringLiteral("nil")), lockPathsText(lookup.held),
                            lockPathsText(*lookup.unmerged));
        }
    }
    // Has to come before the deadlock check: setDeadlocked clears the clock when the releases
    // above have ended the cycle, and a wait would otherwise be withdrawn for nothing.
    refreshSets();
    co_await breakLastingDeadlock();
}

QCoro::Task<void> StoreLocks::lookUpUnmerged(std::shared_ptr<QList<UnmergedLookup>> lookups, std::shared_ptr<qsizetype> next)
{
    const auto keep = shared_from_this();
    while (*next < lookups->size()) {
        // The entry is claimed before the first suspension, so another worker resumed on the same
        // thread takes the next one.
        const qsizetype at = (*next)++;
        const std::shared_ptr<SessionController> controller = (*lookups)[at].controller;
        const QStringList held = (*lookups)[at].held;
        try {
            // The result goes through a local, so the list element is reached again by index after
            // the wait and no reference to it is held while suspended.
            QStringList unmerged = co_await unmergedOf(controller, held);
            (*lookups)[at].unmerged = std::move(unmerged);
        } catch (const std::exception &e) {
            (*lookups)[at].error = QString::fromUtf8(e.what());
        }
    }
}

// A cycle of waits between worktree chats never ends by itself: none of them can finish, so
// none of their work lands. One that has lasted the bound loses its youngest wait.
QCoro::Task<void> StoreLocks::breakLastingDeadlock()
{
    const auto keep = shared_from_this();
    // The difference is in seconds and the bound in milliseconds, hence the factor. With a bound
    // of 60000, 59.5 seconds gives 59500 and returns, while exactly 60 seconds goes on to break
    // the cycle.
    if (!m_deadlockedSince
        || (m_now().secondsSinceReference() - m_deadlockedSince->secondsSinceReference()) * 1000.0
               < double(m_deadlockBound.count()))
        co_return;
    // Resetting the clock makes refreshSets start a new one if a cycle remains, so the next wait
    // is withdrawn only after another full bound.
    m_deadlockedSince.reset();
    const std::optional<LockManager::BrokenWait> broken = m_manager->breakYoungestCycleWait();
    refreshSets();
    if (!broken)
        co_return;

    const auto participant = [this](const SessionID &id) {
        const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
        const QString title = controller ? controller->session().title : QString();
        return LockParticipant{id, title, title};
    };
    // Kept as a record with copies of titles and paths, so it stays readable after the chats
    // involved are gone.
    BrokenDeadlock record{participant(broken->session), {}, broken->heldByOthers, broken->theyWaitFor, m_now()};
    QStringList names;
    for (const SessionID &other : broken->others) {
        record.others.append(participant(other));
        // An untitled chat is named by its id, so the note does not have a gap where the name
        // belongs.
        names.append(record.others.constLast().title.isEmpty() ? other.rawValue() : record.others.constLast().title);
    }
    // Newest first, so trimming from the end drops the oldest records.
    m_broken.prepend(record);
    while (m_broken.size() > kMaxBrokenDeadlocks)
        m_broken.removeLast();
    emit brokenDeadlocksChanged();

    const std::shared_ptr<SessionController> controller =
        m_host.controller ? m_host.controller(broken->session) : nullptr;
    // The record and its signal stand even when the chat has no controller; just the note is left
    // out.
    if (!controller)
        co_return;
    QString text = QStringLiteral("Deadlock broken: ") + names.join(QStringLiteral(", ")) + QStringLiteral(" holds ")
                   + lockPathList(broken->heldByOthers);
    if (!broken->theyWaitFor.isEmpty())
        text += QStringLiteral(" and waits for ") + lockPathList(broken->theyWaitFor) + QStringLiteral(", held here");
    // This note is for the chat's history. The agent itself is told through deadlockNotice, when
    // its arbitrate call resumes with the deadlockBroken outcome.
    text += QStringLiteral("; this chat's wait for ") + lockPathList(broken->wanted)
            + QStringLiteral(" was withdrawn and its edit not applied.");
    auto noting = controller->note(text, QStringLiteral("exclamationmark.triangle"), false, true);
    co_await noting;
}

// Rebuilds both sets from the manager's state, whereas arbitrate adds and removes just its own
// chat while it waits.
void StoreLocks::refreshSets()
{
    QSet<SessionID> waiting;
    for (const LockManager::RawWait &wait : m_manager->rawState().waits)
        waiting.insert(wait.session);
    setWaiting(std::move(waiting));
    setDeadlocked(m_manager->deadlockedSessions());
}

void StoreLocks::setWaiting(QSet<SessionID> waiting)
{
    if (waiting == m_waiting)
        return;
    // Stored before the signal, so a directly connected slot already reads the new set.
    m_waiting = std::move(waiting);
    emit sessionsWaitingForAccessChanged();
}

void StoreLocks::setDeadlocked(QSet<SessionID> deadlocked)
{
    // The clock measures how long there has been any deadlock, not how long one set of chats has
    // been in it: if A and B lock up at 0 s and C joins at 20 s, it still counts from 0. This runs
    // before the equality test, because breakLastingDeadlock clears the clock and the same set may
    // come back, which has to start it again.
    if (deadlocked.isEmpty())
        m_deadlockedSince.reset();
    else if (!m_deadlockedSince)
        m_deadlockedSince = m_now();
    if (deadlocked == m_deadlocked)
        return;
    m_deadlocked = std::move(deadlocked);
    emit deadlockedSessionsChanged();
}

void StoreLocks::startReconcileIfNeeded()
{
    if (m_loopStarted)
        return;
    // Set before the loop is started and not cleared again, so there is one loop per object
    // however many requests arrive.
    m_loopStarted = true;
    // The task is dropped on purpose: a QCoro coroutine goes on running without its task object.
    // It gets a weak pointer, so the loop does not keep the locks object alive.
    reconcileLoop(weak_from_this());
}

// Holds a strong pointer just while it reads state or runs a pass, and lets go of it before
// sleeping or waiting for a signal. The object can thus be destroyed in between, and the loop ends
// at its next attempt to lock the pointer.
QCoro::Task<void> StoreLocks::reconcileLoop(std::weak_ptr<StoreLocks> weak)
{
    std::shared_ptr<StoreLocks> self = weak.lock();
    if (!self)
        co_return;
    // Kept in the coroutine's own frame, because it is awaited after self has been let go.
    LockReconcileSignals wakeups = self->m_manager->reconcileSignals();
    self.reset();
    for (;;) {
        self = weak.lock();
        if (!self)
            co_return;
        // With the manager idle there is nothing to poll, so the loop sleeps until it is
        // signalled. It then checks again from the top, since the object may be gone or the
        // manager idle once more.
        if (self->m_manager->isIdle()) {
            self.reset();
            co_await wakeups.next();
            continue;
        }
        // The interval and the sleep function are copied out, so that nothing of the object is
        // used once self is reset.
        const std::chrono::milliseconds interval = self->m_interval;
        const Sleep sleep = self->m_sleep;
        self.reset();
        co_await sleep(interval);
        self = weak.lock();
        if (!self)
            co_return;
        co_await self->reconcile();
        // Without this reset self would stay set into the next round and hold the object until the
        // pointer is locked anew.
        self.reset();
    }
}

} // namespace kelvane
