// Per-chat settings and status: every change the user makes to one chat without messaging it,
// through the chat's controller, then the refresh of the chat's row and open record.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "Async/BlockingPool.h"
#include "Worktrees/IgnoredFilesArchive.h"

#include <QtCore/QFileInfo>

namespace kelvane {

// The common path of the setters below: run the change on the chat's controller, wait for it, then
// show the controller's record. The change is a parameter by value, so it and its captures live
// until the wait is over.
QCoro::Task<void> AppStore::mutateSession(SessionID id, SessionChange change)
{
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    QPointer<AppStore> self(this);
    // Covers both the call, which may throw before there is a task, and the wait for it.
    try {
        auto changing = change(*controller);
        co_await changing;
    } catch (...) {
        // The controller keeps what it could apply; the views show exactly that below.
    }
    if (!self)
        co_return;
    // Also after a refusal: the row then shows the record as the controller holds it.
    const SessionController::Snapshot snapshot = controller->snapshot();
    // Compared after the wait, since the user may have opened another chat, whose record must not
    // be replaced by this one.
    if (m_openSessionID == id)
        m_openChat->setSession(snapshot.session);
    m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
}

QCoro::Task<void> AppStore::mutateOpenSession(SessionChange change)
{
    // The chat open now is the one changed, even when another is opened meanwhile.
    if (!m_openSessionID)
        co_return;
    const SessionID id = *m_openSessionID;
    auto mutating = mutateSession(id, std::move(change));
    co_await mutating;
}

QCoro::Task<void> AppStore::renameOpenSession(QString title)
{
    // The title is captured by value, so the change owns it. The lambda only starts the
    // controller's task and returns it; mutateSession() does the waiting.
    SessionChange change = [title](SessionController &c) { return c.rename(title); };
    auto mutating = mutateOpenSession(std::move(change));
    co_await mutating;
}

QCoro::Task<void> AppStore::setOpenSessionModel(std::optional<QString> model)
{
    // An empty optional is handed on as it is; no default is filled in here. The effort and the
    // ship branch are treated the same way.
    SessionChange change = [model](SessionController &c) { return c.setModel(model); };
    auto mutating = mutateOpenSession(std::move(change));
    co_await mutating;
}

QCoro::Task<void> AppStore::setOpenSessionEffort(std::optional<QString> effort)
{
    SessionChange change = [effort](SessionController &c) { return c.setEffort(effort); };
    auto mutating = mutateOpenSession(std::move(change));
    co_await mutating;
}

QCoro::Task<void> AppStore::setOpenSessionAuto(bool on)
{
    SessionChange change = [on](SessionController &c) { return c.setAuto(on); };
    auto mutating = mutateOpenSession(std::move(change));
    co_await mutating;
}

QCoro::Task<void> AppStore::setOpenSessionAutoShip(bool on)
{
    SessionChange change = [on](SessionController &c) { return c.setAutoShip(on); };
    auto mutating = mutateOpenSession(std::move(change));
    co_await mutating;
}

QCoro::Task<void> AppStore::setOpenSessionShipBranch(std::optional<QString> branch)
{
    SessionChange change = [branch](SessionController &c) { return c.setShipBranch(branch); };
    auto mutating = mutateOpenSession(std::move(change));
    co_await mutating;
}

// Takes the chat's id, so it also works from a list on a chat that is not open. The refreshed row
// moves the chat in its project's list, where favourites come first.
QCoro::Task<void> AppStore::setSessionFavorite(SessionID id, bool favorite)
{
    SessionChange change = [favorite](SessionController &c) { return c.setFavorite(favorite); };
    auto mutating = mutateSession(std::move(id), std::move(change));
    co_await mutating;
}

// Sets only the disposition and leaves the status alone. A chat awaiting input then counts as done
// in ChatCues::state(), even with 2 approvals pending, while a chat with another unfinished status
// is not made done by it.
QCoro::Task<void> AppStore::markSessionDone(SessionID id)
{
    SessionChange change = [](SessionController &c) { return c.setDisposition(TurnDisposition::completed); };
    auto mutating = mutateSession(std::move(id), std::move(change));
    co_await mutating;
}

// Archiving runs in a fixed order: change the record, close the chat if it is open, tear down its
// container, then look at the shared one. Unarchiving changes the record and brings the worktree
// back.
QCoro::Task<void> AppStore::setSessionArchived(SessionID id, bool archived)
{
    // The refusal is looked up through the row's project, before the record is touched. A chat
    // without a row has no project to ask about and goes on.
    if (const std::optional<SessionSummary> row = summary(id)) {
        if (const std::optional<QString> refusal = moveRefusal(row->projectID())) {
            setLastError(*refusal);
            co_return;
        }
    }
    QPointer<AppStore> self(this);
    SessionChange change = [archived](SessionController &c) { return c.setArchived(archived); };
    // The id is copied here, not moved, because the steps after the wait still need it.
    auto mutating = mutateSession(id, std::move(change));
    co_await mutating;
    if (!self)
        co_return;
    if (!archived) {
        auto restoring = restoreReclaimedWorktree(id);
        co_await restoring;
        co_return;
    }
    // Closed before its container goes, so the view never shows a chat without its sandbox.
    if (m_openSessionID == id)
        setOpenSessionID(std::nullopt);
    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    auto tearing = containers->teardown(id, false);
    const std::optional<QString> failed = co_await tearing;
    if (!self)
        co_return;
    // A failed cleanup is only reported. The chat stays archived, and the shared container is
    // still looked at below.
    if (failed)
        reportSandboxCleanupFailures({*failed});
    auto reaping = reapSharedControlContainerIfUnused();
    co_await reaping;
}

// Needs the path, branch and base commit in the record, a known project and the worktree service.
// If one is missing it returns quietly, as there is nothing to rebuild from.
QCoro::Task<void> AppStore::restoreReclaimedWorktree(SessionID id)
{
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    const Session session = controller->snapshot().session;
    if (!session.worktreePath || !session.branch || !session.baseSHA)
        co_return;
    const std::optional<Project> owner = project(session.projectID());
    if (!owner || !m_services.worktrees)
        co_return;
    const QFileInfo existing(*session.worktreePath);
    // exists() follows links and is false for a link whose target is gone. The second test keeps
    // such a link from being taken for a free path.
    if (existing.exists() || existing.isSymLink())
        co_return;

    // Back on its own branch at the same path, so the record's paths stay valid.
    const std::shared_ptr<WorktreeManaging> worktrees = m_services.worktrees;
    Worktree worktree{id, *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt()};
    // Copied before the worktree is moved into restore(), because the unpacking below still needs
    // the path.
    const QString path = worktree.path;
    auto restoring = worktrees->restore(std::move(worktree), *owner);
    QPointer<AppStore> self(this);
    auto reporting =
        bannerOnFailure(self, QStringLiteral("Couldn't re-create the worktree for this chat"), std::move(restoring));
    const bool restored = co_await reporting;
    // Without a restored worktree there is no folder to unpack into, so the archive is left alone.
    if (!self || !restored)
        co_return;
    // The ignored files the reclaim kept aside.
    QFuture<std::optional<QString>> unpacking =
        QtConcurrent::run(blockingPool(), [archive = IgnoredFilesArchive::pathFor(session.transcriptPath), path] {
            // Runs on a pool thread, so it works on its own copies of both paths and touches
            // nothing of the store.
            return IgnoredFilesArchive::unpack(archive, path);
        });
    const std::optional<QString> failed = co_await unpacking;
    // The worktree stays even when the unpacking fails; the user is only told that the ignored
    // files are not back.
    if (self && failed)
        setLastError(QStringLiteral("Couldn't bring back the chat's ignored files: ") + *failed);
}

QCoro::Task<void> AppStore::refreshOpenStatus()
{
    if (!m_openSessionID)
        co_return;
    const SessionID id = *m_openSessionID;
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    QPointer<AppStore> self(this);
    auto refreshing = refreshDiffStat(id, controller);
    co_await refreshing;
    // Asked again after the wait: upsert() appends a row it does not find, so a chat removed
    // meanwhile would come back into the lists.
    if (!self || !stillHolds(id, controller))
        co_return;
    const SessionController::Snapshot snapshot = controller->snapshot();
    m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
}

QCoro::Task<void> AppStore::interruptOpenSession()
{
    if (!m_openSessionID)
        co_return;
    const SessionID id = *m_openSessionID;
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    // Lock waits are withdrawn before the interrupt, and outside the try: a failure here reaches
    // the caller, while one of the interrupt does not. After this wait only the controller is
    // used, which the local pointer keeps alive.
    auto withdrawing = withdrawLockWaits(id);
    co_await withdrawing;
    try {
        auto interrupting = controller->interrupt();
        co_await interrupting;
    } catch (...) {
        // A backend that cannot interrupt has nothing running to stop.
    }
}

} // namespace kelvane
