#pragma once

#include "Chat/ChatScreenModel.h"
#include "Domain/SessionStatus.h"
#include "Worktrees/Worktree.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <optional>
#include <utility>

namespace kelvane {

class AppStore;

// What the chat toolbar's "Git" menu shows and how its results read.
namespace GitMenuRules {

inline constexpr QLatin1StringView kHelp{"Merge, or open this chat's worktree for any git command"};
inline constexpr QLatin1StringView kTovrixHeader{"tovrix"};
inline constexpr QLatin1StringView kReleaseLocksTitle{"Release File Locks"};
inline constexpr QLatin1StringView kReleaseLocksHelp{
    "Clear this chat's hold on its changed files so other agents waiting on them can proceed. Use if a lock persists "
    "after the work stalls; the lock re-arms once this chat merges or edits again."};
// A UTF-16 view: the dash is beyond what a Latin-1 view can hold.
inline constexpr QStringView kReleasedNote{u"Released file locks \u2014 agents waiting on these files can proceed."};

struct Inputs
{
    bool chatOpen = false;
    std::optional<SessionStatus> status; // the open chat's
    bool tovrixActive = false;           // the open chat's project uses the trunk
    bool projectRunning = false;         // some unarchived chat of that project works
    bool onTrunk = false;                // the open chat works in the project's trunk worktree
    bool integrating = false;
    bool promoting = false;
    QString targetBranch = QStringLiteral("main");
    QString promoteTarget = QStringLiteral("main");
};

struct State
{
    bool menuEnabled = true;
    bool tovrixShown = false;
    QString integrateChatTitle;
    bool integrateChatEnabled = false;
    QString integrateTrunkTitle;
    bool integrateTrunkEnabled = false;
    QString mergeHeader;
    bool mergeShown = true;
    friend bool operator==(const State &, const State &) = default;
};

[[nodiscard]] State state(const Inputs &inputs);
[[nodiscard]] QString strategyTitle(IntegrationStrategy strategy);
// The note of an integration: its text and symbol. targetBranch is read after it returned;
// failure is why it failed, when the store said.
[[nodiscard]] std::pair<QString, QString> integrateNote(IntegrationStrategy strategy,
                                                        const std::optional<IntegrationResult> &result,
                                                        const QString &targetBranch, const QString &failure = {});
// The note of a promotion; on failure the banner's text when the store left one.
[[nodiscard]] std::pair<QString, QString> promoteNote(bool wholeTrunk, bool promoted,
                                                      const std::optional<QString> &banner, const QString &target);

} // namespace GitMenuRules

// The integration, promotion and lock sections of the chat toolbar's "Git" menu. Each action
// runs in a task of its own and writes its note into the chat it was started on, whichever chat
// is open when it ends. Not final: QML makes its instances through a subclass of its own.
class GitMenuModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(bool menuEnabled READ menuEnabled NOTIFY menuEnabledChanged)
    Q_PROPERTY(bool tovrixShown READ tovrixShown NOTIFY tovrixShownChanged)
    Q_PROPERTY(QString integrateChatTitle READ integrateChatTitle NOTIFY integrateChatTitleChanged)
    Q_PROPERTY(bool integrateChatEnabled READ integrateChatEnabled NOTIFY integrateChatEnabledChanged)
    Q_PROPERTY(QString integrateTrunkTitle READ integrateTrunkTitle NOTIFY integrateTrunkTitleChanged)
    Q_PROPERTY(bool integrateTrunkEnabled READ integrateTrunkEnabled NOTIFY integrateTrunkEnabledChanged)
    Q_PROPERTY(QString mergeHeader READ mergeHeader NOTIFY mergeHeaderChanged)
    Q_PROPERTY(bool mergeShown READ mergeShown NOTIFY mergeShownChanged)
    Q_PROPERTY(bool integrating READ integrating NOTIFY integratingChanged)
    Q_PROPERTY(bool promoting READ promoting NOTIFY promotingChanged)
    Q_PROPERTY(QString help READ help CONSTANT)
    Q_PROPERTY(QString tovrixHeader READ tovrixHeader CONSTANT)
    Q_PROPERTY(QString releaseLocksTitle READ releaseLocksTitle CONSTANT)
    Q_PROPERTY(QString releaseLocksHelp READ releaseLocksHelp CONSTANT)

public:
    explicit GitMenuModel(QObject *parent = nullptr);
    ~GitMenuModel() override;

    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    void setScreen(ChatScreenModel *screen);
    // Tests: the store without a chat screen.
    void setStore(AppStore *store);

    [[nodiscard]] bool menuEnabled() const { return m_state.menuEnabled; }
    [[nodiscard]] bool tovrixShown() const { return m_state.tovrixShown; }
    [[nodiscard]] const QString &integrateChatTitle() const { return m_state.integrateChatTitle; }
    [[nodiscard]] bool integrateChatEnabled() const { return m_state.integrateChatEnabled; }
    [[nodiscard]] const QString &integrateTrunkTitle() const { return m_state.integrateTrunkTitle; }
    [[nodiscard]] bool integrateTrunkEnabled() const { return m_state.integrateTrunkEnabled; }
    [[nodiscard]] const QString &mergeHeader() const { return m_state.mergeHeader; }
    [[nodiscard]] bool mergeShown() const { return m_state.mergeShown; }
    [[nodiscard]] bool integrating() const { return m_integrating; }
    [[nodiscard]] bool promoting() const { return m_promoting; }
    [[nodiscard]] static QString help() { return QString(GitMenuRules::kHelp); }
    [[nodiscard]] static QString tovrixHeader() { return QString(GitMenuRules::kTovrixHeader); }
    [[nodiscard]] static QString releaseLocksTitle() { return QString(GitMenuRules::kReleaseLocksTitle); }
    [[nodiscard]] static QString releaseLocksHelp() { return QString(GitMenuRules::kReleaseLocksHelp); }

    // "squash", "merge" or "rebase".
    Q_INVOKABLE void integrate(const QString &strategy);
    Q_INVOKABLE void promoteSession();
    Q_INVOKABLE void promoteTrunk();
    Q_INVOKABLE void releaseLocks();

    // The same, awaitable.
    QCoro::Task<void> runIntegrate(IntegrationStrategy strategy);
    QCoro::Task<void> runPromote(bool wholeTrunk);
    QCoro::Task<void> runReleaseLocks();

    void refresh();

signals:
    void screenChanged();
    // One per property: a turn starting or ending changes one or two of them, and the menu's
    // other bindings need not be evaluated again.
    void menuEnabledChanged();
    void tovrixShownChanged();
    void integrateChatTitleChanged();
    void integrateChatEnabledChanged();
    void integrateTrunkTitleChanged();
    void integrateTrunkEnabledChanged();
    void mergeHeaderChanged();
    void mergeShownChanged();
    void integratingChanged();
    void promotingChanged();

private:
    [[nodiscard]] AppStore *store() const;
    [[nodiscard]] GitMenuRules::Inputs inputs() const;
    void connectStore(AppStore *store);
    void setIntegrating(bool on);
    void setPromoting(bool on);

    QPointer<ChatScreenModel> m_screen;
    QPointer<AppStore> m_store;
    QList<QMetaObject::Connection> m_connections;
    GitMenuRules::State m_state;
    bool m_integrating = false;
    bool m_promoting = false;
};

} // namespace kelvane
