// The store's trunk: landing, keep-warm, pending work, automatic integration and promotion.
// The merge queue's side is in StoreTrunkShip.cpp.

#include "AppStore/Coordination/StoreTrunk.h"

#include "Base/KelvaneLog.h"
#include "Base/TextRules.h"
#include "Conflicts/ConflictDetector.h"
#include "Intelligence/HeuristicSummary.h"
#include "Locks/LockDomain.h"
#include "Platform/BoottimeSleep.h"
#include "Util/AtomicFile.h"
#include "Util/FilePaths.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>

#include <algorithm>

namespace kelvane {

namespace {

// Lands the edits of chats that share a project's trunk checkout, and later promotes the trunk, or
// one chat's part of it, to the base branch. Events enter through handleEvent: a file change goes
// to landChange, a run's end to runEnded. A landing marks the project as having pending work and
// opens a keep-warm window for its paths; a failed one records them as unlanded, which keeps their
// locks. Pending work, failures, running chats and promotions under way together decide in
// reconsiderAutoIntegration whether an integration is scheduled, so it has to be called after
// these change. Background loops hold the object weakly, other coroutines strongly.
const QString kLanded = QStringLiteral("checkmark.circle");
const QString kWarning = QStringLiteral("exclamationmark.triangle");

// A chat that awaits approval counts as working, since its turn is still open and may go on to
// edit the trunk.
bool working(SessionStatus status)
{
    return status == SessionStatus::provisioning || status == SessionStatus::running
           || status == SessionStatus::awaitingApproval;
}

// The final slash makes a prefix test stop at a folder boundary: "/w/trunk/" does not match
// "/w/trunk2/a.cpp", while "/w/trunk" would.
QString withSlash(QString path)
{
    if (!path.endsWith(u'/'))
        path += u'/';
    return path;
}

} // namespace

// The object must be owned by a shared pointer, because its coroutines call shared_from_this and
// weak_from_this.
std::shared_ptr<StoreTrunk> StoreTrunk::create(TovrixReleaseGovernor::Clock now, Sleep sleep, GitRunner git)
{
    return std::make_shared<StoreTrunk>(std::move(now), std::move(sleep), std::move(git));
}

// The governor reads the clock through this object at each call, so a clock installed later by
// setClock reaches it too. Without a clock or a sleep of the caller's, the system ones are used.
StoreTrunk::StoreTrunk(TovrixReleaseGovernor::Clock now, Sleep sleep, GitRunner git)
    : m_trunk(std::move(git))
    , m_now(now ? now : TovrixReleaseGovernor::Clock(&Timestamp::now))
    , m_governor([this] { return m_now(); })
    , m_sleep(sleep ? std::move(sleep) : Sleep(&boottimeSleep))
{
}

// A scheduled integration may still be asleep and holds only a weak pointer and its token; either
// one makes it end when it wakes.
StoreTrunk::~StoreTrunk()
{
    for (const CancellationToken &task : std::as_const(m_autoTasks))
        task.cancel();
}

// An empty clock is ignored, so m_now can be called at any time.
void StoreTrunk::setClock(TovrixReleaseGovernor::Clock now)
{
    if (now)
        m_now = std::move(now);
}

// ---- Projects ----

std::optional<Project> StoreTrunk::projectOf(const ProjectID &id) const
{
    // The project is looked up afresh and returned as a copy, so a caller can keep it across a
    // suspension. A change to the project made meanwhile does not show in that copy.
    if (!m_host.projects)
        return std::nullopt;
    const QHash<ProjectID, Project> projects = m_host.projects();
    const auto found = projects.constFind(id);
    if (found == projects.cend())
        return std::nullopt;
    return *found;
}

// The host is asked once per root and its answer kept, so a later change of that answer is not
// seen here. While the host function is missing the answer is no, and that is not kept.
bool StoreTrunk::isControlledRoot(const QString &root)
{
    if (!m_host.isControlled)
        return false;
    auto cached = m_controlledRoots.constFind(root);
    if (cached == m_controlledRoots.cend())
        cached = m_controlledRoots.insert(root, m_host.isControlled(root));
    return *cached;
}

// The trunk is in use only when it is switched on and the project's own test, given the Control
// answer for its root, agrees.
bool StoreTrunk::isTrunkProject(const Project &project)
{
    if (!project.tovrix || !project.tovrix->enabled)
        return false;
    return project.tovrixActive(isControlledRoot(project.rootPath));
}

// Wider than isTrunkProject: a trunk that was switched off can still hold work, so a controlled
// root is enough then. A project without trunk settings never passes, which is what lets callers
// read project->tovrix after this test.
bool StoreTrunk::isPromotable(const Project &project)
{
    if (!project.tovrix)
        return false;
    if (project.tovrix->enabled)
        return isTrunkProject(project);
    return isControlledRoot(project.rootPath);
}

std::optional<QString> StoreTrunk::integrationFailure(const ProjectID &project) const
{
    const auto found = m_failures.constFind(project);
    if (found == m_failures.cend())
        return std::nullopt;
    return *found;
}

bool StoreTrunk::isAnySessionRunning(const ProjectID &project) const
{
    if (!m_host.summaries)
        return false;
    const QList<SessionSummary> summaries = m_host.summaries();
    // Archived chats do not count, whatever their status says.
    return std::any_of(summaries.cbegin(), summaries.cend(), [&](const SessionSummary &row) {
        return row.projectID() == project && !row.archived && working(row.status);
    });
}

// All of these must hold: an active trunk, a project that is not being moved, known pending work,
// no promotion under way and no chat at work in the project. A project whose pending state was
// never looked up counts as having none.
bool StoreTrunk::integrationAvailable(const ProjectID &id)
{
    const std::optional<Project> project = projectOf(id);
    if (!project || !isTrunkProject(*project))
        return false;
    if (m_host.isMoving && m_host.isMoving(id))
        return false;
    return m_pending.value(id) && !m_promoting.contains(id) && !isAnySessionRunning(id);
}

void StoreTrunk::endPromotion(const ProjectID &project)
{
    // Promotions of one project can overlap, so they are counted. With two running, the first to
    // end leaves 1 and the project stays marked; the second removes the entry.
    if (--m_promoting[project] <= 0)
        m_promoting.remove(project);
    // While the mark stood, no integration could be scheduled. Work that landed during the
    // promotion gets its chance here.
    reconsiderAutoIntegration(project);
}

// The first answer for a project is stored and signalled even when it is false; after that only a
// change is.
void StoreTrunk::setPending(const ProjectID &project, bool pending)
{
    const auto found = m_pending.constFind(project);
    if (found != m_pending.cend() && *found == pending)
        return;
    m_pending.insert(project, pending);
    emit pendingChanged();
}

void StoreTrunk::setFailure(const ProjectID &project, const std::optional<QString> &text)
{
    if (text) {
        // The contains test tells a stored empty text from no entry, since value() gives an empty
        // string for both.
        if (m_failures.value(project) == *text && m_failures.contains(project))
            return;
        m_failures.insert(project, *text);
    } else if (!m_failures.remove(project)) {
        return;
    }
    emit integrationFailuresChanged();
}

void StoreTrunk::setBanner(const QString &text, const std::optional<SessionID> &session)
{
    if (m_host.setBanner)
        m_host.setBanner(text, session);
}

// ---- Trunk coordination ----

QCoro::Task<void> StoreTrunk::reconcileTrunks(QList<Project> projects)
{
    const auto keep = shared_from_this();
    // The projects are handled one after another, each with its recovery finished before its
    // pending state is read.
    for (const Project &project : std::as_const(projects)) {
        if (!isPromotable(project))
            continue;
        // A switched-off trunk is not recovered, but what it still holds can be promoted.
        std::optional<QString> recovered;
        if (isTrunkProject(project)) {
            const QString trunkPath = project.resolvedTrunkPath();
            // Edits that did not land stay locked to their chats and out of the recovery.
            QStringList keptOut;
            // The record on disk is taken back into memory and the locks are asked for again
            // before the recovery runs, so the recovery can be told which paths to leave alone.
            const QHash<SessionID, QStringList> unlanded = loadUnlanded(trunkPath);
            for (auto it = unlanded.cbegin(); it != unlanded.cend(); ++it) {
                QSet<QString> &paths = m_unlanded[it.key()];
                for (const QString &path : *it)
                    paths.insert(path);
                m_unlandedTrunk.insert(it.key(), trunkPath);
                keptOut.append(*it);
                if (m_host.hold)
                    m_host.hold(it.key(), *it);
            }
            const TovrRecovery recovery =
                co_await m_trunk.recover(project.rootPath, trunkPath, project.tovrix->trunkBranch,
                                         project.defaultBranch.value(), keptOut, project.tovrix->resolvedPrelandHook());
            // A recovery that neither committed, refused nor left out anything needs no word to
            // the user.
            if (recovery.committed || !recovery.refused.isEmpty() || !recovery.leftOut.isEmpty())
                recovered = recoveryText(recovery);
        }
        co_await refreshPending(project.id());
        // Nothing the last run left behind reaches the base before the user has looked at it.
        if (recovered && hasPendingIntegration(project.id())) {
            // refreshPending may just have scheduled an integration. With the failure recorded,
            // asking again cancels it, and the project stays out of automatic integration until
            // the failure is cleared.
            setFailure(project.id(), *recovered);
            reconsiderAutoIntegration(project.id());
        }
    }
}

// Each clause is added only for what the recovery reports, so the text may name recovered edits,
// refused paths and left-out paths in any combination.
QString StoreTrunk::recoveryText(const TovrRecovery &recovery)
{
    QString text = QStringLiteral("The last run left edits in the trunk checkout");
    if (recovery.committed)
        text += QStringLiteral("; they were recovered onto the trunk");
    if (!recovery.refused.isEmpty())
        text += QStringLiteral("; ") + lockPathList(recovery.refused)
                + QStringLiteral(" failed the pre-land check and stay uncommitted there");
    if (!recovery.leftOut.isEmpty())
        text += QStringLiteral("; ") + lockPathList(recovery.leftOut)
                + QStringLiteral(" are in or hold a git repository of their own and stay uncommitted there");
    return text
           + QStringLiteral(
               ". Look at the trunk and integrate it yourself; it is not integrated by itself until then.");
}

QCoro::Task<void> StoreTrunk::ensureTrunk(QString root, QString trunkPath, QString trunkBranch, GitRef base)
{
    // The coroutine holds the object while git works, since m_trunk is a member and would
    // otherwise go away with it. The same holds for the other calls that take this reference.
    const auto keep = shared_from_this();
    co_await m_trunk.ensureTrunk(std::move(root), std::move(trunkPath), std::move(trunkBranch), base.value());
}

QCoro::Task<DiffStat> StoreTrunk::sessionDiffStat(QString root, QString trunkBranch, GitRef base, SessionID sessionID)
{
    const auto keep = shared_from_this();
    co_return co_await m_trunk.sessionDiffStat(std::move(root), std::move(trunkBranch), base.value(),
                                               std::move(sessionID));
}

QCoro::Task<LockUpdateResult> StoreTrunk::regroundOnGrant(QString trunkPath, SessionID sessionID, QStringList files)
{
    const auto keep = shared_from_this();
    co_return co_await m_trunk.regroundOnGrant(std::move(trunkPath), std::move(sessionID), std::move(files));
}

QCoro::Task<bool> StoreTrunk::enqueueShip(ShipRequest request)
{
    co_return m_queue->enqueue(std::move(request));
}

// ---- Events ----

QCoro::Task<void> StoreTrunk::handleEvent(SessionID sessionID, std::shared_ptr<SessionController> controller,
                                          AgentEvent event)
{
    const AgentEvent::Kind &kind = event.kind();
    const bool change = kind.is(AgentEvent::Kind::Case::fileChange);
    // Only file changes and the end of a run matter here; without a controller there is no record
    // to judge the chat by.
    if ((!change && !kind.is(AgentEvent::Kind::Case::runFinished)) || !controller)
        co_return;
    const Session record = controller->snapshot().session;
    const std::optional<Project> project = projectOf(record.projectID());
    // Whether the trunk option is still on plays no part: a chat in the trunk keeps landing.
    if (!project || !record.worktreePath || *record.worktreePath != project->resolvedTrunkPath())
        co_return;
    const auto keep = shared_from_this();
    if (change)
        co_await landChange(std::move(sessionID), std::move(controller), record, *project, *kind.as<FileChange>());
    else
        co_await runEnded(std::move(sessionID), std::move(controller), record);
}

// Turns a path into the form the locks and commits use. With the trunk at "/w/trunk",
// "/w/trunk/src/a.cpp" becomes "src/a.cpp"; an absolute path outside gives none, and a relative
// one is taken as relative to the trunk.
std::optional<QString> StoreTrunk::trunkRelativePath(const QString &path, const QString &trunkPath)
{
    if (trunkPath.isEmpty())
        return std::nullopt;
    QString relative;
    if (path.startsWith(u'/')) {
        const QString plain = withSlash(trunkPath);
        if (path.startsWith(plain)) {
            relative = path.mid(plain.size());
        } else {
            // An agent may report the path with links resolved while the stored trunk path still
            // has them. The links are resolved only when the plain prefix fails.
            const QString resolved = withSlash(FilePaths::resolvingSymlinks(trunkPath));
            if (!path.startsWith(resolved))
                return std::nullopt;
            relative = path.mid(resolved.size());
        }
    } else {
        relative = path;
    }
    QString normalized = ConflictDetector::normalize(relative);
    if (normalized.isEmpty())
        return std::nullopt;
    return normalized;
}

// Marks the paths as landing, commits them through m_trunk and then sorts them by result: settled
// paths get a keep-warm window, unsettled ones stay locked. The chat is told of a landing or a
// failure, but not of a change that left nothing to commit.
QCoro::Task<void> StoreTrunk::landChange(SessionID session, std::shared_ptr<SessionController> controller,
                                         Session record, Project project, FileChange change)
{
    const QString trunkPath = *record.worktreePath;
    // A move lands both of its ends in one commit: the old path goes and the new one comes.
    QStringList paths;
    // Ends outside the trunk are dropped, and a destination that normalises to the same path is
    // not listed twice.
    for (const std::optional<QString> &each : {std::optional<QString>(change.path), change.destination}) {
        if (!each)
            continue;
        if (const std::optional<QString> rel = trunkRelativePath(*each, trunkPath); rel && !paths.contains(*rel))
            paths.append(*rel);
    }
    if (paths.isEmpty())
        co_return;
    const QString shown = lockPathList(paths);
    const QString message = record.title.isEmpty() ? QString(kEditMessage) : record.title;
    const std::optional<QString> hook = project.tovrix ? project.tovrix->resolvedPrelandHook() : std::nullopt;
    // Until the landing has ended, its paths stay locked whatever their keep-warm window says:
    // a path given up meanwhile would take the next chat's edit into this chat's commit.
    QHash<QString, int> &landing = m_landing[session];
    // Counted per path because two landings of one chat can overlap. If both touch a.cpp the count
    // is 2, and the first to end leaves it at 1, so the path still counts as landing.
    for (const QString &path : std::as_const(paths))
        ++landing[path];
    // A guard, so that the counts go down however the coroutine ends, an exception included.
    // Otherwise the keep-warm loop would renew these paths for good. It holds the object, which it
    // still needs at that point.
    const auto landingEnds =
        qScopeGuard([this, keep = shared_from_this(), session, paths] { endLanding(session, paths); });
    // The hook is the user's own command, and may run git in the trunk: a sandboxed agent's
    // repository there is out of its way first.
    if (hook && controller->isSandboxed())
        co_await setAsideGuestRepositories(controller, record, trunkPath);
    const TovrLandResult result = co_await m_trunk.land(trunkPath, session, paths, message, hook);
    if (!result.leftOut.isEmpty())
        co_await note(controller, GuestRepositories::leftOutText(result.leftOut), kWarning);
    const qint64 keepWarm = project.tovrix ? project.tovrix->keepWarmIdleSeconds : kDefaultKeepWarmSeconds;
    const QString prefix = NoteEvent::kTovrixPrefix.toString();

    switch (result.kind) {
    case TovrLandResult::Kind::landed: {
        setPending(project.id(), true);
        // The note and the turn's digest name only what went into the commit, so paths left out of
        // it are removed first.
        QStringList committed = paths;
        committed.removeIf([&result](const QString &path) { return result.leftOut.contains(path); });
        QSet<QString> &landed = m_turnLanded[session];
        for (const QString &path : std::as_const(committed))
            landed.insert(path);
        // While a chat of the project is working this schedules nothing. The call matters when a
        // landing ends after its chat has stopped.
        reconsiderAutoIntegration(project.id());
        co_await note(controller,
                      prefix + QStringLiteral(" landed ") + lockPathList(committed) + QStringLiteral(" · ") + result.text.left(7),
                      kLanded);
        // A real landing needs the same bookkeeping as one with nothing to commit: old unlanded
        // marks go and the keep-warm windows open.
        [[fallthrough]];
    }
    // These paths have no edit left to land, so a mark from an earlier failure is lifted and the
    // file on disk brought into line.
    case TovrLandResult::Kind::noop: {
        const auto unlanded = m_unlanded.find(session);
        if (unlanded != m_unlanded.end()) {
            for (const QString &path : std::as_const(paths))
                unlanded->remove(path);
            if (unlanded->isEmpty())
                m_unlanded.erase(unlanded);
            saveUnlanded(trunkPath);
        }
        for (const QString &path : std::as_const(paths))
            m_governor.warmed(session, path, keepWarm);
        // The loop ends once no window is left, so it may have to be started again after new
        // windows open.
        startKeepWarmIfNeeded();
        break;
    }
    case TovrLandResult::Kind::rejected:
    case TovrLandResult::Kind::failed: {
        // The edit stays in the shared checkout; were its lock given up, the next chat to touch
        // the file would land it under its own name.
        QSet<QString> &unlanded = m_unlanded[session];
        for (const QString &path : std::as_const(paths)) {
            unlanded.insert(path);
            // An earlier landing's window must not give it up either.
            m_governor.cool(session, path);
        }
        // Remembers which trunk the chat's paths belong to, as saveUnlanded writes one file per
        // trunk and picks the chats by this entry.
        m_unlandedTrunk.insert(session, trunkPath);
        saveUnlanded(trunkPath);
        const QString what = result.kind == TovrLandResult::Kind::rejected ? QStringLiteral(" pre-land check rejected ")
                                                                           : QStringLiteral(" could not land ");
        const QString kept = QStringLiteral(" The edit stays in the trunk checkout, and ") + shown
                             + QStringLiteral(" stays locked to this chat until it lands or you release its file locks.");
        co_await note(controller, prefix + what + shown + QStringLiteral(": ") + result.text + kept, kWarning);
        break;
    }
    }
}

// Moves git repositories found in the trunk to a folder beside the chat's transcript and tells the
// chat. A chat without a transcript path has no such place, so nothing is moved.
QCoro::Task<void> StoreTrunk::setAsideGuestRepositories(std::shared_ptr<SessionController> controller, Session record,
                                                         QString trunkPath)
{
    if (record.transcriptPath.isEmpty())
        co_return;
    const QString into = GuestRepositories::setAsideFolder(QFileInfo(record.transcriptPath).absolutePath());
    const GuestRepositories::SetAside done = co_await m_trunk.setAsideGuestRepositories(trunkPath, into);
    if (!done.isEmpty())
        co_await note(controller, GuestRepositories::noteText(done, into), kWarning);
}

// Closes a turn in order: clear what a sandboxed agent left, fold the landed files into the
// trunk's summary, give up locks, then drop the keep-warm windows. Paths that did not land keep
// their locks past the end of the run.
QCoro::Task<void> StoreTrunk::runEnded(SessionID session, std::shared_ptr<SessionController> controller, Session record)
{
    // Git here, the user's too, would enter a repository a sandboxed agent made in the trunk;
    // what the run left running ends first, so that nothing makes one after the look.
    if (controller->isSandboxed()) {
        co_await controller->endLeftoverProcesses();
        co_await setAsideGuestRepositories(controller, record, *record.worktreePath);
    }
    // take empties the chat's set, so the next turn's digest does not name these files again.
    const QSet<QString> landed = m_turnLanded.take(session);
    if (!landed.isEmpty()) {
        // The set has no fixed order; sorting makes the digest the same for the same files.
        QStringList files(landed.cbegin(), landed.cend());
        std::sort(files.begin(), files.end());
        const QString digest = turnDigest(record.title, controller->transcriptSoFar(), files);
        foldSummary(record.projectID(), *record.worktreePath, digest);
    }
    // A copy, because m_unlanded may change while the release below is awaited.
    const QSet<QString> unlanded = m_unlanded.value(session);
    if (unlanded.isEmpty()) {
        if (m_host.releaseAll)
            co_await m_host.releaseAll(session);
    } else if (m_host.heldPaths && m_host.release) {
        QStringList releasing = m_host.heldPaths(session);
        // If the chat holds a.cpp and b.cpp and only b.cpp did not land, a.cpp alone is released.
        releasing.removeIf([&](const QString &path) { return unlanded.contains(path); });
        releasing.removeDuplicates();
        if (!releasing.isEmpty())
            co_await m_host.release(session, releasing);
    }
    // The locks the windows stood for have been dealt with, so a later sweep must find nothing
    // more to release for this chat.
    m_governor.forget(session);
}

QCoro::Task<void> StoreTrunk::note(const std::shared_ptr<SessionController> &controller, QString text, QString icon,
                                   bool autoshipShipped)
{
    if (!controller)
        co_return;
    co_await controller->note(std::move(text), std::move(icon), autoshipShipped, false, std::nullopt);
}

// ---- Change summary ----

void StoreTrunk::foldSummary(const ProjectID &project, const QString &trunkPath, const QString &digest)
{
    // Without a provider of the host's, the heuristic one takes its place, so a turn that landed
    // files is still folded in.
    std::shared_ptr<IntelligenceProviding> provider = m_host.intelligence ? m_host.intelligence() : nullptr;
    if (!provider)
        provider = std::make_shared<HeuristicIntelligence>();
    std::optional<AsyncLatch<bool>> previous;
    if (const auto found = m_folds.constFind(project); found != m_folds.cend())
        previous = *found;
    // The new latch takes the place of the last one before the fold starts. Each fold thus waits
    // for the one before it, and whoever waits for the latest has waited for the whole chain.
    const AsyncLatch<bool> done;
    m_folds.insert(project, done);
    foldTask(std::move(provider), trunkPath, digest, std::move(previous), done);
}

QCoro::Task<void> StoreTrunk::foldTask(std::shared_ptr<IntelligenceProviding> provider, QString trunkPath,
                                       QString digest, std::optional<AsyncLatch<bool>> previous, AsyncLatch<bool> done)
{
    // Folds of one project one after another, each from what the one before recorded.
    if (previous)
        co_await previous->wait();
    try {
        const QString summary = TovrixTrunk::changeSummary(trunkPath);
        const QString folded = co_await provider->updateTrunkSummary(summary, digest);
        TovrixTrunk::recordChangeSummary(trunkPath, folded);
    } catch (...) {
        // A provider that fails leaves the summary as it was.
    }
    // Set after a failure as well. Were it not, the next fold and any promotion waiting in
    // awaitFold would hang.
    done.set(true);
}

QCoro::Task<void> StoreTrunk::awaitFold(ProjectID project)
{
    const auto found = m_folds.constFind(project);
    if (found == m_folds.cend())
        co_return;
    // Copied out of the map, since a new fold may replace the entry during the wait. A fold that
    // starts later is not waited for.
    const AsyncLatch<bool> fold = *found;
    co_await fold.wait();
}

// Builds up to three lines, the chat's title, its last request and the changed files, leaving out
// any that would be empty.
QString StoreTrunk::turnDigest(const QString &title, const QList<AgentEvent> &events, const QStringList &files)
{
    QStringList lines;
    const QString trimmedTitle = TextRules::trimmedWhiteSpaceAndNewlines(title);
    if (!trimmedTitle.isEmpty())
        lines.append(QStringLiteral("Chat: ") + trimmedTitle);
    if (const std::optional<QString> request = HeuristicSummary::lastTurn(events).request) {
        QString goal = *request;
        // The digest is made of lines, so the request is put on one line before it is cut to 200
        // graphemes.
        goal.replace(u'\n', u' ');
        goal = TextRules::trimmed(goal, [](char32_t c) { return c == U' ' || c == U'\t'; });
        if (!goal.isEmpty())
            lines.append(QStringLiteral("Goal: ") + TextRules::graphemePrefix(goal, 200));
    }
    if (!files.isEmpty()) {
        // At most eight names are listed: ten files give the first eight and ", …".
        QString list = files.mid(0, 8).join(QStringLiteral(", "));
        if (files.size() > 8)
            list += QStringLiteral(", …");
        lines.append(QStringLiteral("Files changed: ") + list);
    }
    return lines.join(u'\n');
}

// Makes a one-line commit message from the summary. "Fix A\n\n  Fix B " becomes "tovrix: Fix A Fix
// B"; a summary that is blank throughout falls back to naming the base branch.
QString StoreTrunk::promoteMessage(const QString &summary, const QString &base)
{
    static const QString kBreaks = QStringLiteral("\n\r\v\f") + QChar(0x85) + QChar(0x2028) + QChar(0x2029);
    QStringList pieces;
    QString piece;
    auto flush = [&] {
        const QString trimmed = TextRules::trimmed(piece, [](char32_t c) { return c == U' ' || c == U'\t'; });
        if (!trimmed.isEmpty())
            pieces.append(trimmed);
        piece.clear();
    };
    for (const QChar c : summary) {
        if (kBreaks.contains(c))
            flush();
        else
            piece += c;
    }
    // The last piece has no line break after it and would be lost without this call.
    flush();
    const QString joined = pieces.join(u' ');
    if (!joined.isEmpty())
        return QStringLiteral("tovrix: ") + joined;
    return QStringLiteral("tovrix: promote trunk to ") + base;
}

// An untitled chat is named by its id, so the message still says whose work it is.
QString StoreTrunk::sessionPromoteMessage(const QString &title, const SessionID &session, const QString &base)
{
    const QString name = title.isEmpty() ? session.rawValue() : title;
    return QStringLiteral("tovrix: promote chat \"") + name + QStringLiteral("\" to ") + base;
}

QString StoreTrunk::trunkConflictText(const QStringList &paths, const QString &base)
{
    return QStringLiteral("Promoting the tovrix trunk conflicted in ") + lockPathList(paths) + QStringLiteral(". ")
           + QStringLiteral("Resolve on ") + base + QStringLiteral(" and retry.");
}

QString StoreTrunk::sessionConflictText(const QStringList &paths, const QString &base)
{
    return QStringLiteral("Integrating this chat conflicted in ") + lockPathList(paths)
           + QStringLiteral(" — it builds on ")
           + QStringLiteral("another chat's change to the same file. Integrate the whole trunk instead, or resolve on ")
           + base + QStringLiteral(".");
}

// ---- Keep-warm ----

void StoreTrunk::startKeepWarmIfNeeded()
{
    // One loop serves all chats, and the flag keeps a second from starting. It is set before the
    // loop is called, because the loop runs at once up to its first suspension.
    if (m_keepWarmRunning)
        return;
    m_keepWarmRunning = true;
    keepWarmLoop(weak_from_this());
}

QCoro::Task<void> StoreTrunk::keepWarmLoop(std::weak_ptr<StoreTrunk> weak)
{
    for (;;) {
        std::shared_ptr<StoreTrunk> self = weak.lock();
        if (!self)
            co_return;
        const std::chrono::milliseconds interval = self->m_keepWarmInterval;
        const Sleep sleep = self->m_sleep;
        // Let go during the sleep, so the waiting loop does not keep the object alive. Interval
        // and sleep were copied for the same reason, and a new interval counts from the next
        // round.
        self.reset();
        co_await sleep(interval);
        self = weak.lock();
        if (!self)
            co_return;
        // The sweep hands over the paths whose window has run out. A path that must be kept any
        // longer therefore has to be put back by the loop below.
        const QList<TovrixReleaseGovernor::Expired> expired = self->m_governor.sweep();
        for (const TovrixReleaseGovernor::Expired &chat : expired) {
            QStringList releasing;
            for (const QString &path : chat.paths) {
                // An edit still being written or landed keeps its path: it is looked at again
                // next sweep. One that did not land stays locked until it lands or is released.
                if (self->m_unlanded.value(chat.session).contains(path))
                    continue;
                // A window of 0 seconds puts the path back so that it comes up again at a
                // following sweep, by when the tool call or landing may have ended.
                if (self->isLanding(chat.session, path)
                    || (self->m_host.isInFlight && self->m_host.isInFlight(chat.session, path)))
                    self->m_governor.warmed(chat.session, path, 0);
                else
                    releasing.append(path);
            }
            if (!releasing.isEmpty() && self->m_host.release)
                co_await self->m_host.release(chat.session, releasing);
        }
        // With no window left the loop has nothing to watch. The flag is cleared first, so that
        // the next landing can start a new one.
        if (self->m_governor.isEmpty()) {
            self->m_keepWarmRunning = false;
            // A landing that came in while this one ended found it still registered.
            if (!self->m_governor.isEmpty())
                self->startKeepWarmIfNeeded();
            co_return;
        }
    }
}

bool StoreTrunk::isLanding(const SessionID &session, const QString &path) const
{
    const auto found = m_landing.constFind(session);
    return found != m_landing.cend() && found->value(path) > 0;
}

// Undoes the marks of one landing. Paths whose count reaches 0 go, and so does the chat's entry
// once it is empty, so m_landing holds only landings still running.
void StoreTrunk::endLanding(const SessionID &session, const QStringList &paths)
{
    const auto found = m_landing.find(session);
    if (found == m_landing.end())
        return;
    for (const QString &path : paths) {
        const auto count = found->find(path);
        if (count != found->end() && --*count <= 0)
            found->erase(count);
    }
    if (found->isEmpty())
        m_landing.erase(found);
}

// ---- Edits that did not land ----

QString StoreTrunk::unlandedFile(const QString &trunkPath)
{
    // The record lies beside the trunk checkout, in its parent folder, so it is not itself a file
    // of the checkout that could be committed.
    return QFileInfo(trunkPath).absolutePath() + QStringLiteral("/trunk-unlanded");
}

// Rewrites the whole record from memory, so m_unlanded and m_unlandedTrunk must be up to date
// before the call. With no unlanded path left for this trunk, the file is removed.
void StoreTrunk::saveUnlanded(const QString &trunkPath)
{
    QJsonObject chats;
    for (auto it = m_unlanded.cbegin(); it != m_unlanded.cend(); ++it) {
        // One map serves the chats of all projects; those of another trunk belong in that trunk's
        // file.
        if (it->isEmpty() || m_unlandedTrunk.value(it.key()) != trunkPath)
            continue;
        QStringList paths(it->cbegin(), it->cend());
        std::sort(paths.begin(), paths.end());
        chats.insert(it.key().rawValue(), QJsonArray::fromStringList(paths));
    }
    const QString file = unlandedFile(trunkPath);
    if (chats.isEmpty()) {
        QFile::remove(file);
        return;
    }
    // A failed write is only logged. The locks of this run do not depend on it, but the next
    // launch would not learn of the change.
    if (!AtomicFile::write(file, QJsonDocument(chats).toJson(QJsonDocument::Compact), 0644))
        qCWarning(lcTovrix).noquote() << QStringLiteral("tovrix unlanded record not written path=%1").arg(file);
}

// A missing or unreadable file, or one that does not parse as a JSON object, gives an empty
// result. Entries with an empty id or without a usable path are skipped.
QHash<SessionID, QStringList> StoreTrunk::loadUnlanded(const QString &trunkPath)
{
    QFile file(unlandedFile(trunkPath));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject chats = QJsonDocument::fromJson(file.readAll()).object();
    QHash<SessionID, QStringList> loaded;
    for (auto it = chats.constBegin(); it != chats.constEnd(); ++it) {
        QStringList paths;
        for (const QJsonValue &path : it.value().toArray())
            if (!path.toString().isEmpty())
                paths.append(path.toString());
        if (!it.key().isEmpty() && !paths.isEmpty())
            loaded.insert(SessionID(it.key()), paths);
    }
    return loaded;
}

void StoreTrunk::forgetUnlanded(const SessionID &session)
{
    // The chat leaves the map before the record is rewritten, so the new file no longer names it.
    // A chat with nothing unlanded causes no write.
    if (!m_unlanded.remove(session))
        return;
    if (const std::optional<QString> trunkPath = m_unlandedTrunk.take(session))
        saveUnlanded(*trunkPath);
}

// ---- Pending work and integration ----

QCoro::Task<void> StoreTrunk::refreshPending(ProjectID id)
{
    const std::optional<Project> project = projectOf(id);
    if (!project || !isPromotable(*project))
        co_return;
    const auto keep = shared_from_this();
    // Asks git instead of trusting the flag, which knows only what this run has seen.
    const bool pending =
        co_await m_trunk.hasPendingWork(project->rootPath, project->tovrix->trunkBranch, project->defaultBranch.value());
    setPending(id, pending);
    // With nothing left to integrate, an earlier failure no longer applies and would only block
    // later work from being integrated by itself.
    if (!pending)
        setFailure(id, std::nullopt);
    reconsiderAutoIntegration(id);
}

// Brings the schedule into line with the current state and may be called at any time: it starts a
// delayed integration when one is possible, leaves one already waiting alone, and cancels it when
// the conditions no longer hold. A recorded failure also keeps the project out.
void StoreTrunk::reconsiderAutoIntegration(const ProjectID &project)
{
    if (integrationAvailable(project) && !m_failures.contains(project)) {
        // A scheduled integration is not pushed back by later calls.
        if (m_autoTasks.contains(project))
            return;
        const CancellationToken token;
        // Entered before the task starts, so that the task finds its own entry even if the delay
        // is over at once.
        m_autoTasks.insert(project, token);
        emit autoIntegrationChanged();
        autoIntegrateTask(weak_from_this(), project, token);
        return;
    }
    const auto found = m_autoTasks.find(project);
    if (found == m_autoTasks.end())
        return;
    // The task cannot be woken early. It sees the cancelled token after its sleep and ends without
    // promoting.
    found->cancel();
    m_autoTasks.erase(found);
    emit autoIntegrationChanged();
}

QCoro::Task<void> StoreTrunk::autoIntegrateTask(std::weak_ptr<StoreTrunk> weak, ProjectID project,
                                                CancellationToken cancelled)
{
    std::shared_ptr<StoreTrunk> self = weak.lock();
    if (!self)
        co_return;
    const std::chrono::milliseconds delay = self->m_autoIntegrateDelay;
    const Sleep sleep = self->m_sleep;
    // Held only weakly while asleep, so a pending integration does not keep the object alive.
    self.reset();
    co_await sleep(delay);
    self = weak.lock();
    if (!self || cancelled.isCancelled())
        co_return;
    co_await self->fireAutoIntegration(std::move(project));
}

QCoro::Task<void> StoreTrunk::fireAutoIntegration(ProjectID project)
{
    const auto keep = shared_from_this();
    // When the scheduled task runs this, it cancels itself; the promotion still runs to its end.
    if (const auto found = m_autoTasks.find(project); found != m_autoTasks.end()) {
        found->cancel();
        // Removed before promoting, so that a new integration can be scheduled for work that lands
        // from now on.
        m_autoTasks.erase(found);
        emit autoIntegrationChanged();
    }
    // Tested again, because a chat may have started to work since the task was scheduled.
    if (integrationAvailable(project))
        std::ignore = co_await promoteTrunk(project);
}

// Promotes everything on the trunk to the base branch and returns true only when something was
// promoted. Conflicts and failures are recorded for the project, which stops automatic attempts
// until the record is cleared.
QCoro::Task<bool> StoreTrunk::promoteTrunk(ProjectID id)
{
    const auto keep = shared_from_this();
    const std::optional<Project> project = projectOf(id);
    if (!project || !isPromotable(*project)) {
        setBanner(QStringLiteral("tovrix is not active for this project."));
        co_return false;
    }
    const QString trunkPath = project->resolvedTrunkPath();
    const QString base = project->defaultBranch.value();
    // Marked before the first suspension, so no automatic integration starts while the summary,
    // the signing data or git is awaited. The guard takes the mark off on every way out.
    ++m_promoting[id];
    const auto unmark = qScopeGuard([this, keep, id] { endPromotion(id); });
    // The commit message is made from the trunk's summary, so a fold still running has to finish
    // first.
    co_await awaitFold(id);
    const QString message = promoteMessage(TovrixTrunk::changeSummary(trunkPath), base);
    GitHubCredentialProvisioner::CommitSigning signing;
    if (m_host.commitSigning)
        signing = co_await m_host.commitSigning();
    const TovrPromoteResult result =
        co_await m_trunk.promote(project->rootPath, trunkPath, project->tovrix->trunkBranch, base, message, signing);
    switch (result.kind) {
    case TovrPromoteResult::Kind::promoted:
        if (m_host.setBanner)
            m_host.setBanner(std::nullopt, std::nullopt);
        setPending(id, false);
        setFailure(id, std::nullopt);
        // The promotion is still marked at this point, so this can only cancel a waiting task.
        // Scheduling anew is left to endPromotion, which runs as the coroutine ends.
        reconsiderAutoIntegration(id);
        qCInfo(lcLocks).noquote()
            << QStringLiteral("tovrix promoted project=%1 base=%2 sha=%3").arg(id.rawValue(), base, result.text);
        co_return true;
    case TovrPromoteResult::Kind::nothingToPromote:
        setPending(id, false);
        setFailure(id, std::nullopt);
        reconsiderAutoIntegration(id);
        setBanner(QStringLiteral("Nothing on the tovrix trunk to promote to ") + base + u'.');
        co_return false;
    // The trunk's work stays pending. The recorded text keeps the same conflict from being met
    // again by an automatic attempt.
    case TovrPromoteResult::Kind::conflicted: {
        const QString text = trunkConflictText(result.paths, base);
        setBanner(text);
        setFailure(id, text);
        reconsiderAutoIntegration(id);
        co_return false;
    }
    case TovrPromoteResult::Kind::failed: {
        const QString text = QStringLiteral("tovrix promote failed: ") + result.text;
        setBanner(text);
        setFailure(id, text);
        reconsiderAutoIntegration(id);
        co_return false;
    }
    }
    co_return false;
}

// Promotes one chat's share of the trunk. It takes an active trunk, where promoteTrunk is content
// with a promotable project, and a chat whose turn is over.
QCoro::Task<bool> StoreTrunk::promoteSession(SessionID session)
{
    const auto keep = shared_from_this();
    const QList<SessionSummary> summaries = m_host.summaries ? m_host.summaries() : QList<SessionSummary>{};
    const auto row = std::find_if(summaries.cbegin(), summaries.cend(),
                                  [&](const SessionSummary &each) { return each.id() == session; });
    // A chat that is not found gives no project, so the method returns before row is read. Later
    // uses of row are sound because summaries is a local copy that lasts as long as the coroutine.
    const std::optional<Project> project = row == summaries.cend() ? std::nullopt : projectOf(row->projectID());
    if (!project || !isTrunkProject(*project)) {
        setBanner(QStringLiteral("tovrix is not active for this chat."));
        co_return false;
    }
    if (working(row->status)) {
        setBanner(QStringLiteral("This chat is still working — let its turn finish before integrating its work."));
        co_return false;
    }
    const QString base = project->defaultBranch.value();
    const ProjectID id = project->id();
    ++m_promoting[id];
    const auto unmark = qScopeGuard([this, keep, id] { endPromotion(id); });
    GitHubCredentialProvisioner::CommitSigning signing;
    if (m_host.commitSigning)
        signing = co_await m_host.commitSigning();
    const TovrPromoteResult result =
        co_await m_trunk.promoteSession(project->rootPath, project->resolvedTrunkPath(), project->tovrix->trunkBranch,
                                        base, session, sessionPromoteMessage(row->title, session, base), signing);
    switch (result.kind) {
    case TovrPromoteResult::Kind::promoted:
        if (m_host.setBanner)
            m_host.setBanner(std::nullopt, std::nullopt);
        setFailure(id, std::nullopt);
        // Other chats may still have work on the trunk, so git is asked what is pending instead of
        // the flag simply being cleared.
        co_await refreshPending(id);
        qCInfo(lcLocks).noquote()
            << QStringLiteral("tovrix promoted session=%1 base=%2 sha=%3").arg(session.rawValue(), base, result.text);
        co_return true;
    // Shown as a banner only. No failure is recorded for the project, since the trunk as a whole
    // may still go through and its automatic integration must not be blocked.
    case TovrPromoteResult::Kind::conflicted:
        setBanner(sessionConflictText(result.paths, base));
        co_return false;
    case TovrPromoteResult::Kind::failed:
        setBanner(QStringLiteral("tovrix chat promote failed: ") + result.text);
        co_return false;
    case TovrPromoteResult::Kind::nothingToPromote:
        setBanner(QStringLiteral("This chat has nothing on the tovrix trunk to promote to ") + base + u'.');
        co_return false;
    }
    co_return false;
}

} // namespace kelvane
