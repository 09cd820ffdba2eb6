#pragma once

#include "ChatHeader/StatusLine.h"
#include "ChatHeader/TurnReadouts.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>


namespace kelvane {

class AppStore;
class ChatScreenModel;
class Theme;

// The chat header of one chat screen: the title and its rename, the status line (dot and
// word, tokens, turn clock, diff, autoship and lock-wait pills), and the pieces of the
// composer's status row (branch or trunk label, whether the provider status indicator shows).
// Rebuilt from the store whenever something it reads changes; it keeps no state of its own.
// The rename button opens the chat screen's rename dialog.
// Not final: QML makes its instances through a subclass of its own.
class ChatHeaderModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged)

    Q_PROPERTY(bool hasChat READ hasChat NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // Announced on their own: they change at every turn start and end, the rest seldom.
    Q_PROPERTY(QString statusWord READ statusWord NOTIFY statusChanged)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY statusChanged)
    Q_PROPERTY(QString tokensText READ tokensText NOTIFY readoutsChanged)
    Q_PROPERTY(QString timerText READ timerText NOTIFY readoutsChanged)
    Q_PROPERTY(QString timerHint READ timerHint NOTIFY readoutsChanged)
    Q_PROPERTY(QString diffText READ diffText NOTIFY changed)
    Q_PROPERTY(bool shipPillShown READ shipPillShown NOTIFY changed)
    Q_PROPERTY(QString shipPillTitle READ shipPillTitle NOTIFY changed)
    Q_PROPERTY(QString shipPillIcon READ shipPillIcon NOTIFY changed)
    Q_PROPERTY(bool shipPillAttention READ shipPillAttention NOTIFY changed)
    Q_PROPERTY(bool waitingShown READ waitingShown NOTIFY changed)
    Q_PROPERTY(QString branchText READ branchText NOTIFY changed)
    Q_PROPERTY(QString branchHint READ branchHint NOTIFY changed)
    Q_PROPERTY(QString projectText READ projectText NOTIFY changed)
    Q_PROPERTY(QString worktreeText READ worktreeText NOTIFY changed)
    Q_PROPERTY(QString worktreeHint READ worktreeHint NOTIFY changed)
    Q_PROPERTY(bool tovrixActive READ tovrixActive NOTIFY changed)
    Q_PROPERTY(bool showsStatusIndicator READ showsStatusIndicator NOTIFY changed)

    // Fixed texts.
    Q_PROPERTY(QString renameHint READ renameHint CONSTANT)
    Q_PROPERTY(QString shipPillHint READ shipPillHint CONSTANT)
    Q_PROPERTY(QString waitingTitle READ waitingTitle CONSTANT)
    Q_PROPERTY(QString waitingHint READ waitingHint CONSTANT)
    Q_PROPERTY(QString tokensHint READ tokensHint CONSTANT)
    Q_PROPERTY(QString tovrixText READ tovrixText CONSTANT)
    Q_PROPERTY(QString tovrixHint READ tovrixHint CONSTANT)

public:
    explicit ChatHeaderModel(QObject *parent = nullptr);
    ~ChatHeaderModel() override;

    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    void setScreen(ChatScreenModel *screen);
    void setTheme(Theme *theme);
    void setClock(TurnReadouts::Clock now) { m_readouts.setClock(std::move(now)); }

    // What the store does not publish yet: the merge queue's state per chat and the providers'
    // status feeds.
    void setShipStages(QHash<SessionID, ShipStage> stages);
    // The chats waiting in a file-lock queue; the screen's store sets them whenever they change.
    void setWaitingForAccess(QSet<SessionID> waiting);
    void setIncidentLookup(StatusLine::IncidentLookup lookup);

    [[nodiscard]] bool hasChat() const { return m_hasChat; }
    [[nodiscard]] const QString &title() const { return m_title; }
    [[nodiscard]] const QString &statusWord() const { return m_statusWord; }
    [[nodiscard]] QColor statusColor() const;
    [[nodiscard]] const QString &tokensText() const { return m_readouts.tokensText(); }
    [[nodiscard]] const QString &timerText() const { return m_readouts.timerText(); }
    [[nodiscard]] const QString &timerHint() const { return m_readouts.timerHint(); }
    [[nodiscard]] const TurnReadouts &readouts() const { return m_readouts; }
    [[nodiscard]] const QString &diffText() const { return m_diffText; }
    [[nodiscard]] bool shipPillShown() const { return m_shipPill.has_value(); }
    [[nodiscard]] QString shipPillTitle() const { return m_shipPill ? m_shipPill->title : QString(); }
    [[nodiscard]] QString shipPillIcon() const { return m_shipPill ? m_shipPill->icon : QString(); }
    [[nodiscard]] bool shipPillAttention() const { return m_shipPill && m_shipPill->attention; }
    [[nodiscard]] bool waitingShown() const { return m_waitingShown; }
    [[nodiscard]] const QString &branchText() const { return m_branch.text; }
    [[nodiscard]] const QString &branchHint() const { return m_branch.hint; }
    [[nodiscard]] const QString &projectText() const { return m_place.project; }
    [[nodiscard]] const QString &worktreeText() const { return m_place.worktree; }
    [[nodiscard]] const QString &worktreeHint() const { return m_place.worktreeHint; }
    [[nodiscard]] bool tovrixActive() const { return m_tovrixActive; }
    [[nodiscard]] bool showsStatusIndicator() const { return m_showsStatusIndicator; }

    [[nodiscard]] static QString renameHint() { return QString::fromUtf8(StatusLine::kRenameHint); }
    [[nodiscard]] static QString shipPillHint() { return QString::fromUtf8(StatusLine::kShipPillHint); }
    [[nodiscard]] static QString waitingTitle() { return QString::fromUtf8(StatusLine::kWaitingTitle); }
    [[nodiscard]] static QString waitingHint() { return QString::fromUtf8(StatusLine::kWaitingHint); }
    [[nodiscard]] static QString tokensHint() { return QString::fromUtf8(TurnReadoutRules::kTokensHint); }
    [[nodiscard]] static QString tovrixText() { return QString::fromUtf8(StatusLine::kTovrixText); }
    [[nodiscard]] static QString tovrixHint() { return QString::fromUtf8(StatusLine::kTovrixHint); }

    // Rebuilds every fact from the store now.
    void refresh();

signals:
    void screenChanged();
    void changed();
    void statusChanged();
    void readoutsChanged();

private:
    void refreshReadouts();

    QPointer<ChatScreenModel> m_screen;
    QPointer<Theme> m_theme;
    QList<QMetaObject::Connection> m_connections;
    TurnReadouts m_readouts;

    QHash<SessionID, ShipStage> m_shipStages;
    QSet<SessionID> m_waitingForAccess;
    StatusLine::IncidentLookup m_incidents;

    bool m_hasChat = false;
    QString m_title = QStringLiteral("Session");
    QString m_statusWord;
    SessionStatus m_status = SessionStatus::idle;
    std::optional<TurnDisposition> m_disposition;
    QString m_diffText;
    std::optional<StatusLine::ShipPill> m_shipPill;
    bool m_waitingShown = false;
    StatusLine::BranchLabel m_branch;
    StatusLine::WorkPlace m_place;
    bool m_tovrixActive = false;
    bool m_showsStatusIndicator = true;
};

} // namespace kelvane
