/*
 * Derives what the screen of the open chat shows from the app store and sends the user's commands
 * back through the chat actions. Store signals run refresh functions that compute a value anew,
 * compare it with the cached member and emit a change signal when it differs; some call further
 * ones, as a change of busy leads to the card's placement and from there to its contents. A chat
 * switch swaps draft, dialogs and transcript list in a fixed order, while the session record may
 * arrive later. Commands run as coroutines that hold a guarded pointer to the screen, because it
 * can be destroyed while they wait.
 */
#include "ChatScreenModel.h"

#include "AppStore/AppStore.h"
#include "Approvals/AskUserQuestion.h"
#include "Catalog/ModelCatalog.h"
#include "Chat/StoreChatActions.h"
#include "Desktop/DesktopIntegration.h"
#include "Intelligence/HeuristicSummary.h"
#include "Records/OrchestrationMode.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"
#include "TranscriptView/RowAccessibility.h"

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>

namespace kelvane {

namespace {

// The rows of one chat's list: their log-in and revert actions go to the screen.
TranscriptRowPresenter *rowPresenter(ChatScreenModel *screen, AppStore &store, TranscriptListModel *list)
{
    auto *presenter = new TranscriptRowPresenter(&store, &store.settings(), list);
    presenter->setDesktop(screen->desktop());
    presenter->setRevertAvailable(screen->canRevert());
    // The presenter is the context object, so the connection ends with it. A chat switch makes a
    // new presenter, and without this the old one's lambda would be called after its deletion.
    QObject::connect(screen, &ChatScreenModel::canRevertChanged, presenter,
                     [screen, presenter] { presenter->setRevertAvailable(screen->canRevert()); });
    QObject::connect(presenter, &TranscriptRowPresenter::loginRequested, screen, &ChatScreenModel::startClaudeLogin);
    // A sequence number too large for qint64 turns negative in this cast, and requestRevert
    // refuses negative ones.
    QObject::connect(presenter, &TranscriptRowPresenter::revertRequested, screen,
                     [screen](quint64 seq) { screen->requestRevert(qint64(seq)); });
    return presenter;
}

// A view into the list's own storage, without a copy. It holds until the list is changed or
// destroyed, so it is made anew for each call and not kept.
std::span<const AgentEvent> spanOf(const QList<AgentEvent> &events)
{
    return std::span<const AgentEvent>(events.cbegin(), events.cend());
}

} // namespace

TranscriptRowPresenter *ChatScreenModel::makeRowPresenter(TranscriptListModel *list)
{
    return rowPresenter(this, m_store, list);
}

// Counts a running task while the screen lives.
struct ChatScreenModel::TaskCount
{
    // Turns null when the screen is destroyed while the task is suspended; the destructor below
    // then leaves the count alone.
    QPointer<ChatScreenModel> self;
    explicit TaskCount(QPointer<ChatScreenModel> screen) : self(std::move(screen))
    {
        if (self) {
            ++self->m_tasksRunning;
            emit self->tasksRunningChanged();
        }
    }
    // Runs on each way out of the coroutine, early returns included, so that the count cannot stay
    // raised. As a local of the coroutine it goes last: revert has put the text back before the
    // count falls.
    ~TaskCount()
    {
        if (self) {
            --self->m_tasksRunning;
            emit self->tasksRunningChanged();
        }
    }
};

ChatScreenModel::ChatScreenModel(AppStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_actions(std::make_shared<StoreChatActions>(store))
    , m_desktop(std::make_shared<SystemDesktopIntegration>())
    , m_transcript(new TranscriptListModel(this))
    , m_follow(new ScrollFollowController(this))
    , m_leftFiles(new LeftFilesCard(this))
{
    m_leftFiles->setActions(m_actions);
    connect(&store, &AppStore::openSessionIDChanged, this, &ChatScreenModel::openChatChanged);
    // Slots run in the order they were connected. For openSessionChanged that is refreshDerived,
    // then refreshWorktree, then summaryChanged, so the summary card is worked out with the new
    // m_isBusy.
    for (auto signal : {&AppStore::openSessionChanged, &AppStore::defaultModelChanged, &AppStore::defaultEffortChanged})
        connect(&store, signal, this, &ChatScreenModel::refreshDerived);
    connect(&store, &AppStore::projectsByIDChanged, this, [this] {
        // Cleared before the refresh, because refreshDerived asks m_controlled again about the
        // open project's root path.
        m_controlled.clear();
        refreshDerived();
    });
    connect(&store, &AppStore::openSessionChanged, this, &ChatScreenModel::refreshWorktree);
    connect(&store, &AppStore::openTranscriptVersionChanged, this, &ChatScreenModel::transcriptReplaced);
    connect(&store, &AppStore::openTranscriptAppended, this, &ChatScreenModel::transcriptAppended);
    connect(&store, &AppStore::openApprovalsChanged, this, &ChatScreenModel::refreshApprovals);
    for (auto signal : {&AppStore::openSummaryChanged, &AppStore::summarizingChanged, &AppStore::openSessionChanged})
        connect(&store, signal, this, &ChatScreenModel::summaryChanged);
    // Closes the chain for the card: a new summary in the store raises summaryChanged above, which
    // runs refreshSummaryCard here, which emits summaryCardChanged if the outcome differs.
    for (auto signal : {&ChatScreenModel::summaryChanged, &ChatScreenModel::summaryExpandedChanged,
                        &ChatScreenModel::isBusyChanged})
        connect(this, signal, this, &ChatScreenModel::refreshSummaryCard);
    connect(&store.settings(), &SettingsStore::valueChanged, this, [this](const QString &key) {
        if (key == SettingsKeys::kShowDebugLines || key == SettingsKeys::kShowLockEvents)
            refreshFilters();
    });
    m_transcript->setPresenter(rowPresenter(this, store, m_transcript));
    m_openSessionID = store.openSessionID();
    m_draft = m_drafts.take(m_openSessionID);
    if (const std::optional<Session> &open = store.openSession()) {
        // Taken over before the first refreshDerived, which then sees no change of status.
        // Otherwise a chat already running at the start would count as one that just began.
        m_status = open->status;
        m_statusOf = open->id();
    }
    // Filters and effective model come before transcriptReplaced: the rows are projected under the
    // filters, and the context usage is reckoned against the model's window.
    refreshFilters();
    refreshDerived();
    transcriptReplaced();
    refreshApprovals();
    m_follow->chatOpened();
    refreshSummaryCard();
    refreshLeftFiles();
    // Started once the window has wired its actions.
    QTimer::singleShot(0, this, &ChatScreenModel::restartProvisioning);
}

ChatScreenModel::~ChatScreenModel()
{
    // The timer that ends the provisioning loop's sleep has this object as its context and does
    // not fire once that is gone. Without this call the suspended coroutine would never resume.
    m_provisioningWake.set(true);
}

void ChatScreenModel::setDesktop(std::shared_ptr<DesktopIntegration> desktop)
{
    m_desktop = std::move(desktop);
    // Only the present list needs telling: presenters made later read desktop() when they are
    // created.
    if (m_transcript && m_transcript->presenter())
        m_transcript->presenter()->setDesktop(m_desktop);
}

void ChatScreenModel::setActions(std::shared_ptr<ChatActions> actions)
{
    // Tasks under way hold their own shared pointer and finish with the former actions. The
    // provisioning loop also copies the pointer once at its start and takes up the new one when it
    // is restarted.
    m_actions = std::move(actions);
    m_leftFiles->setActions(m_actions);
    refreshLeftFiles();
}

void ChatScreenModel::refreshLeftFiles()
{
    // Stays empty without a chat or without actions. The card is told all the same, so that it
    // does not go on showing the stop of the chat left.
    std::optional<SpaceStop> stop;
    if (m_openSessionID && m_actions)
        stop = m_actions->spaceStopOf(*m_openSessionID);
    m_leftFiles->show(m_openSessionID, stop);
}

// ---- The rules ----

bool ChatScreenModel::isBusy(const std::optional<Session> &session)
{
    if (!session)
        return false;
    // Waiting for an approval is still part of a run and counts as busy. awaitingInput falls to
    // the default: there the next step is the user's, and reverting stays possible.
    switch (session->status) {
    case SessionStatus::provisioning:
    case SessionStatus::running:
    case SessionStatus::awaitingApproval:
        return true;
    default:
        return false;
    }
}

QString ChatScreenModel::effectiveModel(const std::optional<Session> &session, const std::optional<QString> &defaultModel)
{
    // The chat's own model wins over the default, and the default over the fallback. Only a
    // missing value falls through; one that is set but empty is returned as it is.
    if (session && session->model)
        return *session->model;
    if (defaultModel)
        return *defaultModel;
    return QString(kFallbackModel);
}

QString ChatScreenModel::effectiveEffort(const std::optional<Session> &session,
                                         const std::optional<QString> &defaultEffort, const QString &model,
                                         bool controlProject)
{
    // Starts at the fallback, which the chat's own effort replaces, or else the default one.
    QString effort = QString(kFallbackEffort);
    if (session && session->effort)
        effort = *session->effort;
    else if (defaultEffort)
        effort = *defaultEffort;
    // Clamped to the model first, so that the orchestra test looks at the effort the model would
    // really get.
    const QString clamped = ModelCatalog::clampedEffort(effort, model);
    if (!OrchestrationMode::isOrchestra(clamped))
        return clamped;
    if (controlProject)
        return clamped;
    // Outside a control project an orchestra effort is not used as such: the effort it resolves to
    // takes its place, or the fallback if it resolves to none.
    return OrchestrationMode::resolvedEffort(clamped).value_or(QString(kFallbackEffort));
}

// An empty result means that the event says nothing about the context, and callers walk on to an
// older one. A completed turn that carries no usage is such an event too.
std::optional<qint64> ChatScreenModel::contextSize(const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    if (kind.is(AgentEvent::Kind::Case::usage))
        return kind.as<Usage>()->contextInputTokens;
    if (kind.is(AgentEvent::Kind::Case::turnCompleted)) {
        const std::optional<Usage> &usage = kind.as<TurnCompleted>()->usage;
        return usage ? usage->contextInputTokens : std::nullopt;
    }
    return std::nullopt;
}

std::optional<ContextWindowUsage> ChatScreenModel::contextUsage(std::span<const AgentEvent> events, const QString &model)
{
    // The newest event with a size decides. With sizes 12000, then none, the answer is 12000.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const std::optional<qint64> size = contextSize(*it);
        if (!size)
            continue;
        // A size of zero or less ends the search with no usage instead of falling back on an older
        // one: 12000 followed by 0 gives nothing.
        if (*size <= 0)
            return std::nullopt;
        return ContextWindowUsage{*size, ModelCatalog::contextWindow(model)};
    }
    return std::nullopt;
}

QString ChatScreenModel::approvalBarFor(const QList<ApprovalRequest> &approvals)
{
    if (approvals.isEmpty())
        return QStringLiteral("none");
    // Only the request at the front picks the bar; the others wait behind it. A question request
    // from which no question can be read is shown as a plain approval, so that it can still be
    // answered.
    const ApprovalRequest &first = approvals.first();
    if (first.toolName == AskUserQuestion::kToolName && !AskUserQuestion::questions(first.input).empty())
        return QStringLiteral("question");
    return QStringLiteral("approval");
}

bool ChatScreenModel::cardFitsBeside(qreal paneWidth)
{
    // The right side is the margin on one side of the centred content. If card and gap took 300
    // and the content 800, a pane of 1400 would just do, as (1400 - 800) / 2 = 300. A pane
    // narrower than the content gives a negative margin and never fits the card.
    return kSummaryCardMaxWidth + kSummaryCardColumnGap <= (paneWidth - kContentMaxWidth) * 0.5;
}

QString ChatScreenModel::cardPlacementFor(bool shown, qreal paneWidth)
{
    if (!shown)
        return QStringLiteral("none");
    return cardFitsBeside(paneWidth) ? QStringLiteral("beside") : QStringLiteral("above");
}

bool ChatScreenModel::isResponse(const AgentEvent &event)
{
    // Only the end of a turn or of a run counts. During a chat's first turn it is therefore the
    // busy flag that brings up the card, in refreshCardPlacement.
    return event.kind().is(AgentEvent::Kind::Case::turnCompleted) || event.kind().is(AgentEvent::Kind::Case::runFinished);
}

bool ChatScreenModel::summaryShouldRestExpanded(const std::optional<Session> &session)
{
    // Not the same set as isBusy: awaitingInput is in, while provisioning and awaitingApproval are
    // out.
    return session && (session->status == SessionStatus::running || session->status == SessionStatus::awaitingInput);
}

int ChatScreenModel::ellipsisPhaseAt(double unixMilliseconds)
{
    return ProgressLine::ellipsisPhaseAt(qint64(unixMilliseconds));
}

// ---- State ----

QVariant ChatScreenModel::contextUsageValue() const
{
    // An invalid variant reaches QML as undefined, which a binding can tell from a usage of zero.
    if (!m_contextUsage)
        return {};
    return QVariantMap{{QStringLiteral("usedTokens"), m_contextUsage->usedTokens},
                       {QStringLiteral("windowTokens"), m_contextUsage->windowTokens}};
}

void ChatScreenModel::setDraft(const QString &text)
{
    // An unchanged text emits nothing, so a view that writes back what it was just told does not
    // start a loop.
    if (m_draft.text == text)
        return;
    m_draft.text = text;
    emit draftChanged();
}

void ChatScreenModel::setAttachments(QList<ComposerAttachment> attachments)
{
    if (m_draft.attachments == attachments)
        return;
    m_draft.attachments = std::move(attachments);
    emit attachmentsChanged();
}

ChatDraft ChatScreenModel::draftOf(const std::optional<SessionID> &chat) const
{
    // The open chat's draft lives in m_draft alone, since opening the chat took it out of
    // m_drafts. Two empty ids compare equal, so this also holds while no chat is open.
    return chat == m_openSessionID ? m_draft : m_drafts.peek(chat);
}

void ChatScreenModel::setDraftOf(const std::optional<SessionID> &chat, ChatDraft draft)
{
    // Another chat's draft is filed without a signal, as the composer does not show it. For the
    // open chat the setters run, so that the composer follows.
    if (chat != m_openSessionID) {
        m_drafts.store(chat, std::move(draft));
        return;
    }
    setDraft(draft.text);
    setAttachments(std::move(draft.attachments));
}

void ChatScreenModel::setPaneWidth(qreal width)
{
    // qFuzzyCompare measures relative to its operands and is of no use when one of them is 0, as
    // before the first layout. Adding 1 to both keeps them away from zero.
    if (qFuzzyCompare(m_paneWidth + 1, width + 1))
        return;
    m_paneWidth = width;
    emit paneWidthChanged();
    refreshCardPlacement();
}

void ChatScreenModel::setPaneHeight(qreal height)
{
    if (qFuzzyCompare(m_paneHeight + 1, height + 1))
        return;
    m_paneHeight = height;
    emit paneHeightChanged();
    // The height has no part in the placement, only in the room the card gets, so the card is
    // refreshed directly. A new width goes through refreshCardPlacement.
    refreshSummaryCard();
}

void ChatScreenModel::setSummaryExpanded(bool expanded)
{
    // The user's choice, kept for the chat.
    if (m_openSessionID)
        m_summaryExpandedByChat.insert(m_openSessionID->rawValue(), expanded);
    // Comes after the choice is recorded, because refreshSummaryCard reads it from the map. If the
    // state was already expanded, this emits nothing and the direct call below does the work.
    applySummaryExpanded(expanded);
    // A card open but folded for lack of room opens now that the user asks for it.
    refreshSummaryCard();
}

void ChatScreenModel::toggleSummaryCard()
{
    // Goes by whether the body shows, not by m_summaryExpanded. A card that is expanded but folded
    // for lack of room has no body showing, so a toggle passes true and opens it.
    if (m_summaryCard.clickable)
        setSummaryExpanded(!m_summaryCard.bodyShown);
}

// Changes the state without recording a choice, so the status watcher and a chat switch can use it
// without passing for the user.
void ChatScreenModel::applySummaryExpanded(bool expanded)
{
    if (m_summaryExpanded == expanded)
        return;
    m_summaryExpanded = expanded;
    emit summaryExpandedChanged();
}

QString ChatScreenModel::summaryText() const
{
    // The counts the summary was written with go as the header's do, when the chat's work lands.
    const std::optional<Session> &session = m_store.openSession();
    return HeuristicSummary::withChanges(m_store.openSummary(), session ? session->diffStat : std::nullopt);
}

bool ChatScreenModel::summarizing() const
{
    return m_store.summarizing();
}

bool ChatScreenModel::summaryCompleted() const
{
    const std::optional<Session> &session = m_store.openSession();
    return session && session->lastTurnDisposition == TurnDisposition::completed;
}

void ChatScreenModel::refreshSummaryCard()
{
    // A chat without a recorded choice counts as not opened by the user, even if the status
    // watcher expanded its card.
    const bool userOpened = m_openSessionID && m_summaryExpandedByChat.value(m_openSessionID->rawValue(), false);
    const SummaryCardRoom room =
        SummaryCardRoom::of(m_cardPlacement == QLatin1String("above"), m_paneHeight, m_summaryExpanded, userOpened, m_isBusy);
    SummaryCardFacts facts = SummaryCardFacts::keepingHiddenBody(
        SummaryCardFacts::of(summaryText(), summarizing(), summaryCompleted(), m_isBusy,
                             m_summaryExpanded && !room.folded),
        m_summaryCard);
    QString spoken = summaryAccessibleText(facts, summaryText());
    // The spoken text is compared on its own: with the body hidden it carries the whole summary,
    // which may change while the visible facts stay equal.
    if (facts == m_summaryCard && room == m_summaryRoom && spoken == m_summaryAccessibleText)
        return;
    m_summaryRoom = room;
    m_summaryCard = std::move(facts);
    m_summaryAccessibleText = std::move(spoken);
    emit summaryCardChanged();
}

QString ChatScreenModel::summaryAccessibleText(const SummaryCardFacts &card, const QString &summary)
{
    // A hidden body is replaced by the full summary, so that a screen reader gets the text of a
    // folded card too. A body that shows without any text yet is spoken as its placeholder.
    QString body = card.bodyShown ? (card.bodyMarkdown.isEmpty() ? card.bodyPlaceholder : card.bodyMarkdown) : summary;
    body = RowAccessibility::plainWords(body);
    // Emptiness is tested after the markup is gone, so a body that comes to nothing leaves the
    // title without a trailing line break.
    return body.isEmpty() ? card.title : card.title + QLatin1Char('\n') + body;
}

void ChatScreenModel::regenerateSummary()
{
    m_store.regenerateOpenSummary();
}

void ChatScreenModel::refreshCardPlacement()
{
    // Has to run after a change of any of its three inputs: the response flag, the busy flag and
    // the pane's width.
    const QString placement = cardPlacementFor(m_hasResponse || m_isBusy, m_paneWidth);
    if (placement == m_cardPlacement)
        return;
    m_cardPlacement = placement;
    emit cardPlacementChanged();
    // The room for the card depends on whether it sits above the transcript, so a new placement
    // can fold or unfold it.
    refreshSummaryCard();
}

void ChatScreenModel::openChatChanged()
{
    if (m_store.openSessionID() == m_openSessionID)
        return;
    // Copied before the move below empties m_draft, so that the end of the switch can tell whether
    // text or attachments really differ.
    const ChatDraft before = m_draft;
    // Has to come before m_openSessionID changes, or the text written for the chat left would be
    // filed under the one opened.
    m_drafts.store(m_openSessionID, std::move(m_draft));
    m_openSessionID = m_store.openSessionID();
    m_draft = m_drafts.take(m_openSessionID);

    // The open-chat watcher: the summary card follows the newly opened chat.
    m_summaryStatusSession = m_openSessionID;
    const auto left = m_openSessionID ? m_summaryExpandedByChat.constFind(m_openSessionID->rawValue())
                                      : m_summaryExpandedByChat.cend();
    // A choice the user made for this chat, open or folded, wins over what its status suggests.
    applySummaryExpanded(left != m_summaryExpandedByChat.cend() ? *left
                                                               : summaryShouldRestExpanded(m_store.openSession()));
    // The record may still be the chat left's until the new one has loaded.
    const bool loaded = m_store.openSession() && m_store.openSession()->id() == m_openSessionID;
    m_status = loaded ? std::optional(m_store.openSession()->status) : std::nullopt;
    // Left empty while the record is loading, which makes refreshDerived treat the first matching
    // record as a first sight and not as a change of status.
    m_statusOf = loaded ? m_openSessionID : std::nullopt;

    // Dialogs of the chat left do not carry over.
    setRenaming(false);
    // confirmRevert acts on the chat open at that time, so a number kept from the chat left would
    // revert the wrong one.
    setRevertSeq(std::nullopt);

    // A new list per chat: the view builds its rows and its scroll position afresh.
    TranscriptListModel *old = m_transcript;
    m_transcript = new TranscriptListModel(this);
    m_transcript->setPresenter(rowPresenter(this, m_store, m_transcript));
    refreshFilters();
    m_follow->chatOpened();
    emit openSessionIDChanged();
    if (m_draft.text != before.text)
        emit draftChanged();
    if (m_draft.attachments != before.attachments)
        emit attachmentsChanged();
    // The new list is filled before transcriptChanged makes views take it up.
    transcriptReplaced();
    emit transcriptChanged();
    // Deleted only now and from the event loop, since views hold the old list until
    // transcriptChanged has reached them.
    old->deleteLater();
    refreshDerived();
    refreshApprovals();
    refreshLeftFiles();
    // A chat made in this run takes the keyboard at its first opening: typing goes on there.
    if (m_openSessionID && m_store.sessionsCreatedThisRun().contains(*m_openSessionID)
        && !std::exchange(m_greeted[*m_openSessionID], true))
        emit composerFocusRequested();
}

void ChatScreenModel::refreshDerived()
{
    const std::optional<Session> &session = m_store.openSession();
    std::optional<Project> project;
    if (session)
        project = m_store.project(session->projectID());

    const bool busy = isBusy(session);
    const bool control = project && m_controlled.isControlled(project->rootPath);
    const QString model = effectiveModel(session, m_store.defaultModel());
    const QString effort = effectiveEffort(session, m_store.defaultEffort(), model, control);
    const bool revertable = session && !busy && !session->archived;
    // Both differences are noted before the members are overwritten, as the steps further down
    // still need them.
    const bool modelChanged = model != m_effectiveModel;
    const bool busyChanged = busy != m_isBusy;
    if (busyChanged) {
        m_isBusy = busy;
        emit isBusyChanged();
    }
    if (control != m_isControlProject) {
        m_isControlProject = control;
        emit isControlProjectChanged();
    }
    if (modelChanged) {
        m_effectiveModel = model;
        emit effectiveModelChanged();
    }
    if (effort != m_effectiveEffort) {
        m_effectiveEffort = effort;
        emit effectiveEffortChanged();
    }
    if (revertable != m_canRevert) {
        m_canRevert = revertable;
        emit canRevertChanged();
    }
    // The window size belongs to the model, so the whole transcript is gone through again. This
    // needs m_effectiveModel already set.
    if (modelChanged)
        refreshContextUsage(0);

    // The status watcher: expands the card of the chat it belongs to when that chat starts
    // running or waits for the user; it never collapses it.
    const std::optional<SessionStatus> status = session ? std::optional(session->status) : std::nullopt;
    const std::optional<SessionID> statusOf = session ? std::optional(session->id()) : std::nullopt;
    // A record of the chat left, still shown while the new one loads, says nothing of it.
    if ((status != m_status || statusOf != m_statusOf) && statusOf == m_openSessionID) {
        // The first record of a chat just opened is no change of its status: the card the
        // user left folded stays folded.
        const bool firstSight = statusOf != m_statusOf;
        m_status = status;
        m_statusOf = statusOf;
        // Say the user folded the card of a running chat, left and came back: its first record is
        // a first sight with a choice on file, so the card stays folded. When the chat later goes
        // from running to awaitingInput, that is a real change and the card opens despite the
        // choice.
        const bool chosen = statusOf && m_summaryExpandedByChat.contains(statusOf->rawValue());
        if (m_summaryStatusSession == m_openSessionID && summaryShouldRestExpanded(session) && !(firstSight && chosen))
            applySummaryExpanded(true);
        // A run's end: its sandbox may have been stopped for a full disk.
        refreshLeftFiles();
    }
    if (busyChanged) {
        refreshCardPlacement();
        refreshProgress();
        m_follow->busyChanged(busy);
        // Needed both ways: on turning busy the loop has to begin, and on turning idle a single
        // pass fetches the last download state and stops.
        restartProvisioning();
    }
}

void ChatScreenModel::setContextUsage(std::optional<ContextWindowUsage> usage)
{
    if (usage == m_contextUsage)
        return;
    m_contextUsage = usage;
    emit contextUsageChanged();
}

void ChatScreenModel::refreshContextUsage(qsizetype newFrom)
{
    const QList<AgentEvent> &events = m_store.openTranscript();
    // Zero stands for the whole transcript, which a replaced transcript or a new model calls for.
    // Otherwise newFrom is the index of the first new event and must not exceed the number of
    // events, as subspan requires.
    if (newFrom <= 0) {
        setContextUsage(contextUsage(spanOf(events), m_effectiveModel));
        return;
    }
    // Only the new events can decide anew; without a context size among them the value stands.
    const std::span<const AgentEvent> fresh = spanOf(events).subspan(size_t(newFrom));
    // contextUsage gives nothing both when no size is found and when the newest one is 0. Looking
    // for a size first keeps the two apart: new events without a size leave the value, while a new
    // size of 0 clears it.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
        if (contextSize(*it)) {
            setContextUsage(contextUsage(fresh, m_effectiveModel));
            return;
        }
    }
}

