/*
 * Backs the composer of the chat on screen: its draft, attachments, send state and queued
 * messages. Facts about the chat arrive through setFacts, read from the store by
 * refreshFromScreen; drafts live in m_drafts, keyed by chat, and announceDraft tells QML what
 * follows from both. send and attachContent fill two queues, each emptied by one coroutine at a
 * time, which writes its results back to the chat the work began in. These coroutines hold the
 * model through a QPointer and check it after each wait, because it can be destroyed meanwhile.
 */
#include "ComposerModel.h"

#include "AppStore/AppStore.h"
#include "Chat/ChatScreenModel.h"
#include "Composer/ComposerThumbnails.h"
#include "Composer/StoreComposerActions.h"
#include "Records/OrchestrationMode.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Base/TextRules.h"
#include "Theme/SingularityPreparation.h"

#include <QtCore/QDir>
#include <QtCore/QVariantMap>
#include <QtQml/QQmlEngine>

#include <stdexcept>

namespace kelvane {

namespace {

// runAction takes these as a plain int, since the type is visible only inside this unnamed
// namespace.
enum Action { interruptAction, unarchiveAction, autoOnAction };

// The drafts the chat screen keeps, one per chat.
class ScreenDrafts final : public ComposerDrafts
{
public:
    explicit ScreenDrafts(ChatScreenModel *screen) : m_screen(screen) {}

