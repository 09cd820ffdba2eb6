#pragma once

#include "Chat/ChatDrafts.h"
#include "Chat/ComposerAttachment.h"
#include "Chat/TranscriptListModel.h"
#include "Domain/AgentEvent.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <span>

namespace kelvane {

class AppStore;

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

    Q_PROPERTY(QString openSessionID READ openSessionIDText NOTIFY openSessionIDChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool isControlProject READ isControlProject NOTIFY isControlProjectChanged)
    Q_PROPERTY(QString effectiveModel READ effectiveModel NOTIFY effectiveModelChanged)
    Q_PROPERTY(QString effectiveEffort READ effectiveEffort NOTIFY effectiveEffortChanged)
    // {usedTokens, windowTokens}, or undefined when the chat reported no context size.
    Q_PROPERTY(QVariant contextUsage READ contextUsageValue NOTIFY contextUsageChanged)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(int attachmentCount READ attachmentCount NOTIFY attachmentsChanged)
    // A new list for every chat opened, so that the list view starts afresh.
    Q_PROPERTY(kelvane::TranscriptListModel *transcript READ transcript NOTIFY transcriptChanged)

public:
    static constexpr QLatin1StringView kFallbackModel{"claude-opus-4-8[1m]"};
    static constexpr QLatin1StringView kFallbackEffort{"high"};

    explicit ChatScreenModel(AppStore &store, QObject *parent = nullptr);
    ~ChatScreenModel() override;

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

    [[nodiscard]] AppStore &store() const { return m_store; }
    [[nodiscard]] const std::optional<SessionID> &openSessionID() const { return m_openSessionID; }
    [[nodiscard]] QString openSessionIDText() const { return m_openSessionID ? m_openSessionID->rawValue() : QString(); }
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

    [[nodiscard]] TranscriptListModel *transcript() const { return m_transcript; }

signals:
    void openSessionIDChanged();
    void isBusyChanged();
    void isControlProjectChanged();
    void effectiveModelChanged();
    void effectiveEffortChanged();
    void contextUsageChanged();
    void draftChanged();
    void attachmentsChanged();
    void transcriptChanged();

private:
    void openChatChanged();
    void refreshDerived();
    void refreshContextUsage(qsizetype newFrom);
    void transcriptReplaced();
    void transcriptAppended(int first);
    void refreshFilters();
    void refreshWorktree();
    void setContextUsage(std::optional<ContextWindowUsage> usage);

    AppStore &m_store;
    std::optional<SessionID> m_openSessionID;
    bool m_isBusy = false;
    bool m_isControlProject = false;
    QString m_effectiveModel;
    QString m_effectiveEffort;
    std::optional<ContextWindowUsage> m_contextUsage;
    ChatDraft m_draft;
    ChatDrafts m_drafts;
    TranscriptListModel *m_transcript = nullptr;
};

} // namespace kelvane
