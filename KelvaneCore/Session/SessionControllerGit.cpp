// The chat's git operations: what only the chat knows (its ship target, the branches that feed
// an update, the commit message of leftover work) around the worktree manager's work.
#include "SessionController.h"
#include "Async/BlockingPool.h"
#include "Git/GitLocation.h"
#include "Session/GuestGitMounts.h"

#include "Process/BackendError.h"
#include "Worktrees/GuestRepositories.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>

namespace kelvane {

namespace {

// Runs the chat's git work by combining what the session knows, such as its refs, title and
// project, with calls to the worktree manager. The coroutines copy the manager and the worktree
// before they suspend, so a change to the controller's fields meanwhile does not redirect work
// already begun. Updates from the parent can be held back in m_updateHeldBack while a sandboxed
// run is alive or ending, and are taken up again once it is gone. Landing work commits what is
// left over first, then integrates, and may then move the base commit that the worktree and the
// session share.
BackendError noGitContext()
{
    return BackendError::unsupported(QStringLiteral("SessionController has no git context"));
}

// The branch the chat's work is measured against: the one it was made from, else the project's.
GitRef parentBranch(const Session &session, const Project &project)
{
    return session.parentRef ? GitRef(*session.parentRef) : project.defaultBranch;
}

} // namespace

GitRef SessionController::shipTarget(const Project &project) const
{
    return m_session.shipDestination(project);
}

// Branches are compared by name so that one branch is not merged twice. With parent dev and target
// main the list is dev, main; with main for both it is main alone. updateFromParent merges them in
// this order.
QList<GitRef> SessionController::updateOnGrantSources(const Project &project) const
{
    const GitRef parent = parentBranch(m_session, project);
    const GitRef target = shipTarget(project);
    if (parent.value() == target.value())
        return {parent};
    return {parent, target};
}

QCoro::Task<WorktreeStatus> SessionController::refreshStatus()
{
    if (!hasGitContext())
        throw noGitContext();
    // Holds the controller alive until the coroutine ends, since the caller may drop its last
    // reference during the co_await and the lines after it write to m_session.
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    auto reading = manager->status(worktree);
    WorktreeStatus status = co_await reading;
    // Reached only when the reading succeeded: if it throws, the session keeps its earlier numbers
    // and its earlier updatedAt.
    m_session.diffStat = status.diffStat;
    m_session.ahead = status.ahead;
    m_session.behind = status.behind;
    m_session.updatedAt = m_now();
    co_return status;
}

QCoro::Task<Diff> SessionController::diff(DiffOptions options)
{
    if (!hasGitContext())
        throw noGitContext();
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    auto reading = manager->diff(worktree, options);
    Diff result = co_await reading;
    co_return result;
}

// Compares with the parent branch, while shippableFiles puts the same question against the ship
// target. A chat without git context or project gets an empty list, which a caller cannot tell
// from having nothing unmerged.
QCoro::Task<QStringList> SessionController::unmergedFiles()
{
    if (!hasGitContext() || !m_project)
        co_return QStringList();
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    const GitRef parent = parentBranch(m_session, *m_project);
    auto listing = manager->unmergedFiles(worktree, parent);
    QStringList files = co_await listing;
    co_return files;
}

QCoro::Task<QStringList> SessionController::unmergedAmong(QStringList paths)
{
    if (!hasGitContext() || !m_project)
        co_return QStringList();
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    const GitRef parent = parentBranch(m_session, *m_project);
    auto listing = manager->unmergedAmong(worktree, parent, std::move(paths));
    QStringList files = co_await listing;
    co_return files;
}

// Differs from unmergedFiles only in the branch compared with, so the two lists can differ once
// the chat ships somewhere other than its parent.
QCoro::Task<QStringList> SessionController::shippableFiles()
{
    if (!hasGitContext() || !m_project)
        co_return QStringList();
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    const GitRef target = shipTarget(*m_project);
    auto listing = manager->unmergedFiles(worktree, target);
    QStringList files = co_await listing;
    co_return files;
}

namespace {

// Arguments by value: the frame outlives no closure.
QCoro::Task<void> markSynced(std::shared_ptr<bool> synced, WorktreeCallback then)
{
    *synced = true;
    // The flag is already set here, so it stays set even if the caller's callback throws. An empty
    // callback must be skipped, as calling it would throw.
    if (then)
        co_await then();
}

} // namespace

// Works in a fixed order: commit leftover work, choose the target, integrate, then move the base
// commit if the landing is in the chat's branch. onCommit goes to the finalizing step, the other
// callbacks to the integration.
QCoro::Task<IntegrationResult> SessionController::integrate(IntegrationStrategy strategy,
                                                            std::optional<CommitOption> commit,
                                                            WorktreeCallback onCommit, WorktreeCallback onStash,
                                                            WorktreeCallback onSync, SignedCommitCallback onSigned,
                                                            std::optional<GitRef> into)
{
    // Throws where the listing methods return something empty: a landing that could not be tried
    // must not look like one that happened.
    if (!hasGitContext())
        throw noGitContext();
    if (!m_project)
        throw BackendError::unsupported(QStringLiteral("no project configured"));
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    const Project project = *m_project;
    // The title as it is now: a rename while finalizing does not change the message.
    const CommitOption option = commit ? *commit : CommitOption::chatWork(m_session.title);
    {
        auto finalizing = manager->finalize(worktree, option, std::move(onCommit), isSandboxed());
        const FinalizeOutcome outcome = co_await finalizing;
        if (!outcome.isEmpty()) {
            auto noting = note(GuestRepositories::finalizeText(outcome), QStringLiteral("exclamationmark.triangle"));
            co_await noting;
        }
    }
    // Without a target given, read after finalizing, so that a ship branch set meanwhile counts.
    const GitRef target = into ? *into : shipTarget(project);
    // A squash is the chat's work as one commit: it carries the chat's title. A merge commit
    // keeps git's own wording, the chat's commits being in the history beside it.
    const QString title = m_session.title.trimmed();
    // A squash of a chat titled "  Fix login " is given "Fix login"; a blank title or another
    // strategy gives no message and leaves the wording to the manager.
    const std::optional<QString> message =
        strategy == IntegrationStrategy::squash && !title.isEmpty() ? std::optional<QString>(title) : std::nullopt;
    // Whether the target came back into the chat's branch; a rebase leaves the branch at it.
    const auto synced = std::make_shared<bool>(strategy == IntegrationStrategy::rebase);
    // Wraps the caller's callback so that the flag turns true when the manager reports the sync.
    // The flag is shared because this closure is moved into the manager's call while the code
    // below still reads it.
    WorktreeCallback noteSync = [synced, onSync = std::move(onSync)] { return markSynced(synced, onSync); };
    auto integrating = manager->integrate(worktree, project, target, strategy, message, std::move(onStash),
                                          std::move(noteSync), std::move(onSigned));
    IntegrationResult result = co_await integrating;
    // Landed, and the branch holds the landing: the chat's changes from here on are counted
    // from it, not again from where the chat began.
    if (result.isClean() && *synced && m_worktree && m_worktree->path == worktree.path) {
        // The worktree is looked at again by path, since it may have been replaced or dropped
        // during the awaits. Both copies of the base move together, or later counts would start
        // from different commits.
        m_worktree->baseSHA = result.commit();
        m_session.baseSHA = result.commit();
        auto saving = saveRecord(false);
        co_await saving;
    }
    co_return result;
}

// A conflicted result stands for more than merge conflicts: a failed merge and a held-back update
// also give it, with the requested files as its paths. Without git context or project there is
// nothing to merge and the result is clean.
QCoro::Task<LockUpdateResult> SessionController::updateFromParent(QStringList requestedFiles)
{
    if (!hasGitContext() || !m_project)
        co_return LockUpdateResult::clean();
    const auto keep = shared_from_this();
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    const QList<GitRef> sources = updateOnGrantSources(*m_project);
    // The running container has walls only at the submodules the checkout had at its start: a
    // guest's repository put where a new one arrives would be entered by the user's git.
    if (isSandboxed() && (m_run || m_runEnding)) {
        QStringList commits;
        for (const GitRef &source : sources)
            commits << source.value();
        const QString path = worktree.path;
        // Reading the repository can block, so it runs on the pool, with copies of the path and
        // the branch names rather than references into this frame.
        QFuture<std::optional<QStringList>> reading = QtConcurrent::run(blockingPool(), [path, commits] {
            const std::optional<GitLocation> location = GitLocation::fromGitFile(path);
            return location ? GuestGitMounts::gitlinksBroughtBy(*location, commits) : std::nullopt;
        });
        const std::optional<QStringList> brought = co_await reading;
        // No answer means it is unknown whether submodules would arrive, so nothing is merged.
        // Unlike the case below, the files are not remembered for later.
        if (!brought)
            co_return LockUpdateResult::conflicted(requestedFiles);
        if (!brought->isEmpty()) {
            // Adds to what earlier requests of the run left waiting: a, b held and b, c requested
            // gives a, b, c.
            QStringList held = m_updateHeldBack.value_or(QStringList{});
            held << requestedFiles;
            held.removeDuplicates();
            m_updateHeldBack = held;
            auto noting = note(updateHeldBackText(*brought), QStringLiteral("exclamationmark.triangle"));
            co_await noting;
            co_return LockUpdateResult::conflicted(requestedFiles);
        }
    }
    QStringList changed;
    QStringList patches;
    for (const GitRef &source : sources) {
        std::optional<ParentUpdate> update;
        try {
            auto updating = manager->updateFromParent(worktree, source, requestedFiles);
            update = co_await updating;
        } catch (...) {
            // A refused or failed merge brought nothing in: granting as if up to date would
            // have the agent edit a stale copy.
            co_return LockUpdateResult::conflicted(requestedFiles);
        }
        if (!update->conflicts.isEmpty()) {
            QStringList conflicted;
            conflicted.reserve(update->conflicts.size());
            for (const ConflictedPath &path : update->conflicts)
                conflicted.append(path.path);
            co_return LockUpdateResult::conflicted(std::move(conflicted));
        }
        changed.append(update->changedFiles);
        if (!update->diff.isEmpty())
            patches.append(update->diff);
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b from
    // two sources becomes a, b, b and then a, b.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    if (changed.isEmpty())
        co_return LockUpdateResult::clean();
    co_return LockUpdateResult::changed(std::move(changed), patches.join(QLatin1Char('\n')));
}

QString SessionController::updateHeldBackText(const QStringList &submodules)
{
    QStringList named;
    for (const QString &path : submodules)
        named << u'`' + path + u'`';
    // Both values go into one arg call, so a path that itself contains %1 or %2 is not filled in
    // again. One path reads "the submodule `a`", two read "the submodules `a`, `b`".
    return QStringLiteral("The update from the parent branch waits until this run has ended: it brings the submodule%1 "
                          "%2, which this chat's sandbox can protect only once nothing of the run is left running. "
                          "Until then the locked files stay as they are.")
        .arg(submodules.size() == 1 ? QString() : QStringLiteral("s"), named.join(QStringLiteral(", ")));
}

QString SessionController::heldBackUpdateMergedText(const LockUpdateResult &result)
{
    switch (result.kind()) {
    case LockUpdateResult::Kind::changed:
        return QStringLiteral("The update from the parent branch that waited for the run's end is merged now.");
    case LockUpdateResult::Kind::conflicted:
        return QStringLiteral("The update from the parent branch that waited for the run's end conflicts in %1; "
                              "nothing of it was merged.")
            .arg(result.files().join(QStringLiteral(", ")));
    case LockUpdateResult::Kind::clean:
        break;
    }
    return QStringLiteral("The update from the parent branch that waited for the run's end brought nothing new.");
}

QCoro::Task<void> SessionController::updateHeldBackFromParent()
{
    // With a run still there, a sandboxed chat's update could only be held back again, so the
    // files stay waiting for a later call.
    if (!m_updateHeldBack || m_shutDown || m_run || m_runEnding)
        co_return;
    const auto keep = shared_from_this();
    // Emptied before the first await: a second call meanwhile finds nothing to do, and files held
    // back during the merge start a new list instead of being lost.
    const QStringList files = *std::exchange(m_updateHeldBack, std::nullopt);
    auto updating = updateFromParent(files);
    const LockUpdateResult result = co_await updating;
    // The chat may have been shut down while the merge ran; it then gets no further note.
    if (m_shutDown)
        co_return;
    auto noting = note(heldBackUpdateMergedText(result));
    co_await noting;
}

QCoro::Task<void> SessionController::discard(bool force)
{
    const auto keep = shared_from_this();
    {
        // Shutdown is awaited before the worktree is discarded, so that the chat is not still at
        // work in it. It also comes before the git check, so a chat without git context is shut
        // down too.
        auto stopping = shutdown();
        co_await stopping;
    }
    if (!hasGitContext() || !m_project)
        co_return;
    const std::shared_ptr<WorktreeManaging> manager = m_worktreeManager;
    const Worktree worktree = *m_worktree;
    const Project project = *m_project;
    auto discarding = manager->discard(worktree, project, force);
    co_await discarding;
}

} // namespace kelvane
