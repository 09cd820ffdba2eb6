#pragma once

#include "Chat/ChatScreenModel.h"
#include "Composer/ComposerActions.h"
#include "Composer/ComposerAttachments.h"
#include "Composer/ComposerRules.h"
#include "Composer/SubmitKey.h"
#include "Projects/ProjectCloner.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <memory>

namespace kelvane {

class SettingsStore;

// The composer's text and attachments, kept per chat by the chat screen.
class ComposerDrafts
{
public:
    virtual ~ComposerDrafts() = default;
    [[nodiscard]] virtual QString draft(const SessionID &chat) const = 0;
    virtual void setDraft(const SessionID &chat, const QString &text) = 0;
    [[nodiscard]] virtual QList<ComposerAttachment> attachments(const SessionID &chat) const = 0;
    virtual void setAttachments(const SessionID &chat, const QList<ComposerAttachment> &attachments) = 0;
};

// Drafts held here, for a composer whose screen keeps none.
class ComposerDraftMap final : public ComposerDrafts
{
public:
    [[nodiscard]] QString draft(const SessionID &chat) const override { return m_drafts.value(chat); }
    void setDraft(const SessionID &chat, const QString &text) override { m_drafts.insert(chat, text); }
    [[nodiscard]] QList<ComposerAttachment> attachments(const SessionID &chat) const override
    {
        return m_attachments.value(chat);
    }
    void setAttachments(const SessionID &chat, const QList<ComposerAttachment> &attachments) override
    {
        m_attachments.insert(chat, attachments);
    }

private:
    QHash<SessionID, QString> m_drafts;
    QHash<SessionID, QList<ComposerAttachment>> m_attachments;
};

// The composer of one chat screen: its face, the draft of the open chat, attaching, sending
// and taking queued messages back. Messages go out through one queue in the order they were
// sent; a message stays held until the store has taken it and comes back into an empty
// composer when it could not be sent.
class ComposerModel : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    // Set in QML: the composer then works on this screen's drafts and its store.
    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged FINAL)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged FINAL)
    Q_PROPERTY(QVariantList attachments READ attachmentItems NOTIFY attachmentsChanged FINAL)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged FINAL)
    Q_PROPERTY(QString face READ faceName NOTIFY faceChanged FINAL)
    Q_PROPERTY(bool fieldEnabled READ fieldEnabled NOTIFY factsChanged FINAL)
    Q_PROPERTY(bool hasChat READ hasChat NOTIFY factsChanged FINAL)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY factsChanged FINAL)
    Q_PROPERTY(bool glowActive READ glowActive NOTIFY factsChanged FINAL)
    Q_PROPERTY(bool autoshipVisible READ autoshipVisible NOTIFY factsChanged FINAL)
    Q_PROPERTY(bool busy READ busy NOTIFY factsChanged FINAL)
    // Announced on its own: the other facts change at every turn start and end, and each read of
    // the list makes it anew in script.
    Q_PROPERTY(QVariantList queued READ queuedItems NOTIFY queuedChanged FINAL)
    Q_PROPERTY(bool hasQueued READ hasQueued NOTIFY queuedChanged FINAL)
    Q_PROPERTY(bool returnSends READ returnSends NOTIFY submitModeChanged FINAL)
    Q_PROPERTY(QString submitMode READ submitModeRaw NOTIFY submitModeChanged FINAL)
    Q_PROPERTY(QString sendHint READ sendHint NOTIFY sendHintChanged FINAL)
    // Why the open chat takes no message now; empty while it does.
    Q_PROPERTY(QString lockedHint READ lockedHint NOTIFY factsChanged FINAL)
    Q_PROPERTY(bool dropTargeted READ dropTargeted WRITE setDropTargeted NOTIFY dropTargetedChanged FINAL)
    // Where the attach chooser opens: the chat's worktree, else the folder its owner gave, else home.
    Q_PROPERTY(QUrl attachFolder READ attachFolder NOTIFY factsChanged FINAL)