void ChatScreenModel::refreshResponse(qsizetype newFrom)
{
    const QList<AgentEvent> &events = m_store.openTranscript();
    // Appending cannot take a response away, so a true flag stands and the loop below is skipped.
    // From 0 the flag is worked out afresh and can fall back to false.
    bool response = newFrom > 0 && m_hasResponse;
    for (qsizetype i = std::max<qsizetype>(newFrom, 0); !response && i < events.size(); ++i)
        response = isResponse(events.at(i));
    if (response != m_hasResponse) {
        m_hasResponse = response;
        emit hasResponseChanged();
        refreshCardPlacement();
    }
}

void ChatScreenModel::refreshTranscriptFacts(qsizetype newFrom)
{
    refreshContextUsage(newFrom);
    refreshResponse(newFrom);
    refreshProgress();
    const qsizetype count = m_store.openTranscript().size();
    const bool empty = count == 0;
    if (empty != m_transcriptEmpty) {
        m_transcriptEmpty = empty;
        emit transcriptEmptyChanged();
    }
    // Projecting the same events again, as for a new worktree root, leaves the count alone and is
    // not reported to the scroll controller as new events.
    if (count != m_eventCount) {
        m_eventCount = count;
        m_follow->eventCountChanged();
    }
}

void ChatScreenModel::refreshProgress()
{
    // Built from approvals, transcript and download state; the code that updates any of these
    // calls this function afterwards.
    const QString text = ProgressLine::progressText(m_store.openApprovals(), spanOf(m_store.openTranscript()), m_download);
    if (text == m_progressText)
        return;
    m_progressText = text;
    emit progressTextChanged();
}

