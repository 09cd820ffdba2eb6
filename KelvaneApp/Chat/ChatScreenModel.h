#pragma once

#include "Async/AsyncLatch.h"
#include "Chat/ChatActions.h"
#include "Chat/ChatDrafts.h"
#include "Chat/LeftFilesCard.h"
#include "Chat/ProgressLine.h"
#include "Chat/ScrollFollowController.h"
#include "Chat/SummaryCardRoom.h"
#include "Chat/TranscriptListModel.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Projects/ProjectCloner.h"
#include "Records/Project.h"
#include "Records/Session.h"
#include "Session/ComposerAttachment.h"
#include "Terminal/TerminalCommandBus.h"
#include "TranscriptView/SummaryCard.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace kelvane {

class AppStore;
class DesktopIntegration;

// How much of the model's context window the chat's last report used.
struct ContextWindowUsage final
{
    qint64 usedTokens = 0;
    qint64 windowTokens = 0;
    friend bool operator==(const ContextWindowUsage &, const ContextWindowUsage &) = default;
};

// The state of the chat screen of one window and the values it derives from the open chat.
// The pieces of the screen (header, transcript, approval bars, composer) read and write it
// under these names; the store stays the only source of the chat itself.
//
// The composer's text and attachments are kept per chat: opening another chat stores the
// draft of the one left and brings back the draft of the one opened, so that a message
// written for one chat is never sent to another.
class ChatScreenModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(QString openSessionID READ openSessionIDText NOTIFY openSessionIDChanged FINAL)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged FINAL)
    Q_PROPERTY(bool isControlProject READ isControlProject NOTIFY isControlProjectChanged FINAL)
    Q_PROPERTY(QString effectiveModel READ effectiveModel NOTIFY effectiveModelChanged FINAL)
    Q_PROPERTY(QString effectiveEffort READ effectiveEffort NOTIFY effectiveEffortChanged FINAL)
    // {usedTokens, windowTokens}, or undefined when the chat reported no context size.
    Q_PROPERTY(QVariant contextUsage READ contextUsageValue NOTIFY contextUsageChanged FINAL)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged FINAL)
    Q_PROPERTY(int attachmentCount READ attachmentCount NOTIFY attachmentsChanged FINAL)

    // The transcript: a new list for every chat opened, so that the list view starts afresh.
    Q_PROPERTY(kelvane::TranscriptListModel *transcript READ transcript NOTIFY transcriptChanged FINAL)
    Q_PROPERTY(kelvane::ScrollFollowController *follow READ follow CONSTANT FINAL)
    // The files the open chat's sandbox left when it was stopped for a full disk.
    Q_PROPERTY(kelvane::LeftFilesCard *leftFiles READ leftFiles CONSTANT FINAL)
    Q_PROPERTY(bool transcriptEmpty READ transcriptEmpty NOTIFY transcriptEmptyChanged FINAL)
    // The line an open chat with no rows shows in their place.
    Q_PROPERTY(QString emptyTranscriptText READ emptyTranscriptText NOTIFY isBusyChanged FINAL)
    Q_PROPERTY(bool hasResponse READ hasResponse NOTIFY hasResponseChanged FINAL)
    Q_PROPERTY(int scrollToBottomRequest READ scrollToBottomRequest NOTIFY scrollToBottomRequestChanged FINAL)
    Q_PROPERTY(bool canRevert READ canRevert NOTIFY canRevertChanged FINAL)
    Q_PROPERTY(qreal paneWidth READ paneWidth WRITE setPaneWidth NOTIFY paneWidthChanged FINAL)
    Q_PROPERTY(qreal paneHeight READ paneHeight WRITE setPaneHeight NOTIFY paneHeightChanged FINAL)
    // "none", "beside" (right of the text column) or "above" (in a band above the list).
    Q_PROPERTY(QString cardPlacement READ cardPlacement NOTIFY cardPlacementChanged FINAL)
    Q_PROPERTY(bool summaryExpanded READ summaryExpanded WRITE setSummaryExpanded NOTIFY summaryExpandedChanged FINAL)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY summaryChanged FINAL)
    Q_PROPERTY(bool summarizing READ summarizing NOTIFY summaryChanged FINAL)
    Q_PROPERTY(bool summaryCompleted READ summaryCompleted NOTIFY summaryChanged FINAL)
    // What the summary card draws (SummaryCardFacts), a property each: the card's bindings read
    // them compiled, where a map would be converted anew into script objects at every change.
    Q_PROPERTY(qreal summaryCardWidth READ summaryCardWidth NOTIFY summaryCardChanged FINAL)
    // The most the card may take of the pane's height, and whether it gives way (SummaryCardRoom).
    Q_PROPERTY(qreal summaryCardMaxHeight READ summaryCardMaxHeight NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardHidden READ summaryCardHidden NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardAtBottom READ summaryCardAtBottom NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(QString summaryCardIcon READ summaryCardIcon NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardIconSuccess READ summaryCardIconSuccess NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(QString summaryCardTitle READ summaryCardTitle NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardSpinner READ summaryCardSpinner NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardClickable READ summaryCardClickable NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardRefreshShown READ summaryCardRefreshShown NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(QString summaryCardChevron READ summaryCardChevron NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(bool summaryCardBodyShown READ summaryCardBodyShown NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(QString summaryCardBodyMarkdown READ summaryCardBodyMarkdown NOTIFY summaryCardChanged FINAL)
    Q_PROPERTY(QString summaryCardBodyPlaceholder READ summaryCardBodyPlaceholder NOTIFY summaryCardChanged FINAL)
    // The card's words for a screen reader, the summary's included while the card is folded.
    Q_PROPERTY(QString summaryCardAccessibleText READ summaryCardAccessibleText NOTIFY summaryCardChanged FINAL)

    // The working line.
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressTextChanged FINAL)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY progressTextChanged FINAL)
    Q_PROPERTY(bool progressDots READ progressDots NOTIFY progressTextChanged FINAL)

    // The first pending request: "none", "approval" or "question".
    Q_PROPERTY(QString approvalBar READ approvalBar NOTIFY firstApprovalChanged FINAL)
    Q_PROPERTY(QString firstApprovalID READ firstApprovalIDText NOTIFY firstApprovalChanged FINAL)
    // A permission request (not a question) waits: Return in the empty composer allows it.
    Q_PROPERTY(bool approvalWaiting READ approvalWaiting NOTIFY firstApprovalChanged FINAL)

    // Dialogs.
    Q_PROPERTY(bool renaming READ renaming NOTIFY renamingChanged FINAL)
    Q_PROPERTY(QString renameDraft READ renameDraft WRITE setRenameDraft NOTIFY renameDraftChanged FINAL)
    Q_PROPERTY(bool reverting READ reverting NOTIFY revertSeqChanged FINAL)

public:
    static constexpr QLatin1StringView kFallbackModel{"claude-opus-4-8[1m]"};
    static constexpr QLatin1StringView kFallbackEffort{"high"};
    static constexpr qreal kContentMaxWidth = 900;
    static constexpr qreal kTranscriptInset = 28;
    static constexpr qreal kSummaryCardMaxWidth = 240;
    static constexpr qreal kSummaryCardColumnGap = 12;
    static constexpr std::chrono::milliseconds kProvisioningInterval{1000};
    static constexpr QLatin1StringView kLoginNote{"Started claude /login in a terminal window"};
    static constexpr QLatin1StringView kPanelLoginNote{"Started claude /login in the terminal"};
    static constexpr QLatin1StringView kLoginCommand{"claude /login"};

    // The actions default to the store's and the desktop to this machine's.
    explicit ChatScreenModel(AppStore &store, QObject *parent = nullptr);
    ~ChatScreenModel() override;

    void setActions(std::shared_ptr<ChatActions> actions);
    void setDesktop(std::shared_ptr<DesktopIntegration> desktop);
    // The window's terminal panel: the sign-in reveals it and types the login there instead of
    // opening a terminal program.
    void setTerminal(std::function<void()> revealTerminal, TerminalCommandBus *bus);
    [[nodiscard]] const std::shared_ptr<DesktopIntegration> &desktop() const { return m_desktop; }
    void setProvisioningInterval(std::chrono::milliseconds interval) { m_provisioningInterval = interval; }

    // The rules, over values.
    [[nodiscard]] static bool isBusy(const std::optional<Session> &session);
    [[nodiscard]] static QString effectiveModel(const std::optional<Session> &session,
                                                const std::optional<QString> &defaultModel);
    [[nodiscard]] static QString effectiveEffort(const std::optional<Session> &session,
                                                 const std::optional<QString> &defaultEffort, const QString &model,
                                                 bool controlProject);
    // Walks back from the newest event to the first that carries a context size.
    [[nodiscard]] static std::optional<ContextWindowUsage> contextUsage(std::span<const AgentEvent> events,
                                                                        const QString &model);
    // The context size an event reports: absent when it carries none.
    [[nodiscard]] static std::optional<qint64> contextSize(const AgentEvent &event);
    // "none", "approval" or "question": only the first request gets a bar.
    [[nodiscard]] static QString approvalBarFor(const QList<ApprovalRequest> &approvals);
    [[nodiscard]] static bool cardFitsBeside(qreal paneWidth);
    [[nodiscard]] static QString cardPlacementFor(bool shown, qreal paneWidth);
    [[nodiscard]] static bool isResponse(const AgentEvent &event);
    // The summary card rests expanded for a chat that runs or waits for the user.
    [[nodiscard]] static bool summaryShouldRestExpanded(const std::optional<Session> &session);

    [[nodiscard]] AppStore &store() const { return m_store; }
    [[nodiscard]] const std::optional<SessionID> &openSessionID() const { return m_openSessionID; }
    [[nodiscard]] QString openSessionIDText() const
    {
        return m_openSessionID ? m_openSessionID->rawValue() : QString();
    }
    [[nodiscard]] bool isBusy() const { return m_isBusy; }
    [[nodiscard]] bool isControlProject() const { return m_isControlProject; }
    [[nodiscard]] const QString &effectiveModel() const { return m_effectiveModel; }
    [[nodiscard]] const QString &effectiveEffort() const { return m_effectiveEffort; }
    [[nodiscard]] const std::optional<ContextWindowUsage> &contextUsage() const { return m_contextUsage; }
    [[nodiscard]] QVariant contextUsageValue() const;

    [[nodiscard]] const QString &draft() const { return m_draft.text; }
    void setDraft(const QString &text);
    [[nodiscard]] const QList<ComposerAttachment> &attachments() const { return m_draft.attachments; }
    void setAttachments(QList<ComposerAttachment> attachments);
    [[nodiscard]] int attachmentCount() const { return int(m_draft.attachments.size()); }
    [[nodiscard]] const ChatDrafts &storedDrafts() const { return m_drafts; }
    // The draft of any chat: the open chat's as shown, another's as stored. A message that
    // could not be sent goes back into the chat it was written in, also after a switch.
    [[nodiscard]] ChatDraft draftOf(const std::optional<SessionID> &chat) const;
    void setDraftOf(const std::optional<SessionID> &chat, ChatDraft draft);

    [[nodiscard]] TranscriptListModel *transcript() const { return m_transcript; }
    // A presenter for another list of rows, wired to this screen as the transcript's is.
    [[nodiscard]] TranscriptRowPresenter *makeRowPresenter(TranscriptListModel *list);
    [[nodiscard]] ScrollFollowController *follow() const { return m_follow; }
    [[nodiscard]] LeftFilesCard *leftFiles() const { return m_leftFiles; }
    [[nodiscard]] bool transcriptEmpty() const { return m_transcriptEmpty; }
    [[nodiscard]] QString emptyTranscriptText() const { return emptyTranscriptLine(m_isBusy); }
    [[nodiscard]] static QString emptyTranscriptLine(bool busy);
    [[nodiscard]] bool hasResponse() const { return m_hasResponse; }
    [[nodiscard]] int scrollToBottomRequest() const { return m_scrollToBottomRequest; }
    [[nodiscard]] bool canRevert() const { return m_canRevert; }
    [[nodiscard]] qreal paneWidth() const { return m_paneWidth; }
    void setPaneWidth(qreal width);
    [[nodiscard]] qreal paneHeight() const { return m_paneHeight; }
    void setPaneHeight(qreal height);
    [[nodiscard]] const QString &cardPlacement() const { return m_cardPlacement; }
    // Whether the card is open as the chat holds it; in a short pane it may still show folded.
    [[nodiscard]] bool summaryExpanded() const { return m_summaryExpanded; }
    // The user opens or folds the card; the open chat keeps that until the user changes it.
    void setSummaryExpanded(bool expanded);
    [[nodiscard]] const std::optional<SessionID> &summaryStatusSession() const { return m_summaryStatusSession; }
    [[nodiscard]] QString summaryText() const;
    [[nodiscard]] bool summarizing() const;
    // The chat's last turn completed its work (not left waiting for an answer).
    [[nodiscard]] bool summaryCompleted() const;
    [[nodiscard]] const SummaryCardFacts &summaryCard() const { return m_summaryCard; }
    [[nodiscard]] qreal summaryCardWidth() const { return m_summaryCard.width; }
    [[nodiscard]] qreal summaryCardMaxHeight() const { return m_summaryRoom.maxHeight; }
    [[nodiscard]] bool summaryCardFolded() const { return m_summaryRoom.folded; }
    [[nodiscard]] bool summaryCardHidden() const { return m_summaryRoom.hidden; }
    [[nodiscard]] bool summaryCardAtBottom() const { return m_summaryRoom.atBottom; }
    [[nodiscard]] const QString &summaryCardIcon() const { return m_summaryCard.icon; }
    [[nodiscard]] bool summaryCardIconSuccess() const { return m_summaryCard.iconTint == QLatin1String("success"); }
    [[nodiscard]] const QString &summaryCardTitle() const { return m_summaryCard.title; }
    [[nodiscard]] bool summaryCardSpinner() const { return m_summaryCard.spinner; }
    [[nodiscard]] bool summaryCardClickable() const { return m_summaryCard.clickable; }
    [[nodiscard]] bool summaryCardRefreshShown() const { return m_summaryCard.refreshShown; }
    [[nodiscard]] const QString &summaryCardChevron() const { return m_summaryCard.chevron; }
    [[nodiscard]] bool summaryCardBodyShown() const { return m_summaryCard.bodyShown; }
    [[nodiscard]] const QString &summaryCardBodyMarkdown() const { return m_summaryCard.bodyMarkdown; }
    [[nodiscard]] const QString &summaryCardBodyPlaceholder() const { return m_summaryCard.bodyPlaceholder; }
    [[nodiscard]] const QString &summaryCardAccessibleText() const { return m_summaryAccessibleText; }
    // The title, then the body shown or (folded) the summary, as plain text.
    [[nodiscard]] static QString summaryAccessibleText(const SummaryCardFacts &card, const QString &summary);
    // The card's regenerate button.
    Q_INVOKABLE void regenerateSummary();
    // A click on the card's header: opens it as shown (also one folded for lack of room) or folds it.
    Q_INVOKABLE void toggleSummaryCard();

    [[nodiscard]] const QString &progressText() const { return m_progressText; }
    [[nodiscard]] QString progressLabel() const { return ProgressLine::label(m_progressText).text; }
    [[nodiscard]] bool progressDots() const { return ProgressLine::label(m_progressText).dots; }
    [[nodiscard]] const std::optional<ContainerDownloadProgress> &containerDownload() const { return m_download; }

    [[nodiscard]] const QString &approvalBar() const { return m_approvalBar; }
    [[nodiscard]] bool approvalWaiting() const { return m_approvalBar == u"approval"; }
    [[nodiscard]] const std::optional<ApprovalID> &firstApprovalID() const { return m_firstApprovalID; }
    [[nodiscard]] QString firstApprovalIDText() const
    {
        return m_firstApprovalID ? m_firstApprovalID->rawValue() : QString();
    }

    [[nodiscard]] bool renaming() const { return m_renaming; }
    [[nodiscard]] const QString &renameDraft() const { return m_renameDraft; }
    void setRenameDraft(const QString &text);
    [[nodiscard]] bool reverting() const { return m_revertSeq.has_value(); }
    [[nodiscard]] const std::optional<quint64> &revertSeq() const { return m_revertSeq; }

    // The composer's send asks the transcript to jump to its end.
    Q_INVOKABLE void requestScrollToBottom();
    // The header's rename button: the dialog opens with the chat's title.
    Q_INVOKABLE void beginRename();
    Q_INVOKABLE void confirmRename();
    Q_INVOKABLE void cancelRename();
    // A row's revert action; refused while the chat is busy or archived.
    Q_INVOKABLE void requestRevert(qint64 seq);
    Q_INVOKABLE void confirmRevert();
    Q_INVOKABLE void cancelRevert();
    // The rows' "Log in" button: Claude Code's login in a terminal window of its own.
    Q_INVOKABLE void startClaudeLogin();
    Q_INVOKABLE void interrupt();
    // The keyboard goes to the open chat's composer (after an answer, a chat opened by keyboard).
    Q_INVOKABLE void requestComposerFocus() { emit composerFocusRequested(); }
    // The jump button: to the end, and the keyboard back to the composer (the button goes away).
    Q_INVOKABLE void jumpToLatest();
    // Return in the composer during an approval: the bar presses its default button.
    Q_INVOKABLE void acceptApproval();
    // For the working line's dots, at a Unix time in milliseconds.
    Q_INVOKABLE static int ellipsisPhaseAt(double unixMilliseconds);

    // The tasks started by the dialogs and the login, for tests that wait for them.
    [[nodiscard]] qint64 tasksRunning() const { return m_tasksRunning; }

signals:
    void composerFocusRequested();
    void approvalAcceptRequested();
    void openSessionIDChanged();
    void isBusyChanged();
    void isControlProjectChanged();
    void effectiveModelChanged();
    void effectiveEffortChanged();
    void contextUsageChanged();
    void draftChanged();
    void attachmentsChanged();
    void transcriptChanged();
    void transcriptEmptyChanged();
    void hasResponseChanged();
    void scrollToBottomRequestChanged();
    void canRevertChanged();
    void paneWidthChanged();
    void paneHeightChanged();
    void cardPlacementChanged();
    void summaryExpandedChanged();
    void summaryChanged();
    void summaryCardChanged();
    void progressTextChanged();
    void firstApprovalChanged();
    void renamingChanged();
    void renameDraftChanged();
    void revertSeqChanged();
    void tasksRunningChanged();

private:
    struct TaskCount;

    void openChatChanged();
    void refreshDerived();
    void refreshContextUsage(qsizetype newFrom);
    void refreshResponse(qsizetype newFrom);
    void refreshTranscriptFacts(qsizetype newFrom);
    void refreshProgress();
    void refreshApprovals();
    void refreshCardPlacement();
    void applySummaryExpanded(bool expanded);
    void refreshSummaryCard();
    void transcriptReplaced();
    void transcriptAppended(int first);
    void refreshFilters();
    void refreshWorktree();
    void refreshLeftFiles();
    void setContextUsage(std::optional<ContextWindowUsage> usage);
    void setRenaming(bool on);
    void setRevertSeq(std::optional<quint64> seq);
    void restartProvisioning();

    static QCoro::Task<void> provision(QPointer<ChatScreenModel> self, quint64 generation);
    static QCoro::Task<void> rename(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions,
                                    QString title);
    static QCoro::Task<void> revert(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions,
                                    std::optional<SessionID> chat, quint64 seq);
    static QCoro::Task<void> note(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions, QString text,
                                  std::optional<QString> icon);
    static QCoro::Task<void> interruptTask(QPointer<ChatScreenModel> self, std::shared_ptr<ChatActions> actions);

    AppStore &m_store;
    std::shared_ptr<ChatActions> m_actions;
    std::shared_ptr<DesktopIntegration> m_desktop;
    std::function<void()> m_revealTerminal;
    QPointer<TerminalCommandBus> m_terminalBus;
    std::optional<SessionID> m_openSessionID;
    std::optional<SessionStatus> m_status; // of the open record, for the status watcher
    std::optional<SessionID> m_statusOf;   // the chat whose record m_status was read from
    bool m_isBusy = false;
    bool m_isControlProject = false;
    // Whether the open chat's root lies in the Control folder: asked once per root until the
    // projects change, not at every streamed event.
    ProjectCloner::ControlledCache m_controlled;
    QString m_effectiveModel;
    QString m_effectiveEffort;
    std::optional<ContextWindowUsage> m_contextUsage;
    ChatDraft m_draft;
    ChatDrafts m_drafts;

    TranscriptListModel *m_transcript = nullptr;
    ScrollFollowController *m_follow = nullptr;
    LeftFilesCard *m_leftFiles = nullptr;
    qsizetype m_eventCount = 0;
    bool m_transcriptEmpty = true;
    bool m_hasResponse = false;
    int m_scrollToBottomRequest = 0;
    bool m_canRevert = false;
    qreal m_paneWidth = 0;
    qreal m_paneHeight = 0;
    SummaryCardRoom m_summaryRoom;
    QString m_cardPlacement = QStringLiteral("none");
    bool m_summaryExpanded = false;
    // How each chat's card was left, by chat id: a chat opened again shows it so.
    QHash<QString, bool> m_summaryExpandedByChat;
    QHash<SessionID, bool> m_greeted; // new chats whose composer has taken the keyboard
    std::optional<SessionID> m_summaryStatusSession;
    SummaryCardFacts m_summaryCard;
    QString m_summaryAccessibleText;

    QString m_progressText;
    std::optional<ContainerDownloadProgress> m_download;
    QString m_approvalBar = QStringLiteral("none");
    std::optional<ApprovalID> m_firstApprovalID;

    bool m_renaming = false;
    QString m_renameDraft;
    std::optional<quint64> m_revertSeq;

    std::chrono::milliseconds m_provisioningInterval = kProvisioningInterval;
    quint64 m_provisioningGeneration = 0;
    AsyncLatch<bool> m_provisioningWake; // set to cut the current sleep short
    qint64 m_tasksRunning = 0;
};

} // namespace kelvane
