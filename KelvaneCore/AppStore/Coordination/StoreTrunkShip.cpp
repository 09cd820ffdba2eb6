// The store's side of the merge queue: the integrator, the observer of its updates with their
// notes and banners, and the chats whose agent merged its own branch.

#include "AppStore/Coordination/StoreTrunk.h"
#include "Base/Error.h"
#include "Base/KelvaneLog.h"
#include "Worktrees/IntegrationError.h"

namespace kelvane {

namespace {

// Leads the chat notes about a ship. The notes built from it add text that starts with a space, so
// nothing here should end in one.
QString prefix()
{
    return NoteEvent::kAutoshipPrefix.toString();
}

} // namespace

// Wires the queue to this store through callbacks that hold it weakly, so a queue that outlives
// the store doesn't keep it alive. It may run again with another host: the host and both callbacks
// are replaced and the controlled roots cleared, while the observer is started once.
void StoreTrunk::attach(Host host)
{
    m_host = std::move(host);
    m_controlledRoots.clear();
    const std::weak_ptr<StoreTrunk> weak = weak_from_this();
    m_queue->setIntegrator([weak](ShipRequest request) -> QCoro::Task<ShipStatus> {
        const std::shared_ptr<StoreTrunk> self = weak.lock();
        // With the store gone the request still needs an outcome, so it gets a failed status
        // instead of being left unanswered.
        if (!self)
            co_return ShipStatus::failed(QStringLiteral("app store gone"));
        co_return co_await self->performShip(std::move(request));
    });
    m_queue->setRetarget([weak](const ShipRequest &request) -> std::optional<GitRef> {
        const std::shared_ptr<StoreTrunk> self = weak.lock();
        return self ? self->currentShipTarget(request) : std::nullopt;
    });
    // A second loop over the updates would handle ships twice or split them between the two, so a
    // later attach keeps the first loop. That loop reads m_host afresh on each update and so picks
    // up the new host.
    if (m_observing)
        return;
    m_observing = true;
    observeQueue(weak, m_queue->updates());
}

// Runs until the channel closes or the store is gone. It takes a weak pointer and locks it only
// once an update has arrived, so waiting for the next one doesn't keep the store alive. Each
// update is awaited to its end before the next is read, which keeps a chat's notes in the order of
// its statuses.
QCoro::Task<void> StoreTrunk::observeQueue(std::weak_ptr<StoreTrunk> weak, AsyncChannel<ShipUpdate>::Receiver updates)
{
    for (;;) {
        std::optional<ShipUpdate> update = co_await updates.next();
        if (!update)
            co_return;
        const std::shared_ptr<StoreTrunk> self = weak.lock();
        if (!self)
            co_return;
        co_await self->handleShipUpdate(std::move(*update));
    }
}

// Works the destination out from the chat's present record and project, not from the target stored
// in the request. Gives nullopt when the host has no lookup, the chat has no controller or its
// project is unknown.
std::optional<GitRef> StoreTrunk::currentShipTarget(const ShipRequest &request) const
{
    const std::shared_ptr<SessionController> controller =
        m_host.controller ? m_host.controller(request.sessionID) : nullptr;
    if (!controller)
        return std::nullopt;
    const Session record = controller->snapshot().session;
    const std::optional<Project> project = projectOf(record.projectID());
    if (!project)
        return std::nullopt;
    return record.shipDestination(*project);
}

void StoreTrunk::forgetShipState(const SessionID &sessionID)
{
    // Both removals run before the test: folded into one || expression, the second would be
    // skipped whenever the first succeeded, and a shipping time would stay behind.
    const bool statuses = m_shipStatuses.remove(sessionID) > 0;
    const bool times = m_shippedAt.remove(sessionID) > 0;
    if (statuses || times)
        emit shipStatusesChanged();
    if (m_agentMergeShipped.remove(sessionID))
        emit agentMergeShippedSessionsChanged();
    // Edits that did not land stay locked to the chat past its stop: only landing them, the
    // user's release of its locks or its deletion lets them go.
    m_turnLanded.remove(sessionID);
}

// Keeps the status and the shipping time in step. Only merged and skipped stamp a time; any other
// status, or nullopt, removes it, so a chat queued again after a merge loses its earlier time
// until the next outcome. Change statuses through here so the two maps don't drift apart.
void StoreTrunk::setShipStatus(const SessionID &session, const std::optional<ShipStatus> &status)
{
    if (status)
        m_shipStatuses.insert(session, *status);
    else
        m_shipStatuses.remove(session);
    if (status && (status->kind() == ShipStatus::Kind::merged || status->kind() == ShipStatus::Kind::skipped))
        m_shippedAt.insert(session, m_now());
    else
        m_shippedAt.remove(session);
    emit shipStatusesChanged();
}

// Drops the finished marks of a chat. A merged or skipped status goes, with its time, while
// queued, merging, waiting, conflicted and failed ones stay, since those still tell the user
// something.
void StoreTrunk::clearShipped(const SessionID &session)
{
    if (m_agentMergeShipped.remove(session))
        emit agentMergeShippedSessionsChanged();
    const auto found = m_shipStatuses.constFind(session);
    if (found != m_shipStatuses.cend()
        && (found->kind() == ShipStatus::Kind::merged || found->kind() == ShipStatus::Kind::skipped))
        setShipStatus(session, std::nullopt);
}

QString StoreTrunk::shipPathList(const QStringList &paths)
{
    // At most three paths are named: a, b, c, d gives "a, b, c…", exactly three give no ellipsis,
    // and an empty list gives an empty string.
    QString text = paths.mid(0, 3).join(QStringLiteral(", "));
    if (paths.size() > 3)
        text += QStringLiteral("…");
    return text;
}

// Reads the destination as it is now, which can differ from the one a running ship was queued for;
// notes about a queued ship go through queuedTargetLabel. A missing controller or project gives
// general wording, so the text still reads as a sentence.
QCoro::Task<QString> StoreTrunk::shipTargetLabel(SessionID session)
{
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(session) : nullptr;
    if (!controller)
        co_return QStringLiteral("the default branch");
    const Session record = controller->snapshot().session;
    const std::optional<Project> project = projectOf(record.projectID());
    if (!project)
        co_return QStringLiteral("the default branch");
    co_return record.shipDestination(*project).value();
}

// The target the request was queued for and merges into: a ship branch changed meanwhile is the
// next ship's.
QCoro::Task<QString> StoreTrunk::queuedTargetLabel(ShipUpdate update)
{
    if (update.target)
        co_return update.target->value();
    co_return co_await shipTargetLabel(update.sessionID);
}

// Names the chat for banners and notes, such as “Fix login” on branch fix-login, or just the
// quoted title while it has no branch.
QCoro::Task<QString> StoreTrunk::shipErrorLabel(SessionID session)
{
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(session) : nullptr;
    if (!controller)
        co_return QStringLiteral("this chat");
    const Session record = controller->snapshot().session;
    QString label = QStringLiteral("“") + record.title + QStringLiteral("”");
    if (record.branch)
        label += QStringLiteral(" on branch ") + *record.branch;
    co_return label;
}

QCoro::Task<QString> StoreTrunk::titleLabel(SessionID session)
{
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(session) : nullptr;
    if (!controller)
        co_return QStringLiteral("this chat");
    co_return QStringLiteral("“") + controller->snapshot().session.title + QStringLiteral("”");
}

// Asks the controller for the files that could ship. If that throws, the diff figures in the
// record passed in decide instead; they are as old as the caller's snapshot, and a record without
// them counts as having no work.
QCoro::Task<bool> StoreTrunk::hasShippableWork(std::shared_ptr<SessionController> controller, Session record)
{
    try {
        const QStringList files = co_await controller->shippableFiles();
        co_return !files.isEmpty();
    } catch (...) {
        co_return record.diffStat && record.diffStat->filesChanged > 0;
    }
}

// The queue's integrator: checks the chat again, merges it and turns the outcome into a status. It
// writes no status itself; handleShipUpdate does that from the queue's updates. Exceptions from
// the merge become statuses as well.
QCoro::Task<ShipStatus> StoreTrunk::performShip(ShipRequest request)
{
    // The coroutine suspends several times, and this reference keeps the store alive until it
    // ends.
    const auto keep = shared_from_this();
    const SessionID id = request.sessionID;
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
    if (!controller)
        co_return ShipStatus::skipped(QStringLiteral("session no longer exists"));
    const Session record = controller->snapshot().session;
    // The chat may have changed since it was queued: disarmed, archived, or started on another
    // turn. It must be armed and idle after a completed turn. The outcome is skipped and not
    // failed, because a failed update marks the chat's autoship as failed.
    if (!record.autoShip || record.archived || record.status != SessionStatus::awaitingInput
        || record.lastTurnDisposition != TurnDisposition::completed)
        co_return ShipStatus::skipped(QStringLiteral("session no longer eligible to ship"));
    const std::optional<Project> project = projectOf(record.projectID());
    // A host without an isControlled callback counts as not controlled, so nothing is merged then.
    if (!project || !(m_host.isControlled && m_host.isControlled(project->rootPath)))
        co_return ShipStatus::skipped(QStringLiteral("autoship requires Kelvane Control"));
    if (!co_await hasShippableWork(controller, record))
        co_return ShipStatus::skipped(QStringLiteral("nothing to ship"));
    // The target it was queued for, which it merges into.
    const QString target = request.target.value();

    // The callbacks passed to the merge hold the controller weakly. A note that arrives after the
    // controller is gone is dropped.
    const std::weak_ptr<SessionController> weak = controller;
    auto noteVia = [weak](QString text, QString icon) -> QCoro::Task<void> {
        if (const std::shared_ptr<SessionController> alive = weak.lock())
            co_await alive->note(std::move(text), std::move(icon), false, false, std::nullopt);
    };
    WorktreeCallback onCommit = [noteVia]() -> QCoro::Task<void> {
        co_await noteVia(prefix() + QStringLiteral(" committed changes"), QStringLiteral("checkmark.circle"));
    };
    WorktreeCallback onStash = [noteVia, target]() -> QCoro::Task<void> {
        co_await noteVia(prefix() + QStringLiteral(" set aside local changes in ") + target
                             + QStringLiteral(" before merging"),
                         QStringLiteral("archivebox"));
    };
    WorktreeCallback onSync = [noteVia, target]() -> QCoro::Task<void> {
        co_await noteVia(prefix() + QStringLiteral(" synced this chat's branch from ") + target,
                         QStringLiteral("arrow.triangle.2.circlepath"));
    };
    SignedCommitCallback onSigned = [noteVia](QString commit) -> QCoro::Task<void> {
        co_await noteVia(prefix() + QStringLiteral(" signed commit ") + commit.left(7), QStringLiteral("signature"));
    };
    // After the try block exactly one of these is set: a result when the merge ran to its end,
    // with or without conflicts, or a status when it threw.
    std::optional<IntegrationResult> result;
    std::optional<ShipStatus> status;
    try {
        // Into the target it was queued for: a ship branch changed since applies to the next ship.
        result = co_await controller->integrate(request.strategy, std::nullopt, onCommit, onStash, onSync, onSigned,
                                                request.target);
    } catch (const IntegrationError &error) {
        // A blocked merge becomes waiting, which leaves autoship armed. Other integration errors
        // become failed, which handleShipUpdate answers by marking the autoship as failed.
        status = error.kind() == IntegrationError::Kind::blocked ? ShipStatus::waiting(error.description())
                                                                 : ShipStatus::failed(error.description());
    } catch (...) {
        status = ShipStatus::failed(describe(std::current_exception()));
    }
    if (status)
        co_return *status;
    // Comes before the check for conflicts, so the user learns where their changes are kept
    // whether or not the merge was clean.
    if (const std::optional<QString> &kept = result->keptStash()) {
        const QString text = QStringLiteral(" your changes in ") + request.target.value()
                             + QStringLiteral(" could not all be put back: your version of each file is in place, and "
                                              "all of them are kept in ")
                             + *kept;
        co_await noteVia(prefix() + text, QStringLiteral("exclamationmark.triangle"));
        const QString label = co_await shipErrorLabel(id);
        setBanner(QStringLiteral("Autoship for ") + label + QStringLiteral(":") + text + QStringLiteral("."), id);
    }
    // Conflicts arrive as a normal result and not as an exception; their paths travel in the
    // status to the note and the banner.
    if (result->isClean())
        co_return ShipStatus::merged(result->commit());
    QStringList paths;
    for (const ConflictedPath &path : result->conflicts())
        paths.append(path.path);
    co_return ShipStatus::conflicted(std::move(paths));
}

// Records the status first, before anything is awaited, so listeners see it even while the notes
// are still being written. Then each kind gets its follow-up: changes to the chat's autoship
// state, notes, and a banner where the user has to act.
QCoro::Task<void> StoreTrunk::handleShipUpdate(ShipUpdate update)
{
    const auto keep = shared_from_this();
    const SessionID id = update.sessionID;
    const ShipStatus status = update.status;
    setShipStatus(id, status);
    qCInfo(lcLocks).noquote()
        << QStringLiteral("LOCKTRACE ship session=%1 status=%2").arg(id.rawValue(), status.textForm());
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
    // Queued and skipped change the recorded status only and leave no trace in the chat.
    switch (status.kind()) {
    case ShipStatus::Kind::queued:
    case ShipStatus::Kind::skipped:
        co_return;
    case ShipStatus::Kind::merging: {
        const QString target = co_await queuedTargetLabel(update);
        co_await note(controller, prefix() + QStringLiteral(" merging into ") + target + QStringLiteral("…"),
                      QStringLiteral("arrow.triangle.merge"));
        co_return;
    }
    case ShipStatus::Kind::merged: {
        const QString target = co_await queuedTargetLabel(update);
        co_await note(controller,
                      prefix() + QStringLiteral(" merged into ") + target + QStringLiteral(" · ") + status.commit().left(7),
                      QStringLiteral("checkmark.seal"), true);
        // Also without a controller: the chat's locks must not outlive its merge.
        if (m_host.releaseAll)
            co_await m_host.releaseAll(id);
        // Marks the chat as shipped, so a later markShippedIfLanded doesn't credit the same merge
        // to the agent with a second note.
        if (!m_agentMergeShipped.contains(id)) {
            m_agentMergeShipped.insert(id);
            emit agentMergeShippedSessionsChanged();
        }
        if (m_host.mutateSession)
            co_await m_host.mutateSession(id, [](SessionController &c) { return c.clearAutoShipConflict(); });
        co_return;
    }
    case ShipStatus::Kind::conflicted: {
        // The conflict is stored on the session before the note and banner are awaited or shown. A
        // later merge clears it again, in the merged case above or in markShippedIfLanded.
        if (m_host.mutateSession)
            co_await m_host.mutateSession(id, [](SessionController &c) { return c.markAutoShipConflict(); });
        const QString label = co_await shipErrorLabel(id);
        const QString paths = shipPathList(status.paths());
        co_await note(controller,
                      prefix() + QStringLiteral(" merge conflict in ") + paths + QStringLiteral(" — branch left ")
                          + QStringLiteral("intact. Autoship stays armed; resolve the conflict and it ships on the ")
                          + QStringLiteral("next merge."),
                      QStringLiteral("exclamationmark.triangle"));
        setBanner(QStringLiteral("Autoship for ") + label + QStringLiteral(" hit a merge conflict (") + paths
                      + QStringLiteral("). Branch left ")
                      + QStringLiteral("intact; autoship is still armed and needs attention."),
                  id);
        co_return;
    }
    case ShipStatus::Kind::waiting: {
        const QString label = co_await titleLabel(id);
        co_await note(controller,
                      prefix() + QStringLiteral(" waits: ") + status.reason()
                          + QStringLiteral(". Nothing was merged; autoship stays armed."),
                      QStringLiteral("exclamationmark.triangle"));
        setBanner(QStringLiteral("Autoship for ") + label + QStringLiteral(" waits: ") + status.reason(), id);
        co_return;
    }
    case ShipStatus::Kind::failed: {
        // The session is marked before the note says autoship is off, so the text doesn't run
        // ahead of the state.
        if (m_host.mutateSession)
            co_await m_host.mutateSession(id, [](SessionController &c) { return c.markAutoShipFailed(); });
        const QString label = co_await shipErrorLabel(id);
        co_await note(controller, prefix() + QStringLiteral(" failed — ") + status.reason() + QStringLiteral(". Autoship turned off."),
                      QStringLiteral("exclamationmark.triangle"));
        setBanner(QStringLiteral("Autoship for ") + label + QStringLiteral(" failed: ") + status.reason()
                      + QStringLiteral(". Autoship turned off for this chat."),
                  id);
        if (m_host.clearAutoShipFailedSeen)
            co_await m_host.clearAutoShipFailedSeen(id);
        co_return;
    }
    }
}

// Detects a merge that didn't come through the queue: a chat with a worktree but no shippable work
// left is taken as landed. The chat's flags come from the snapshot made before that check is
// awaited.
QCoro::Task<void> StoreTrunk::markShippedIfLanded(SessionID id)
{
    const auto keep = shared_from_this();
    const std::shared_ptr<SessionController> controller = m_host.controller ? m_host.controller(id) : nullptr;
    if (!controller)
        co_return;
    const Session record = controller->snapshot().session;
    if (!controller->hasWorktree())
        co_return;
    if (co_await hasShippableWork(controller, record))
        co_return;
    const bool armed = record.autoShip;
    // A chat that is neither armed nor has a status gets none. An existing merged status stays,
    // since replacing it would lose its commit and move its shipping time; the one set here has an
    // empty commit because none is known.
    if (armed || m_shipStatuses.contains(id)) {
        const auto found = m_shipStatuses.constFind(id);
        if (found == m_shipStatuses.cend() || found->kind() != ShipStatus::Kind::merged)
            setShipStatus(id, ShipStatus::merged(QString()));
    }
    if (record.autoShipConflict && m_host.mutateSession)
        co_await m_host.mutateSession(id, [](SessionController &c) { return c.clearAutoShipConflict(); });
    // The note is for armed chats, and once per shipped mark: clearShipped or forgetShipState must
    // remove the mark before another can appear.
    if (!armed || m_agentMergeShipped.contains(id))
        co_return;
    // Inserted before the awaits below, so a second call that runs while this one is suspended
    // finds the mark and writes no duplicate note.
    m_agentMergeShipped.insert(id);
    emit agentMergeShippedSessionsChanged();
    const QString target = co_await shipTargetLabel(id);
    co_await note(controller, prefix() + QStringLiteral(" merged into ") + target + QStringLiteral(" by the agent"),
                  QStringLiteral("checkmark.seal"), true);
}

} // namespace kelvane