void ChatScreenModel::refreshApprovals()
{
    const QList<ApprovalRequest> &approvals = m_store.openApprovals();
    const std::optional<ApprovalID> first = approvals.isEmpty() ? std::nullopt : std::optional(approvals.first().id);
    const QString bar = approvalBarFor(approvals);
    const bool firstChanged = first != m_firstApprovalID;
    // If B joins the queue behind A, neither the first id nor the bar changes and nothing is
    // emitted. Once A is answered, B moves to the front and the signal goes out.
    if (firstChanged || bar != m_approvalBar) {
        m_firstApprovalID = first;
        m_approvalBar = bar;
        emit firstApprovalChanged();
    }
    refreshProgress();
    if (firstChanged)
        m_follow->firstApprovalChanged(first ? std::optional(first->rawValue()) : std::nullopt);
}

void ChatScreenModel::transcriptReplaced()
{
    const QList<AgentEvent> &events = m_store.openTranscript();
    const std::optional<Session> &session = m_store.openSession();
    m_transcript->reproject(spanOf(events), session ? session->worktreePath : std::nullopt);
    refreshTranscriptFacts(0);
}

void ChatScreenModel::transcriptAppended(int first)
{
    // Extending is right only if the list holds exactly the events before the first new one. With
    // 40 events held, a first of 40 extends; a first of 42 would leave a gap, so everything is
    // projected again.
    if (first < 0 || size_t(first) != m_transcript->eventCount()) {
        transcriptReplaced();
        return;
    }
    m_transcript->extend(spanOf(m_store.openTranscript()));
    refreshTranscriptFacts(first);
}

