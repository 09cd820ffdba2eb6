// The open chat's messages, approval answers, queued messages and revert, and what the store
// tells paired phones about a chat.

#include "AppStore/AppStore.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "AppStore/Chats/StoreNaming.h"
#include "AppStore/BannerOnFailure.h"

namespace kelvane {

// Answers an approval of the chat that is open at the time of the call. With no open chat, or none
// with a controller, it returns without a banner.
QCoro::Task<void> AppStore::respondToOpenApproval(ApprovalID id, Decision decision)
{
    if (!m_openSessionID)
        co_return;
    // The shared pointer is held for the whole coroutine, so the controller outlives the wait even
    // if the store lets go of it meanwhile.
    const std::shared_ptr<SessionController> controller = m_controllers.value(*m_openSessionID);
    if (!controller)
        co_return;
    // Turns null when the store is destroyed during a wait. Every use of a member after a co_await
    // has to check it first.
    QPointer<AppStore> self(this);
    auto responding = controller->respondToApproval(std::move(id), std::move(decision));
    auto reporting = bannerOnFailure(self, QStringLiteral("Approval failed"), std::move(responding));
    co_await reporting;
}

// Returns true once the controller has taken the message, whichever chat is open by then. Each
// false before the send leaves the controller without the message.
QCoro::Task<bool> AppStore::sendToOpenSession(QString text, QList<PendingAttachment> attachments)
{
    if (!m_openSessionID)
        co_return false;
    // The chat is fixed now; the user may open another one while this waits.
    const SessionID id = *m_openSessionID;
    // A move has paused the chat; the sender keeps the message for after it.
    if (m_openChat->session() && m_openChat->session()->id() == id) {
        // Asked before the attachments are handled, so a refused message has changed nothing yet.
        if (const std::optional<QString> refusal = moveRefusal(m_openChat->session()->projectID())) {
            setLastError(*refusal);
            co_return false;
        }
    }
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return false;
    QPointer<AppStore> self(this);
    const std::optional<QString> workingDirectory = m_openChat->session() ? m_openChat->session()->worktreePath : std::nullopt;
    // A message without attachments passes even when the chat has no folder; only files need one.
    if (!attachments.isEmpty() && !workingDirectory) {
        // Sending the text alone would lose the files without a word.
        setLastError(QStringLiteral("Send failed: this chat has no folder to put its attachments in"));
        co_return false;
    }
    auto augmenting = augmentWithAttachments(text, std::move(attachments), workingDirectory);
    const Augmented augmented = co_await augmenting;
    // The store is checked first, then the result. Nothing is sent when the attachments failed.
    if (!self || augmented.failed)
        co_return false;
    // Two texts go out: the display entry keeps what the user typed, with the attachments beside
    // it, while the agent gets the augmented text.
    QueuedMessage display{QUuid::createUuid(), text, augmented.attachments};

    auto sending = controller->sendInput(AgentInput::fromText(augmented.text), display);
    auto reporting = bannerOnFailure(self, QStringLiteral("Send failed"), std::move(sending));
    const bool sent = co_await reporting;
    if (!self || !sent)
        co_return sent;
    // Comes before the check of the open chat, so a chat is offered for naming even if the user
    // has left it during the send.
    m_naming->maybeName(id, augmented.text);
    // The message is already sent, so leaving the chat is still a success; only the open record
    // below must not get another chat's session.
    if (m_openSessionID != id)
        co_return true;
    // Taken after the send, so that the view and the phones see the record as the send left it.
    const SessionController::Snapshot snapshot = controller->snapshot();
    m_openChat->setSession(snapshot.session);
    if (m_services.remote->isRunning())
        m_services.remote->sessionUpdated(wireSummary(snapshot.session, snapshot.pendingApprovals.size()));
    co_return true;
}

// Gives back the message the controller removed, or nothing when there was none to remove. The
// view and the phones are refreshed in both cases.
QCoro::Task<std::optional<QueuedMessage>> AppStore::cancelOpenQueuedMessage(QUuid id)
{
    if (!m_openSessionID)
        co_return std::nullopt;
    const SessionID chat = *m_openSessionID;
    const std::shared_ptr<SessionController> controller = m_controllers.value(chat);
    if (!controller)
        co_return std::nullopt;
    const std::optional<QueuedMessage> removed = controller->cancelQueuedMessage(id);
    const SessionController::Snapshot snapshot = controller->snapshot();
    if (m_openSessionID == chat)
        m_openChat->setSession(snapshot.session);
    if (m_services.remote->isRunning())
        m_services.remote->sessionUpdated(wireSummary(snapshot.session, snapshot.pendingApprovals.size()));
    co_return removed;
}

// An empty result means that there was no chat to revert or that the controller reverted nothing;
// rows, view and activity entry then stay as they were.
QCoro::Task<std::optional<QString>> AppStore::revertOpenSession(quint64 seq)
{
    if (!m_openSessionID)
        co_return std::nullopt;
    const SessionID id = *m_openSessionID;
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return std::nullopt;
    QPointer<AppStore> self(this);
    auto reverting = controller->revert(seq);
    const std::optional<QString> removed = co_await reverting;
    if (!self || !removed)
        co_return removed;
    const SessionController::Snapshot snapshot = controller->snapshot();
    // The row belongs to the chat and not to the view, so it is updated whichever chat is open
    // now.
    m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    // The shorter history replaces the shown one, but only in the chat it belongs to.
    if (m_openSessionID == id) {
        m_openChat->replaceTranscript(controller->transcriptSoFar());
        m_openChat->setSession(snapshot.session);
        m_openChat->setApprovals(snapshot.pendingApprovals);
    }
    // The activity entry counted the events the revert removed. Counted again now, so that a
    // chat that grows back to the entry's seq is not taken for unchanged at the next launch.
    const ActivityContribution counts = activityContribution(controller->transcriptSoFar(), QTimeZone::systemTimeZone());
    // With an entry made at seq 40, a revert to 25 and new events up to 40 would make the old
    // counts look current. The entry saved here carries 25, so the growth shows.
    ActivityCacheEntry activity{snapshot.session.lastSeq, counts.messages, counts.messagesByDay, counts.tokens,
                                counts.tokensByDay};
    // A copy of its own keeps the database alive while the save runs, even if the store goes.
    const std::shared_ptr<SessionMetadataStore> database = m_services.database;
    // The revert has already happened, so a failed save must not turn it into an error for the
    // caller.
    try {
        auto saving = database->saveActivityCache(id, std::move(activity));
        co_await saving;
    } catch (...) {
    }
    co_return removed;
}

// Builds what a phone is told about a chat. The approval count is passed in because the callers
// take it from the snapshot, beside the session.
RemoteChatSummary AppStore::wireSummary(const Session &session, qint64 pendingApprovals) const
{
    RemoteChatSummary summary;
    summary.sessionID = session.id();
    summary.projectID = session.projectID();
    const auto owner = m_projectsByID.constFind(session.projectID());
    // A project the store does not know gives an empty name, and the summary is still sent.
    summary.projectName = owner == m_projectsByID.cend() ? QString() : owner->name;
    summary.backend = session.backend();
    summary.status = session.status;
    summary.disposition = session.lastTurnDisposition;
    summary.title = session.title;
    summary.branch = session.branch.value_or(QString());
    summary.lastSeq = session.lastSeq;
    summary.diffStat = session.diffStat;
    summary.pendingApprovalCount = pendingApprovals;
    summary.favorite = session.favorite;
    summary.archived = session.archived;
    summary.queuedMessage = session.queuedMessage;
    summary.model = session.model;
    summary.effort = session.effort;
    summary.autoMode = session.autoMode;
    summary.autoShip = session.autoShip;
    summary.shipBranch = session.shipBranch;
    summary.updatedAt = session.updatedAt;
    return summary;
}

} // namespace kelvane