    [[nodiscard]] QString draft(const SessionID &chat) const override
    {
        return m_screen ? m_screen->draftOf(chat).text : QString();
    }
    void setDraft(const SessionID &chat, const QString &text) override
    {
        // The screen can be destroyed while this object is still held. From then on writes are
        // dropped and reads give empty drafts.
        if (!m_screen)
            return;
        // Text and attachments share one record, so it is read, changed in one field and written
        // back whole; storing a fresh ChatDraft would wipe the chat's attachments.
        ChatDraft draft = m_screen->draftOf(chat);
        draft.text = text;
        m_screen->setDraftOf(chat, std::move(draft));
    }
    [[nodiscard]] QList<ComposerAttachment> attachments(const SessionID &chat) const override
    {
        return m_screen ? m_screen->draftOf(chat).attachments : QList<ComposerAttachment>();
    }
    void setAttachments(const SessionID &chat, const QList<ComposerAttachment> &attachments) override
    {
        if (!m_screen)
            return;
        // As in setDraft, the record is read first so that the typed text survives a change of
        // attachments.
        ChatDraft draft = m_screen->draftOf(chat);
        draft.attachments = attachments;
        m_screen->setDraftOf(chat, std::move(draft));
    }

private:
    QPointer<ChatScreenModel> m_screen;
};

QVariantMap chipOf(const ComposerAttachment &attachment)
{
    // The id goes to QML as text without braces; removeAttachment parses the same form back.
    return {{QStringLiteral("id"), attachment.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("filename"), attachment.filename},
            {QStringLiteral("thumbnail"), ComposerThumbnails::source(attachment)}};
}

} // namespace

ComposerModel::ComposerModel(QObject *parent)
    : QObject(parent)
    , m_drafts(std::make_shared<ComposerDraftMap>())
{
}

// Missing drafts are replaced by an in-memory map, because the draft accessors use m_drafts
// without a null check. Missing settings throw instead, as useSettings needs a store to observe.
ComposerModel::ComposerModel(std::shared_ptr<ComposerActions> actions, std::shared_ptr<ComposerDrafts> drafts,
                             SettingsStore *settings, QObject *parent)
    : QObject(parent)
    , m_actions(std::move(actions))
    , m_drafts(drafts ? std::move(drafts) : std::make_shared<ComposerDraftMap>())
{
    if (!settings)
        throw std::invalid_argument("ComposerModel needs a settings store");
    useSettings(settings);
}

void ComposerModel::useSettings(SettingsStore *settings)
{
    if (settings == m_settings)
        return;
    // Drops the old store's connections to this model, so that its changes no longer set the
    // submit mode.
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = settings;
    m_settings->observe(QString(SettingsKeys::kComposerSubmitKey), this, [this] { readSubmitMode(); });
    // Takes over the value the new store already holds, without waiting for it to change.
    readSubmitMode();
}

ComposerModel::~ComposerModel()
{
    // Pictures are offered to ComposerThumbnails outside this object, so the ones still published
    // have to be taken back before it goes.
    for (const QUuid &id : std::as_const(m_published))
        ComposerThumbnails::withdraw(id);
}

void ComposerModel::setDrafts(std::shared_ptr<ComposerDrafts> drafts)
{
    // A null argument gives an empty in-memory map, which keeps m_drafts non-null for text() and
    // attachments().
    m_drafts = drafts ? std::move(drafts) : std::make_shared<ComposerDraftMap>();
    reloadDraft();
}

void ComposerModel::classBegin()
{
    if (QQmlEngine *engine = qmlEngine(this))
        ComposerThumbnails::install(*engine);
}

void ComposerModel::setScreen(ChatScreenModel *screen)
{
    if (screen == m_screen)
        return;
    if (m_screen) {
        // Three sets of connections lead to or from the old screen: its signals, the scroll
        // request sent to it, and its store's signals. They are cut while m_screen still points to
        // it, since the store is reached through it.
        disconnect(m_screen, nullptr, this, nullptr);
        disconnect(this, &ComposerModel::scrollToBottomRequested, m_screen, nullptr);
        disconnect(&m_screen->store(), nullptr, this, nullptr);
    }
    m_screen = screen;
    if (m_screen) {
        AppStore &store = m_screen->store();
        useSettings(&store.settings());
        m_actions = std::make_shared<StoreComposerActions>(store);
        m_drafts = std::make_shared<ScreenDrafts>(m_screen);
        // These signals only prompt a new reading; factsOf works the values out from the store and
        // does not take the screen's own derived ones.
        for (auto signal : {&ChatScreenModel::openSessionIDChanged, &ChatScreenModel::isBusyChanged,
                            &ChatScreenModel::isControlProjectChanged, &ChatScreenModel::effectiveEffortChanged})
            connect(m_screen, signal, this, &ComposerModel::refreshFromScreen);
        // The draft can be changed through the screen by someone other than this model, so text
        // and attachments are both announced again.
        connect(m_screen, &ChatScreenModel::draftChanged, this, [this] { announceDraft(true); });
        connect(m_screen, &ChatScreenModel::attachmentsChanged, this, [this] { announceDraft(true); });
        connect(this, &ComposerModel::scrollToBottomRequested, m_screen, &ChatScreenModel::requestScrollToBottom);
        connect(&store, &AppStore::openSessionChanged, this, &ComposerModel::refreshFromScreen);
        connect(&store, &AppStore::movesChanged, this, &ComposerModel::refreshFromScreen);
        for (auto signal : {&AppStore::projectsChanged, &AppStore::projectsByIDChanged})
            connect(&store, signal, this, [this] {
                // The cached answers depend on the projects' root paths, so they are dropped
                // before the facts are read again; otherwise a project that moved could keep its
                // old answer.
                m_controlled.clear();
                refreshFromScreen();
            });
        m_controlled.clear();
        refreshFromScreen();
    }
    emit screenChanged();
    // Needed even after refreshFromScreen: setFacts returns early when the facts are equal, yet
    // m_drafts may have been replaced and hold another text.
    announceDraft(true);
}

ComposerFacts ComposerModel::factsOf(const ChatScreenModel &screen, ProjectCloner::ControlledCache &controlled)
{
    // Every fact comes from the store's record of the one chat the screen shows: during a switch the
    // screen's derived values still describe the chat left, and mixing them once turned Auto on in
    // the wrong chat.
    ComposerFacts facts;
    facts.chat = screen.openSessionID();
    const AppStore &store = screen.store();
    const std::optional<Session> &session = store.openSession();
    // While the store's record is missing or belongs to another chat, only the chat id is filled
    // in. loaded stays false, which keeps setFacts from deciding on auto mode too early.
    if (!session || session->id() != facts.chat)
        return facts;
    const std::optional<Project> project = store.project(session->projectID());
    facts.loaded = true;
    facts.busy = ChatScreenModel::isBusy(session);
    // The project may be unknown to the store even though the session is loaded; the facts that
    // depend on it then stay false.
    facts.controlProject = project && controlled.isControlled(project->rootPath);
    facts.autoForced = project && store.forcesAuto(facts.controlProject);
    const QString model = ChatScreenModel::effectiveModel(session, store.defaultModel());
    // The effort depends on the model in effect and on whether this is a control project, so both
    // are worked out before it.
    facts.orchestraEffort = OrchestrationMode::isOrchestra(std::optional<QString>(
        ChatScreenModel::effectiveEffort(session, store.defaultEffort(), model, facts.controlProject)));
    facts.archived = session->archived;
    facts.autoMode = session->autoMode;
    facts.worktreePath = session->worktreePath;
    facts.queued = session->queuedMessages;
    if (project)
        facts.tovrixActive = project->tovrixActive();
    // A move pauses the project's chats and takes no message until it has ended.
    facts.lockedHint = store.moveRefusal(session->projectID()).value_or(QString());
    return facts;
}

void ComposerModel::refreshFromScreen()
{
    if (m_screen)
        setFacts(factsOf(*m_screen, m_controlled));
}

void ComposerModel::readSubmitMode()
{
    // An unset key is passed on as an empty string, which leaves the choice of a default to
    // modeFromRaw.
    const SubmitKeyMode mode =
        SubmitKey::modeFromRaw(m_settings->stringValue(QString(SettingsKeys::kComposerSubmitKey)).value_or(QString()));
    if (mode == m_submitMode)
        return;
    m_submitMode = mode;
    emit submitModeChanged();
    // The hint is built from the submit mode, so it changes along with it.
    emit sendHintChanged();
}

QUrl ComposerModel::attachFolder() const
{
    // The chat's worktree comes first, then the folder set from outside, then the home folder.
    if (m_facts.worktreePath && !m_facts.worktreePath->isEmpty())
        return QUrl::fromLocalFile(*m_facts.worktreePath);
    return QUrl::fromLocalFile(m_attachFolder.isEmpty() ? QDir::homePath() : m_attachFolder);
}

void ComposerModel::setAttachFolder(const QString &folder)
{
    if (folder == m_attachFolder)
        return;
    m_attachFolder = folder;
    // attachFolder() depends on the facts as well, so a change of folder is announced through the
    // same signal.
    emit factsChanged();
}

void ComposerModel::setFacts(ComposerFacts facts)
{
    if (facts == m_facts)
        return;
    // The comparisons need the old facts, so they are made before the move below overwrites them.
    const bool chatChanged = facts.chat != m_facts.chat;
    const bool hintChanged = facts.busy != m_facts.busy || facts.lockedHint != m_facts.lockedHint;
    const bool queuedChanged = facts.queued != m_facts.queued;
    m_facts = std::move(facts);
    emit factsChanged();
    if (queuedChanged)
        emit this->queuedChanged();
    // Control chats the sandbox contains run with auto-approval: switched on when one is opened with
    // it off. Checked once per chat, when its record is known.
    if (m_facts.chat && m_facts.loaded && m_facts.chat != m_autoCheckedChat) {
        // Remembered before the test, so the switch is tried once: if the user turns Auto off
        // again in this chat, later facts do not turn it back on. Just the last checked chat is
        // kept, so returning after another loaded chat checks it anew.
        m_autoCheckedChat = m_facts.chat;
        if (m_facts.autoForced && !m_facts.autoMode && !m_facts.archived && m_actions)
            runAction(m_actions, *m_facts.chat, autoOnAction);
    }
    if (hintChanged)
        emit sendHintChanged();
    // Another chat means another draft, so the text is announced too. For the same chat, new facts
    // can change only what is derived, and announcing the text would make the field read it again
    // for nothing.
    if (chatChanged)
        announceDraft(true);
    else
        announceDraft(false);
}

void ComposerModel::reloadDraft()
{
    announceDraft(true);
}

// Tells QML about the draft and what follows from it; the face also follows the facts.
void ComposerModel::announceDraft(bool textToo)
{
    // Callers that have already emitted the text or attachment signal pass false to avoid a second
    // one.
    if (textToo) {
        emit textChanged();
        emit attachmentsChanged();
    }
    // Pasted images shown now get their pictures offered; the others are withdrawn.
    QList<QUuid> shown;
    // Only pasted data is offered from memory; attachments that are files are not published and so
    // need no withdrawal.
    for (const ComposerAttachment &attachment : attachments()) {
        if (const auto *data = std::get_if<ComposerAttachment::Data>(&attachment.payload)) {
            ComposerThumbnails::offer(attachment.id, data->bytes);
            shown << attachment.id;
        }
    }
    // Compares the ids published last time with those shown now. If A and B were published and B
    // and C are shown, A is withdrawn and the new list is B and C.
    for (const QUuid &id : std::as_const(m_published)) {
        if (!shown.contains(id))
            ComposerThumbnails::withdraw(id);
    }
    m_published = shown;

    // The last announced value is kept, so typing a second letter into a sendable draft emits
    // nothing.
    const bool sendable = canSend();
    if (sendable != m_lastCanSend) {
        m_lastCanSend = sendable;
        emit canSendChanged();
    }
    const ComposerFace now = face();
    if (now != m_lastFace) {
        m_lastFace = now;
        emit faceChanged();
    }
}

QString ComposerModel::text() const
{
    return m_facts.chat ? m_drafts->draft(*m_facts.chat) : QString();
}

void ComposerModel::setText(const QString &text)
{
    // The equality test ends the round trip of a two-way binding: when textChanged makes the field
    // write the same text back, nothing is stored or emitted.
    if (!m_facts.chat || text == this->text())
        return;
    m_drafts->setDraft(*m_facts.chat, text);
    emit textChanged();
    announceDraft(false);
}

QList<ComposerAttachment> ComposerModel::attachments() const
{
    return m_facts.chat ? m_drafts->attachments(*m_facts.chat) : QList<ComposerAttachment>();
}

void ComposerModel::setAttachments(const QList<ComposerAttachment> &attachments)
{
    if (!m_facts.chat)
        return;
    m_drafts->setAttachments(*m_facts.chat, attachments);
    emit attachmentsChanged();
    announceDraft(false);
}

QVariantList ComposerModel::attachmentItems() const
{
    QVariantList items;
    for (const ComposerAttachment &attachment : attachments())
        items << chipOf(attachment);
    return items;
}

bool ComposerModel::canSend() const
{
    // A lock hint blocks sending whatever the draft holds, and sendHint() shows that same hint in
    // place of the key hint.
    return m_facts.lockedHint.isEmpty() && ComposerRules::canSend(text(), attachments().size());
}

QString ComposerModel::sendHint() const
{
    return m_facts.lockedHint.isEmpty() ? SubmitKey::sendHint(m_submitMode, m_facts.busy) : m_facts.lockedHint;
}

QVariantList ComposerModel::queuedItems() const
{
    QVariantList items;
    for (const QueuedMessage &message : m_facts.queued) {
        QVariantList chips;
        // Queued attachments are stored relative to the worktree. Without one no path can be
        // built, so the message is listed with its text alone.
        if (m_facts.worktreePath) {
            for (const QueuedAttachment &queued : message.attachments)
                chips << chipOf(ComposerAttachments::fromQueued(queued, *m_facts.worktreePath));
        }
        items << QVariantMap{{QStringLiteral("id"), message.id.toString(QUuid::WithoutBraces)},
                             {QStringLiteral("text"), ComposerRules::queuedDisplayText(message)},
                             {QStringLiteral("attachments"), chips}};
    }
    return items;
}

void ComposerModel::setDropTargeted(bool targeted)
{
    if (targeted == m_dropTargeted)
        return;
    m_dropTargeted = targeted;
    emit dropTargetedChanged();
}

bool ComposerModel::composerEmpty(const SessionID &chat) const
{
    // A draft of nothing but spaces or line breaks counts as empty, so giveBack and runCancel may
    // overwrite it.
    return TextRules::trimmedWhiteSpaceAndNewlines(m_drafts->draft(chat)).isEmpty()
        && m_drafts->attachments(chat).isEmpty();
}

void ComposerModel::setDraftOf(const SessionID &chat, const QString &text)
{
    m_drafts->setDraft(chat, text);
    // The chat may be one that is not shown, since results arrive after the user has switched. Its
    // draft is stored all the same, but the signals describe the shown chat and are left out.
    if (chat == m_facts.chat) {
        emit textChanged();
        announceDraft(false);
    }
}

void ComposerModel::setAttachmentsOf(const SessionID &chat, const QList<ComposerAttachment> &attachments)
{
    m_drafts->setAttachments(chat, attachments);
    if (chat == m_facts.chat) {
        emit attachmentsChanged();
        announceDraft(false);
    }
}

void ComposerModel::send()
{
    // A composer made in QML has no store until its screen is set.
    if (!m_facts.chat || m_facts.archived || !m_settings)
        return;
    // The message stays in the field for after the move.
    if (!m_facts.lockedHint.isEmpty())
        return;
    // Everything the message needs is copied first, because text() and attachments() read the
    // drafts that are cleared below.
    const SessionID chat = *m_facts.chat;
    const QString draft = text();
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(draft);
    const QList<ComposerAttachment> taken = attachments();
    if (trimmed.isEmpty() && taken.isEmpty())
        return;
    // Cleared now so the field is free for the next message; held below until the store has it.
    m_drafts->setDraft(chat, QString());
    m_drafts->setAttachments(chat, {});
    emit textChanged();
    emit attachmentsChanged();
    announceDraft(false);
    emit scrollToBottomRequested();

    // Both forms travel along: the trimmed, prepared text is what gets sent, while the untouched
    // draft is what giveBack restores. A draft of "  hi " is prepared from "hi" but comes back
    // with its spaces.
    m_outgoing.push_back(Outgoing{chat, draft, SingularityPreparation::prepare(trimmed, *m_settings), taken});
    // A running drain picks up the new entry by itself; starting a second one would let two
    // messages race. The flag is set before the call because the coroutine runs at once up to its
    // first wait.
    if (!m_draining) {
        m_draining = true;
        drainOutgoing(QPointer<ComposerModel>(this));
    }
}

// One message at a time: a message whose files are quick to read cannot overtake one before it.
QCoro::Task<void> ComposerModel::drainOutgoing(QPointer<ComposerModel> self)
{
    while (self && !self->m_outgoing.empty()) {
        // Copied out before the pop, which would leave a reference to the front dangling.
        const Outgoing message = self->m_outgoing.front();
        self->m_outgoing.pop_front();
        // Held for the whole turn: setScreen may replace m_actions during a wait, and this message
        // still goes through the actions it started with.
        const std::shared_ptr<ComposerActions> actions = self->m_actions;
        auto loading = ComposerAttachments::load(message.attachments, self->m_maxFileBytes);
        const ComposerAttachments::Loaded loaded = co_await loading;
        if (!self)
            co_return;
        if (loaded.failure) {
            if (actions)
                actions->showError(QStringLiteral("Send failed: ") + *loaded.failure);
            // A message that cannot be loaded is handed back whole, with no part of it sent, and
            // the loop goes on to the next one.
            self->giveBack(message);
            continue;
        }
        if (!actions) {
            self->giveBack(message);
            continue;
        }
        auto sending = actions->send(message.chat, message.text, loaded.attachments);
        const bool sent = co_await sending;
        if (!self)
            co_return;
        if (!sent)
            self->giveBack(message);
    }
    // There is no wait between finding the queue empty and clearing the flag, so a message cannot
    // slip in between and be left without a drain.
    if (self)
        self->m_draining = false;
}

// Back into the composer it came from, unless the user has started something new there.
void ComposerModel::giveBack(const Outgoing &message)
{
    if (!composerEmpty(message.chat))
        return;
    setDraftOf(message.chat, message.draft);
    setAttachmentsOf(message.chat, message.attachments);
}

void ComposerModel::cancelQueued(const QString &id)
{
    runCancel(QPointer<ComposerModel>(this), QUuid::fromString(id));
}

QCoro::Task<void> ComposerModel::cancelQueuedMessage(QUuid id)
{
    auto cancelling = runCancel(QPointer<ComposerModel>(this), id);
    co_await cancelling;
}

QCoro::Task<void> ComposerModel::runCancel(QPointer<ComposerModel> self, QUuid id)
{
    if (!self || !self->m_actions || !self->m_facts.chat)
        co_return;
    // The chat is fixed before the wait, so the text returns to where the message was queued even
    // if another chat is open by then.
    const SessionID chat = *self->m_facts.chat;
    const std::shared_ptr<ComposerActions> actions = self->m_actions;
    auto cancelling = actions->cancelQueued(chat, id);
    const std::optional<QueuedMessage> removed = co_await cancelling;
    // The user may have typed meanwhile: decided on the composer as it is now.
    if (!self || !removed || !self->composerEmpty(chat))
        co_return;
    self->setDraftOf(chat, removed->text);
    // The facts describe the shown chat only. After a switch the worktree of the earlier chat is
    // not at hand, so no attachment paths can be built for it.
    const std::optional<QString> worktree = chat == self->m_facts.chat ? self->m_facts.worktreePath : std::nullopt;
    if (!worktree)
        co_return;
    QList<ComposerAttachment> restored;
    for (const QueuedAttachment &queued : removed->attachments)
        restored << ComposerAttachments::fromQueued(queued, *worktree);
    self->setAttachmentsOf(chat, restored);
}

void ComposerModel::interrupt()
{
    if (m_actions && m_facts.chat && !m_facts.archived)
        runAction(m_actions, *m_facts.chat, interruptAction);
}

void ComposerModel::unarchive()
{
    if (m_actions && m_facts.chat && m_facts.archived)
        runAction(m_actions, *m_facts.chat, unarchiveAction);
}

// Works on its own copies of the arguments and touches no member, so the action can run to its end
// after the model is gone or has moved to another screen.
QCoro::Task<void> ComposerModel::runAction(std::shared_ptr<ComposerActions> actions, SessionID chat, int action)
{
    switch (action) {
    case interruptAction: {
        auto interrupting = actions->interrupt(chat);
        co_await interrupting;
        break;
    }
    case unarchiveAction: {
        auto unarchiving = actions->setArchived(chat, false);
        co_await unarchiving;
        break;
    }
    case autoOnAction: {
        auto switching = actions->setAuto(chat, true);
        co_await switching;
        break;
    }
    }
}

void ComposerModel::removeAttachment(const QString &id)
{
    // Text that is no UUID parses to the null UUID, which matches no id made by createUuid, so the
    // list stays as it is.
    const QUuid uuid = QUuid::fromString(id);
    QList<ComposerAttachment> kept = attachments();
    kept.removeIf([&](const ComposerAttachment &a) { return a.id == uuid; });
    setAttachments(kept);
}

void ComposerModel::attachUrls(const QList<QUrl> &urls)
{
    ComposerAttachments::MimeContent content;
    // Web links fall out here. If nothing is left, attachContent returns without queueing a job.
    content.files = ComposerAttachments::localFiles(urls);
    attachContent(std::move(content));
}

void ComposerModel::attachContent(ComposerAttachments::MimeContent content)
{
    if (!m_facts.chat || content.isEmpty())
        return;
    // The chat is stored with the job, because the files are checked or the image encoded while
    // the user may already have moved on.
    m_attaching.push_back(Attaching{*m_facts.chat, std::move(content)});
    if (!m_attachingBusy) {
        m_attachingBusy = true;
        drainAttaching(QPointer<ComposerModel>(this));
    }
}

// In the order of the pastes and drops, each appended to the composer of the chat it was made in.
QCoro::Task<void> ComposerModel::drainAttaching(QPointer<ComposerModel> self)
{
    while (self && !self->m_attaching.empty()) {
        const Attaching job = self->m_attaching.front();
        self->m_attaching.pop_front();
        auto making = ComposerAttachments::make(job.content, self->m_maxFileBytes);
        const ComposerAttachments::Made made = co_await making;
        if (!self)
            co_return;
        // The list is read after the wait, not before: if the chat held two attachments and one
        // was removed during the encode, the new ones are added to the one that remains.
        if (!made.attachments.isEmpty())
            self->setAttachmentsOf(job.chat, self->m_drafts->attachments(job.chat) + made.attachments);
        // Success and refusal can come from the same drop: of two files and a folder, the files
        // are attached and one error names the folder. Several refusals are joined into a single
        // message.
        if (!made.refusals.isEmpty() && self->m_actions)
            self->m_actions->showError(QStringLiteral("Attach failed: ") + made.refusals.join(QStringLiteral("; ")));
    }
    // As in drainOutgoing, the flag is cleared in the same step that finds the queue empty, so the
    // next paste starts a new drain.
    if (self)
        self->m_attachingBusy = false;
}

} // namespace kelvane