void ChatScreenModel::refreshWorktree()
{
    const std::optional<Session> &session = m_store.openSession();
    const std::optional<QString> root = session ? session->worktreePath : std::nullopt;
    // The record of a newly opened chat arrives after its transcript: project again only when
    // the worktree root it folds with really changed.
    if (root != m_transcript->worktreeRoot())
        transcriptReplaced();
}

void ChatScreenModel::refreshFilters()
{
    const SettingsStore &settings = m_store.settings();
    // The two flags are told apart by position alone: debug lines first, lock events second.
    m_transcript->setFilters({SettingsRegistry::readBool(settings, SettingsKeys::kShowDebugLines),
                              SettingsRegistry::readBool(settings, SettingsKeys::kShowLockEvents)});
}

// ---- Scrolling and dialogs ----

void ChatScreenModel::requestScrollToBottom()
{
    // A counter and not a flag, so that two requests in a row are two changes and a view reacts to
    // both.
    ++m_scrollToBottomRequest;
    emit scrollToBottomRequestChanged();
    m_follow->scrollToBottomRequested();
}

void ChatScreenModel::setRenaming(bool on)
{
    if (m_renaming == on)
        return;
    m_renaming = on;
    emit renamingChanged();
}

void ChatScreenModel::setRenameDraft(const QString &text)
{
    if (m_renameDraft == text)
        return;
    m_renameDraft = text;
    emit renameDraftChanged();
}

