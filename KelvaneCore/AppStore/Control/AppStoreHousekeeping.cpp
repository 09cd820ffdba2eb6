// The store's housekeeping loop: archiving idle finished chats and removing the worktrees of
// chats archived long enough.

#include "AppStore/AppStore.h"
#include "Async/BlockingPool.h"
#include "Base/KelvaneLog.h"
#include "Session/SessionController.h"
#include "Worktrees/IgnoredFilesArchive.h"
#include "Worktrees/WorktreeManager.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFileInfo>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

namespace kelvane {

namespace {

QCoro::Task<void> housekeepingLoop(QPointer<AppStore> store)
{
    while (store) {
        auto archiving = store->sweepAutoArchive();
        co_await archiving;
        if (!store)
            break;
        auto reclaiming = store->sweepArchivedWorktrees();
        co_await reclaiming;
        if (!store)
            break;
        // Counted from the end of the sweeps, so passes never overlap.
        co_await QCoro::sleepFor(AppStore::kAutoArchiveSweepInterval);
    }
}

// Finished, or left waiting after a turn that completed its work; never one that asked the
// user something or has no disposition yet.
bool archivable(const SessionSummary &chat)
{
    if (chat.status == SessionStatus::finished)
        return true;
    return chat.status == SessionStatus::awaitingInput && chat.disposition == TurnDisposition::completed;
}

} // namespace

void AppStore::startAutoArchivePolling()
{
    if (m_autoArchivePolling)
        return;
    m_autoArchivePolling = true;
    auto loop = housekeepingLoop(QPointer<AppStore>(this));
    Q_UNUSED(loop);
}

QCoro::Task<void> AppStore::sweepAutoArchive()
{
    if (!m_autoArchiveIdleInterval)
        co_return;
    const Timestamp cutoff = now().addingSeconds(-*m_autoArchiveIdleInterval);
    QList<SessionID> candidates;
    for (const SessionSummary &chat : summaries()) {
        if (!archivable(chat) || chat.archived || chat.favorite || chat.id() == m_openSessionID
            || chat.updatedAt > cutoff || projectMoving(chat.projectID()))
            continue;
        candidates << chat.id();
    }
    // The list is fixed here: each is archived in turn without being looked at again.
    QPointer<AppStore> self(this);
    for (const SessionID &id : std::as_const(candidates)) {
        auto archiving = setSessionArchived(id, true);
        co_await archiving;
        if (!self)
            co_return;
    }
}

QCoro::Task<void> AppStore::sweepArchivedWorktrees()
{
    if (!m_archivedWorktreeCleanupInterval || !m_services.worktrees)
        co_return;
    const Timestamp cutoff = now().addingSeconds(-*m_archivedWorktreeCleanupInterval);
    QPointer<AppStore> self(this);
    const std::shared_ptr<WorktreeManaging> worktrees = m_services.worktrees;
    const QList<std::shared_ptr<SessionController>> controllers = m_controllers.values();
    for (const std::shared_ptr<SessionController> &controller : controllers) {
        const Session session = controller->snapshot().session;
        if (!session.archived || !session.archivedAt || *session.archivedAt > cutoff)
            continue;
        if (!session.worktreePath || !session.branch || !session.baseSHA)
            continue;
        const QFileInfo place(*session.worktreePath);
        // Gone already (reclaimed before, or deleted by hand): nothing to do.
        if (!place.exists() && !place.isSymLink())
            continue;
        const std::optional<Project> owner = project(session.projectID());
        if (!owner)
            continue;
        const SessionID id = session.id();
        const Worktree worktree{id, *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt()};
        // The commit holds no ignored file (an .env, a nested clone): those go into an archive
        // that the unarchive unpacks, or, when they are too large, the worktree stays.
        QFuture<IgnoredFilesArchive::Kept> keeping =
            QtConcurrent::run(blockingPool(), [path = worktree.path, root = owner->rootPath,
                                               archive = IgnoredFilesArchive::pathFor(session.transcriptPath)] {
                // Git's folders from the project's side: the worktree's own .git file is the agent's.
                const std::optional<GitLocation> main = GitLocation::ofMainCheckout(root);
                const std::optional<GitLocation> at = main ? GitLocation::findLinkedWorktree(main->commonDir, path) : std::nullopt;
                if (!at)
                    return IgnoredFilesArchive::Kept{false, 0, QStringLiteral("no worktree of the project is at ") + path};
                return IgnoredFilesArchive::keep(*at, archive);
            });
        const IgnoredFilesArchive::Kept kept = co_await keeping;
        if (!self)
            co_return;
        if (!kept.ok) {
            qCInfo(lcKelvane).noquote() << "Kept the archived worktree" << worktree.path << "of chat" << id.rawValue()
                                        << "—" << kept.reason;
            continue;
        }
        const auto stillArchived = [&] {
            const std::shared_ptr<SessionController> current = m_controllers.value(id);
            return current == controller && current->snapshot().session.archived;
        };
        if (!stillArchived())
            continue;
        // The reclaim refuses a folder that is not this chat's checkout, so nothing of the
        // user's is ever committed into the chat's branch; a failure is tried again next pass.
        try {
            auto reclaiming = worktrees->reclaim(worktree, *owner);
            co_await reclaiming;
        } catch (const std::exception &) {
        }
        if (!self)
            co_return;
        // Unarchived while it was reclaimed: its worktree comes back at once.
        if (!stillArchived()) {
            auto restoring = restoreReclaimedWorktree(id);
            co_await restoring;
            if (!self)
                co_return;
        }
    }
}

} // namespace kelvane
