// The store's file locks: lending the lock side the chats and projects at launch.

#include "AppStore/AppStore.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Base/KelvaneLog.h"
#include "Git/GitRunner.h"
#include "Projects/ProjectCloner.h"

#include <stdexcept>

namespace kelvane {

namespace {

// With -z git ends each path with a NUL and leaves it unquoted, which the split in
// rootUncommittedFiles relies on. --untracked-files=all names the files inside an untracked folder
// instead of only the folder.
QStringList statusArguments()
{
    return {QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("-z"),
            QStringLiteral("--untracked-files=all")};
}

std::runtime_error statusFailed(const QString &stderrText)
{
    return std::runtime_error(QStringLiteral("git status failed: %1").arg(stderrText.trimmed()).toStdString());
}

// The uncommitted files of a worktree-less chat's root, as "git status" names them.
QCoro::Task<QStringList> rootUncommittedFiles(QString root)
{
    const GitRunner git(QStringLiteral("git"));
    // A root below its checkout's top is found by git as before.
    const std::optional<GitLocation> checkout = GitLocation::ofMainCheckout(root);
    GitCommandResult status;
    if (checkout)
        status = co_await git.run(statusArguments(), *checkout);
    else
        status = co_await git.run(statusArguments(), root);
    // A failed run throws rather than returning an empty list, which would read as a root without
    // uncommitted files.
    if (!status.ok())
        throw statusFailed(status.stderrText);
    QStringList files;
    const QStringList entries = status.stdoutText.split(QChar(0), Qt::SkipEmptyParts);
    // Indexed because a rename takes two entries: "R  new.txt" is followed by a bare "old.txt".
    // Only new.txt is listed; without the extra step old.txt would be cut to ".txt" and added.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QString &entry = entries.at(i);
        // An entry is two status letters, a space and the path, so " M a.cpp" yields "a.cpp".
        // Anything under four characters has no path.
        if (entry.size() < 4)
            continue;
        files.append(entry.mid(3));
        // A rename or copy names its source next.
        if (entry.at(0) == u'R' || entry.at(0) == u'C')
            ++i;
    }
    co_return files;
}

} // namespace

// Null when the lock service is some other LockCoordination; callers then return an empty result
// or go through the plain interface.
std::shared_ptr<StoreLocks> AppStore::storeLocks() const
{
    return std::dynamic_pointer_cast<StoreLocks>(m_services.locks);
}

// Activates the trunk side first, even when there is no StoreLocks to set up. The host's callbacks
// hold the store through a QPointer, so a call after the store is gone gets a null, an empty value
// or no action.
void AppStore::activateConflictArbitration()
{
    activateTrunk();
    const std::shared_ptr<StoreLocks> locks = storeLocks();
    if (!locks)
        return;
    QPointer<AppStore> self(this);
    StoreLocks::Host host;
    host.controller = [self](const SessionID &id) -> std::shared_ptr<SessionController> {
        return self ? self->controller(id) : nullptr;
    };
    host.projects = [self] { return self ? self->projectsByID() : QHash<ProjectID, Project>{}; };
    host.isControlled = [](const QString &root) { return ProjectCloner::isControlled(root); };
    host.regroundOnGrant = [trunk = m_services.trunk](QString trunkPath, SessionID id, QStringList files) {
        return trunk->regroundOnGrant(std::move(trunkPath), std::move(id), std::move(files));
    };
    host.uncommittedFiles = &rootUncommittedFiles;
    host.conflicts = m_pendingConflict;
    // The captured self belongs to the lambda, not to the coroutine's frame, so it is read only
    // before the wait.
    host.deferTask = [self](ProjectID project, QString task) -> QCoro::Task<void> {
        if (!self)
            co_return;
        auto adding = self->addTodo(std::move(task), std::move(project));
        (void)co_await adding;
    };
    host.clearShipped = [self](const SessionID &id) {
        if (const std::shared_ptr<StoreTrunk> trunk = self ? self->storeTrunk() : nullptr)
            trunk->clearShipped(id);
    };
    // Clock and interval are in place before attach hands over the host.
    locks->setClock(m_services.now);
    locks->setReconcileInterval(m_lockReconcileInterval);
    locks->attach(std::move(host));
    // Unique connections keep a repeated activation from relaying each signal twice.
    connect(locks.get(), &StoreLocks::sessionsWaitingForAccessChanged, this, &AppStore::sessionsWaitingForAccessChanged,
            Qt::UniqueConnection);
    connect(locks.get(), &StoreLocks::deadlockedSessionsChanged, this, &AppStore::deadlockedSessionsChanged,
            Qt::UniqueConnection);
    // Comes last, so the coordinator gets an arbiter that already has its host.
    if (m_services.conflictCoordinator)
        m_services.conflictCoordinator->setArbiter(locks);
}

QSet<SessionID> AppStore::sessionsWaitingForAccess() const
{
    const std::shared_ptr<StoreLocks> locks = storeLocks();
    return locks ? locks->sessionsWaitingForAccess() : QSet<SessionID>{};
}

QSet<SessionID> AppStore::deadlockedSessions() const
{
    const std::shared_ptr<StoreLocks> locks = storeLocks();
    return locks ? locks->deadlockedSessions() : QSet<SessionID>{};
}

QCoro::Task<void> AppStore::forceReleaseLocks(SessionID id)
{
    // The user lets go of the chat's edits that did not land as well.
    if (const std::shared_ptr<StoreTrunk> trunk = storeTrunk())
        trunk->forgetUnlanded(id);
    // StoreLocks has its own forced release; any other lock service gets the plain releaseAll
    // below. The id is moved in just one of the two branches.
    if (const std::shared_ptr<StoreLocks> locks = storeLocks()) {
        co_await locks->forceRelease(std::move(id));
        co_return;
    }
    const std::shared_ptr<LockCoordination> locks = m_services.locks;
    co_await locks->releaseAll(std::move(id));
}

QCoro::Task<void> AppStore::withdrawLockWaits(SessionID id)
{
    // The local shared_ptr holds the lock service through the wait, whatever becomes of the store.
    const std::shared_ptr<LockCoordination> locks = m_services.locks;
    co_await locks->withdrawWaits(std::move(id));
}

QCoro::Task<bool> AppStore::resolveConflict(QString promptID, ConflictChoice choice)
{
    // Passes on false when the prompt is no longer the one shown, so a late press changes nothing.
    const QPointer<PendingConflict> pending = m_pendingConflict;
    co_return co_await pending->resolveConflict(std::move(promptID), choice);
}

} // namespace kelvane