void ChatScreenModel::beginRename()
{
    // Filled in before the dialog opens, so that it starts with the present title, or blank while
    // there is no record.
    setRenameDraft(m_store.openSession() ? m_store.openSession()->title : QString());
    setRenaming(true);
}

void ChatScreenModel::confirmRename()
{
    setRenaming(false);
    // Untrimmed: the store trims the title and ignores a blank one.
    rename(QPointer(this), m_actions, m_renameDraft);
}

void ChatScreenModel::cancelRename()
{
    setRenaming(false);
}

void ChatScreenModel::setRevertSeq(std::optional<quint64> seq)
{
    if (m_revertSeq == seq)
        return;
    m_revertSeq = seq;
    emit revertSeqChanged();
}

void ChatScreenModel::requestRevert(qint64 seq)
{
    // Only remembers the message to revert to; nothing happens to the chat until confirmRevert.
    if (!m_canRevert || seq < 0)
        return;
    setRevertSeq(quint64(seq));
}

void ChatScreenModel::confirmRevert()
{
    if (!m_revertSeq)
        return;
    // Copied out first, because clearing the member closes the question and would lose the number.
    // The chat's id goes along so that the text finds its way back even after a switch.
    const quint64 seq = *m_revertSeq;
    setRevertSeq(std::nullopt);
    revert(QPointer(this), m_actions, m_openSessionID, seq);
}