public:
    // Made in QML: it takes the settings of its screen's store once the screen is set.
    explicit ComposerModel(QObject *parent = nullptr);
    // The settings give the submit key; throws std::invalid_argument without them.
    ComposerModel(std::shared_ptr<ComposerActions> actions, std::shared_ptr<ComposerDrafts> drafts,
                  SettingsStore *settings, QObject *parent = nullptr);
    ~ComposerModel() override;

    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    void setScreen(ChatScreenModel *screen);
    // The open chat as the screen and its store see it.
    // controlled remembers which project roots lie in the Control folder (a file-system look-up).
    [[nodiscard]] static ComposerFacts factsOf(const ChatScreenModel &screen, ProjectCloner::ControlledCache &controlled);

    // The chips' pictures come from an image provider, installed before any chip asks for one.
    void classBegin() override;
    void componentComplete() override {}

    void setActions(std::shared_ptr<ComposerActions> actions) { m_actions = std::move(actions); }
    void setDrafts(std::shared_ptr<ComposerDrafts> drafts);
    // The largest file taken; tests lower it.
    void setMaxFileBytes(qint64 bytes) { m_maxFileBytes = bytes; }

    [[nodiscard]] const ComposerFacts &facts() const { return m_facts; }
    void setFacts(ComposerFacts facts);
    [[nodiscard]] QUrl attachFolder() const;
    // The folder the attach chooser opens in when there is no worktree (the home bar's project).
    void setAttachFolder(const QString &folder);
    // The drafts changed behind the composer's back (another chat opened, a revert filled it).
    void reloadDraft();

    [[nodiscard]] QString text() const;
    void setText(const QString &text);
    [[nodiscard]] QList<ComposerAttachment> attachments() const;
    void setAttachments(const QList<ComposerAttachment> &attachments);
    [[nodiscard]] QVariantList attachmentItems() const;

    // Asks the field drawing this composer to take the keyboard focus.
    Q_INVOKABLE void requestFocus() { emit focusRequested(); }

    [[nodiscard]] bool canSend() const;
    [[nodiscard]] ComposerFace face() const { return ComposerRules::face(m_facts, canSend()); }
    [[nodiscard]] QString faceName() const { return ComposerRules::faceName(face()); }
    [[nodiscard]] bool fieldEnabled() const { return ComposerRules::fieldEnabled(m_facts); }
    [[nodiscard]] bool hasChat() const { return m_facts.chat.has_value(); }
    [[nodiscard]] QString placeholder() const { return ComposerRules::placeholder(m_facts); }
    [[nodiscard]] bool glowActive() const { return ComposerRules::glowActive(m_facts); }
    [[nodiscard]] bool autoshipVisible() const { return ComposerRules::autoshipVisible(m_facts); }
    [[nodiscard]] bool busy() const { return m_facts.busy; }
    [[nodiscard]] QVariantList queuedItems() const;
    [[nodiscard]] bool hasQueued() const { return !m_facts.queued.isEmpty(); }
    [[nodiscard]] SubmitKeyMode submitMode() const { return m_submitMode; }
    [[nodiscard]] bool returnSends() const { return m_submitMode == SubmitKeyMode::returnSends; }
    [[nodiscard]] QString submitModeRaw() const { return SubmitKey::rawValue(m_submitMode); }
    [[nodiscard]] QString sendHint() const;
    [[nodiscard]] const QString &lockedHint() const { return m_facts.lockedHint; }
    [[nodiscard]] bool dropTargeted() const { return m_dropTargeted; }
    void setDropTargeted(bool targeted);

    // Messages waiting in this screen's queue, not yet handed to the store.
    [[nodiscard]] qsizetype outgoingCount() const { return qsizetype(m_outgoing.size()); }

    // Trims the draft; with neither text nor attachments, or while the chat is locked, nothing
    // happens. Otherwise the composer is emptied at once and the message queued for sending.
    Q_INVOKABLE void send();
    Q_INVOKABLE void cancelQueued(const QString &id);
    Q_INVOKABLE void interrupt();
    Q_INVOKABLE void unarchive();
    Q_INVOKABLE void removeAttachment(const QString &id);
    // Picked in the file dialog.
    Q_INVOKABLE void attachUrls(const QList<QUrl> &urls);
    // From a paste or a drop; appended, in order, when made.
    void attachContent(ComposerAttachments::MimeContent content);

    // Awaitable forms, for tests and for the screen's own tasks.
    QCoro::Task<void> cancelQueuedMessage(QUuid id);
    // Nothing waits to be attached or sent.
    [[nodiscard]] bool idle() const { return !m_draining && !m_attachingBusy; }

signals:
    void focusRequested();
    void screenChanged();
    void textChanged();
    void attachmentsChanged();
    void canSendChanged();
    void faceChanged();
    void factsChanged();
    void queuedChanged();
    void submitModeChanged();
    void sendHintChanged();
    void dropTargetedChanged();
    // A message left the composer: the transcript scrolls to its end.
    void scrollToBottomRequested();

private:
    struct Outgoing
    {
        SessionID chat;
        QString draft; // as typed, given back on failure
        QString text;  // trimmed and prepared, as sent
        QList<ComposerAttachment> attachments;
    };
    struct Attaching
    {
        SessionID chat;
        ComposerAttachments::MimeContent content;
    };

    static QCoro::Task<void> drainOutgoing(QPointer<ComposerModel> self);
    static QCoro::Task<void> drainAttaching(QPointer<ComposerModel> self);
    static QCoro::Task<void> runCancel(QPointer<ComposerModel> self, QUuid id);
    static QCoro::Task<void> runAction(std::shared_ptr<ComposerActions> actions, SessionID chat, int action);

    void giveBack(const Outgoing &message);
    [[nodiscard]] bool composerEmpty(const SessionID &chat) const;
    void setDraftOf(const SessionID &chat, const QString &text);
    void setAttachmentsOf(const SessionID &chat, const QList<ComposerAttachment> &attachments);
    void useSettings(SettingsStore *settings);
    void readSubmitMode();
    void announceDraft(bool textToo);

    void refreshFromScreen();

    QPointer<ChatScreenModel> m_screen;
    std::shared_ptr<ComposerActions> m_actions;
    std::shared_ptr<ComposerDrafts> m_drafts;
    SettingsStore *m_settings = nullptr;
    ComposerFacts m_facts;
    QString m_attachFolder;
    SubmitKeyMode m_submitMode = SubmitKeyMode::modifierSends;
    std::optional<SessionID> m_autoCheckedChat;
    bool m_dropTargeted = false;
    bool m_lastCanSend = false;
    ComposerFace m_lastFace = ComposerFace::send;
    qint64 m_maxFileBytes = ComposerAttachments::kMaxFileBytes;
    QList<QUuid> m_published; // pasted images whose thumbnails are offered
    ProjectCloner::ControlledCache m_controlled; // cleared when the projects change

    std::deque<Outgoing> m_outgoing;
    bool m_draining = false;
    std::deque<Attaching> m_attaching;
    bool m_attachingBusy = false;
};

} // namespace kelvane
