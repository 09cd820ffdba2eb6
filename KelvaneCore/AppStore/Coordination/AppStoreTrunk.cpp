// The store's trunk and autoship: lending the trunk side the chats, projects, banner and
// locks, and the operations the views call.

#include "AppStore/AppStore.h"

#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Projects/ProjectCloner.h"

namespace kelvane {

// Null when the trunk service is of another type. The queries below then answer with false, none
// or an empty set, and the promotions fail with a banner.
std::shared_ptr<StoreTrunk> AppStore::storeTrunk() const
{
    return std::dynamic_pointer_cast<StoreTrunk>(m_services.trunk);
}

void AppStore::setTovrixKeepWarmInterval(std::chrono::milliseconds interval)
{
    // Kept in the store as well, since activateTrunk hands it to the trunk again; a trunk that
    // already exists takes the new value at once.
    m_tovrixKeepWarmInterval = interval;
    if (const std::shared_ptr<StoreTrunk> trunk = storeTrunk())
        trunk->setKeepWarmInterval(interval);
}

void AppStore::setTovrixAutoIntegrateDelay(std::chrono::milliseconds delay)
{
    // Stored and passed on in the same way as the keep-warm interval.
    m_tovrixAutoIntegrateDelay = delay;
    if (const std::shared_ptr<StoreTrunk> trunk = storeTrunk())
        trunk->setAutoIntegrateDelay(delay);
}

// Lends the trunk its callbacks into the store and the lock side, then connects the signals. A
// trunk already observing its merge queue is left alone. That check matters because the
// summariesChanged connection below goes to a lambda and is not a unique connection, so a second
// pass would add another.
void AppStore::activateTrunk()
{
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    if (!trunk || trunk->isObservingMergeQueue())
        return;
    // The callbacks outlive this call and do not own the store; each one that uses self checks it
    // first and falls back to a neutral answer.
    QPointer<AppStore> self(this);
    StoreTrunk::Host host;
    host.controller = [self](const SessionID &id) -> std::shared_ptr<SessionController> {
        return self ? self->controller(id) : nullptr;
    };
    host.projects = [self] { return self ? self->projectsByID() : QHash<ProjectID, Project>{}; };
    host.summaries = [self] { return self ? self->summaries() : QList<SessionSummary>{}; };
    host.isMoving = [self](const ProjectID &id) { return self && self->moveProgress(id).has_value(); };
    host.isControlled = [](const QString &root) { return ProjectCloner::isControlled(root); };
    host.lastError = [self]() -> std::optional<QString> { return self ? self->lastError() : std::nullopt; };
    // The text is set even when it is none, which clears the banner. The session is set only when
    // given, so a call without one does not write the session id itself.
    host.setBanner = [self](std::optional<QString> text, std::optional<SessionID> session) {
        if (!self)
            return;
        self->setLastError(std::move(text));
        if (session)
            self->setLastErrorSessionID(std::move(session));
    };
    host.openSessionID = [self]() -> std::optional<SessionID> { return self ? self->openSessionID() : std::nullopt; };
    host.intelligence = [self]() -> std::shared_ptr<IntelligenceProviding> {
        return self ? self->intelligence() : nullptr;
    };
    host.mutateSession = [self](SessionID id, StoreTrunk::SessionChange change) -> QCoro::Task<void> {
        if (self)
            co_await self->mutateSession(std::move(id), std::move(change));
    };
    host.clearAutoShipFailedSeen = [self](SessionID id) -> QCoro::Task<void> {
        if (self)
            co_await self->clearAutoShipFailedSeen(std::move(id));
    };
    // Needs only the LockCoordination interface, so it captures the service directly and works
    // with any lock service. The four callbacks after it need StoreLocks itself.
    host.releaseAll = [locks = m_services.locks](SessionID id) -> QCoro::Task<void> {
        co_await locks->releaseAll(std::move(id));
    };
    const std::shared_ptr<StoreLocks> lockSide = storeLocks();
    // Empty when the lock service is not a StoreLocks. Then release and hold do nothing, heldPaths
    // gives an empty list and isInFlight gives false.
    const std::weak_ptr<StoreLocks> weakLocks = lockSide;
    host.release = [weakLocks](SessionID id, QStringList paths) -> QCoro::Task<void> {
        // The locked pointer stays in the coroutine's frame and so keeps the lock side alive until
        // the release is done.
        if (const std::shared_ptr<StoreLocks> locks = weakLocks.lock())
            co_await locks->manager()->release(std::move(id), std::move(paths));
    };
    host.heldPaths = [weakLocks](const SessionID &id) {
        const std::shared_ptr<StoreLocks> locks = weakLocks.lock();
        return locks ? locks->manager()->heldPaths(id) : QStringList{};
    };
    host.isInFlight = [weakLocks](const SessionID &id, const QString &path) {
        const std::shared_ptr<StoreLocks> locks = weakLocks.lock();
        return locks && locks->isInFlight(id, path);
    };
    host.hold = [weakLocks](const SessionID &id, const QStringList &paths) {
        if (const std::shared_ptr<StoreLocks> locks = weakLocks.lock())
            locks->holdAtLaunch(id, paths);
    };
    // Without credentials the callback stays unset. With them, each call asks for the current
    // configuration instead of using one read at activation.
    if (const std::shared_ptr<GitHubHostCredentials> credentials = m_services.gitHubCredentials) {
        host.commitSigning = [credentials]() -> QCoro::Task<GitHubCredentialProvisioner::CommitSigning> {
            const GitHubCredentialConfig config = co_await credentials->current();
            co_return GitHubCredentialProvisioner::commitSigning(config);
        };
    }
    // The clock and both stored delays go in before attach, so values set before activation are
    // already there when the trunk gets its host.
    trunk->setClock(m_services.now);
    trunk->setKeepWarmInterval(m_tovrixKeepWarmInterval);
    trunk->setAutoIntegrateDelay(m_tovrixAutoIntegrateDelay);
    trunk->attach(std::move(host));
    // Three kinds of trunk change are relayed as one signal, so a receiver has to read the state
    // again to learn what changed.
    for (auto signal : {&StoreTrunk::pendingChanged, &StoreTrunk::integrationFailuresChanged,
                        &StoreTrunk::shipStatusesChanged})
        connect(trunk.get(), signal, this, &AppStore::tovrixStateChanged, Qt::UniqueConnection);
    // A chat's status can settle after its last event (its run's stream ends later): the
    // integration is reconsidered whenever the chat rows change, not only after events.
    connect(
        this, &AppStore::summariesChanged, trunk.get(),
        [self, weakTrunk = std::weak_ptr<StoreTrunk>(trunk)] {
            // The connection holds the trunk weakly, so it does not keep it alive. All projects
            // are gone through, because nothing here tells whose rows changed.
            const std::shared_ptr<StoreTrunk> alive = weakTrunk.lock();
            if (!self || !alive)
                return;
            for (const Project &project : self->projects())
                alive->reconsiderAutoIntegration(project.id());
        });
    if (lockSide) {
        const std::weak_ptr<StoreTrunk> weakTrunk = trunk;
        // The way back from the lock side to the trunk, again held weakly: with the trunk gone the
        // check finishes without doing anything.
        lockSide->setShippedCheck([weakTrunk](SessionID id) -> QCoro::Task<void> {
            if (const std::shared_ptr<StoreTrunk> alive = weakTrunk.lock())
                co_await alive->markShippedIfLanded(std::move(id));
        });
    }
}

bool AppStore::tovrixHasPendingIntegration(const ProjectID &id) const
{
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    return trunk && trunk->hasPendingIntegration(id);
}

std::optional<QString> AppStore::tovrixIntegrationFailure(const ProjectID &id) const
{
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    return trunk ? trunk->integrationFailure(id) : std::nullopt;
}

QSet<ProjectID> AppStore::tovrixPendingProjects() const
{
    QSet<ProjectID> out;
    if (const std::shared_ptr<StoreTrunk> trunk = storeTrunk()) {
        // The map can hold projects whose value is false, and these are left out: A true and B
        // false give only A. Taking cbegin and cend from two calls relies on both returning the
        // same hash by reference.
        for (auto it = trunk->pendingByProject().cbegin(); it != trunk->pendingByProject().cend(); ++it) {
            if (it.value())
                out.insert(it.key());
        }
    }
    return out;
}

QHash<ProjectID, QString> AppStore::tovrixIntegrationFailures() const
{
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    return trunk ? trunk->integrationFailures() : QHash<ProjectID, QString>{};
}

QHash<SessionID, ShipStatus> AppStore::shipStatuses() const
{
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    return trunk ? trunk->shipStatuses() : QHash<SessionID, ShipStatus>{};
}

// Provisioning and waiting for approval count as running too. A project whose only chat awaits
// approval gives true; one whose chats are all archived gives false, whatever their status.
bool AppStore::isAnySessionRunning(const ProjectID &id) const
{
    const QList<SessionSummary> &rows = summaries();
    return std::any_of(rows.cbegin(), rows.cend(), [&](const SessionSummary &row) {
        return row.projectID() == id && !row.archived
               && (row.status == SessionStatus::provisioning || row.status == SessionStatus::running
                   || row.status == SessionStatus::awaitingApproval);
    });
}

QCoro::Task<bool> AppStore::promoteTovrixTrunk(ProjectID id)
{
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    // The failure is reported twice over: false for the caller and a banner text for the user.
    if (!trunk) {
        setLastError(QStringLiteral("tovrix is not active for this project."));
        co_return false;
    }
    co_return co_await trunk->promoteTrunk(std::move(id));
}

QCoro::Task<bool> AppStore::promoteTovrixSession(SessionID id)
{
    // The local pointer also holds the trunk until the promotion has finished.
    const std::shared_ptr<StoreTrunk> trunk = storeTrunk();
    if (!trunk) {
        setLastError(QStringLiteral("tovrix is not active for this chat."));
        co_return false;
    }
    co_return co_await trunk->promoteSession(std::move(id));
}

QCoro::Task<void> AppStore::noteToSession(SessionID id, QString text, std::optional<QString> icon)
{
    // A chat without an entry in m_controllers yields null, and its note is dropped rather than
    // kept for later.
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    co_await controller->note(std::move(text), std::move(icon));
}

} // namespace kelvane