void ChatScreenModel::cancelRevert()
{
    setRevertSeq(std::nullopt);
}

void ChatScreenModel::setTerminal(std::function<void()> revealTerminal, TerminalCommandBus *bus)
{
    // startClaudeLogin needs both of these to use the terminal panel; with either one missing it
    // opens an outside terminal program.
    m_revealTerminal = std::move(revealTerminal);
    m_terminalBus = bus;
}

void ChatScreenModel::startClaudeLogin()
{
    const std::optional<Session> &session = m_store.openSession();
    if (m_terminalBus && m_revealTerminal) {
        // Typed by a terminal of this chat once its shell is up; it waits while there is none.
        m_revealTerminal();
        m_terminalBus->post(QString(kLoginCommand), m_openSessionID ? m_openSessionID->rawValue() : QString());
        note(QPointer(this), m_actions, QString(kPanelLoginNote), QStringLiteral("key.fill"));
        return;
    }
    const QString folder = session && session->worktreePath ? *session->worktreePath : QDir::homePath();
    // Without a desktop or a terminal program the failure goes to the store's last error, and no
    // note is written into the chat.
    if (!m_desktop || !m_desktop->openInTerminal(QStringLiteral("claude"), {QStringLiteral("/login")}, folder)) {
        m_store.setLastError(QStringLiteral("Log in failed: no terminal program was found"));
        return;
    }
    note(QPointer(this), m_actions, QString(kLoginNote), QStringLiteral("key.fill"));
}

void ChatScreenModel::interrupt()
{
    interruptTask(QPointer(this), m_actions);
}

// ---- Tasks ----

QCoro::Task<void> ChatScreenModel::rename(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions,
                                          QString title)
{
    // All parameters are taken by value and so live in the coroutine's frame. The caller returns
    // at the first suspension, after which a reference to its data would dangle.
    TaskCount count(self);
    auto renaming = actions->renameOpenSession(std::move(title));
    co_await renaming;
}

QCoro::Task<void> ChatScreenModel::revert(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions,
                                          std::optional<SessionID> chat, quint64 seq)
{
    TaskCount count(self);
    auto reverting = actions->revertOpenSession(seq);
    const std::optional<QString> text = co_await reverting;
    // Checked after the wait, during which the screen may have been destroyed. No text means there
    // is nothing to put back, and the draft stays as it is.
    if (!self || !text)
        co_return;
    // The message goes back into the composer of the chat it was taken from, also when another
    // chat was opened meanwhile.
    if (self->m_openSessionID == chat) {
        self->setDraft(*text);
    } else {
        // Taken out and stored again so that the attachments waiting in that chat survive; only
        // the text is replaced, as in the branch above.
        ChatDraft draft = self->m_drafts.take(chat);
        draft.text = *text;
        self->m_drafts.store(chat, std::move(draft));
    }
}

QCoro::Task<void> ChatScreenModel::note(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions,
                                        QString text, std::optional<QString> icon)
{
    TaskCount count(self);
    auto noting = actions->noteToOpenSession(std::move(text), std::move(icon));
    co_await noting;
}

QCoro::Task<void> ChatScreenModel::interruptTask(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions)
{
    TaskCount count(self);
    auto interrupting = actions->interruptOpenSession();
    co_await interrupting;
}

void ChatScreenModel::restartProvisioning()
{
    // The running task wakes from its sleep, refreshes once more and stops.
    m_provisioningWake.set(true);
    // The raised number makes a loop from an earlier start return at its next check, so that no
    // two of them go on polling side by side.
    provision(QPointer(this), ++m_provisioningGeneration);
}

QCoro::Task<void> ChatScreenModel::provision(QPointer<ChatScreenModel> self, quint64 generation)
{
    if (!self)
        co_return;
    const std::shared_ptr<ChatActions> actions = self->m_actions;
    while (true) {
        // Each round refreshes, publishes a changed state, decides whether to go on and then
        // sleeps. As the decision follows the refresh, an idle chat still gets one pass.
        auto refreshing = actions->refreshContainerDownload();
        const std::optional<ContainerDownloadProgress> progress = co_await refreshing;
        if (!self)
            co_return;
        if (progress != self->m_download) {
            self->m_download = progress;
            self->refreshProgress();
        }
        if (generation != self->m_provisioningGeneration || !isBusy(self->m_store.openSession()))
            co_return;
        // A new latch for each round, so that a late timer of an earlier round cannot cut this
        // sleep short. Either the timer or a set on m_provisioningWake ends it; the value passed
        // is not looked at, since the checks after the next refresh decide.
        AsyncLatch<bool> wake;
        self->m_provisioningWake = wake;
        QTimer::singleShot(self->m_provisioningInterval, self, [wake] { wake.set(false); });
        auto sleeping = wake.wait();
        co_await sleeping;
        if (!self)
            co_return;
    }
}

QString ChatScreenModel::emptyTranscriptLine(bool busy)
{
    return busy ? QStringLiteral("Starting the agent\u2026 its replies and tool calls appear here.")
                : QStringLiteral("No messages yet. Write to the agent below to start.");
}

void ChatScreenModel::jumpToLatest()
{
    m_follow->jumpButtonClicked();
    emit composerFocusRequested();
}

void ChatScreenModel::acceptApproval()
{
    // Nothing is accepted here: the signal leaves that to whoever listens, and without a waiting
    // approval it is not sent.
    if (approvalWaiting())
        emit approvalAcceptRequested();
}

} // namespace kelvane
