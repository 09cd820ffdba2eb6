/*
 * Decides the layout of the tovrix card and offers it to QML as read-only properties. The rules
 * are a plain function from Inputs to Card, kept apart from the QObject that feeds them:
 * TrunkCardModel holds the sheet's inputs, fills in the store's part on each refresh and publishes
 * the result. The layout properties share one changed() signal, while the fixed texts are
 * constants. update() has to name a project before the card can appear.
 */
#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class AppStore;

// What the project settings sheet's tovrix card shows.
namespace TrunkCardRules {

inline constexpr QLatin1StringView kTitle{"tovrix"};
inline constexpr QLatin1StringView kBadge{"BETA"};
inline constexpr QLatin1StringView kCaption{
    "tovrix is a version-control system built for agentic workflows. It lets Kelvane Control operate orders of "
    "magnitude faster and integrates with your existing Git repos, but may complicate some workflows."};
// Texts beyond ASCII are UTF-16 views: a Latin-1 view would turn their UTF-8 bytes into other letters.
inline constexpr QStringView kPerSessionNote{
    u"Unavailable with per-session containers \u2014 tovrix needs the shared primary container in this version."};
inline constexpr QStringView kServiceOffNote{u"Turn on the container service in Settings \u2192 Sandbox to use tovrix."};
inline constexpr QLatin1StringView kKeepWarmCaption{
    "Keep-warm window: a file you've stopped editing is handed to a waiting session after this long, even mid-chat. "
    "Lower = faster hand-off, more re-reads."};
inline constexpr QLatin1StringView kPrelandLabel{"Pre-land check"};
inline constexpr QStringView kPrelandPlaceholder{u"optional command \u2014 e.g. tovrix-check"};
// The check runs on this computer, where the trunk checkout is, not in the sandbox.
inline constexpr QLatin1StringView kPrelandCaption{
    "Runs here on this computer, not in the sandbox, before each edited file lands in trunk: a POSIX sh command "
    "run in the trunk checkout with the edited paths as its arguments. Non-zero exit rejects that edit back to "
    "the agent. Leave blank to land immediately."};
inline constexpr QLatin1StringView kRunningCaption{"Finish or stop this project's running chats before promoting."};
inline constexpr QLatin1StringView kPromoteCaption{
    "Squash everything currently on the trunk into your real branch as one commit. Trunk reaches your real branch "
    "only when you promote."};
inline constexpr QLatin1StringView kSwitchedOffCaption{
    "tovrix is off for this project, but its trunk still holds work your real branch does not have. Promote it "
    "to keep that work."};

// What card() decides from. The defaults give a hidden card, which refresh() relies on when there
// is no project or store. Otherwise refresh() overwrites running, trunkPending and promoting, so
// values the sheet puts there have no effect.
struct Inputs
{
    // False hides the card: card() returns before it sets any other field.
    bool controlled = false;
    bool serviceEnabled = false;
    // Rules tovrix out even while the service is on, and its note wins over the service note when
    // both apply.
    bool perSessionContainers = false;
    bool enabled = false;      // the toggle's working value
    bool trunkPending = false; // the store: the trunk holds work the base does not
    bool running = false;      // some unarchived chat of the project works
    bool promoting = false;
    // Goes into the title as it is: main gives "Promote trunk → main".
    QString savedDefaultBranch;
};

// Compared as a whole by refresh(), so a field added here takes part in deciding whether changed()
// is emitted.
struct Card
{
    bool shown = false;
    bool toggleEnabled = false;
    QString unavailableNote; // empty: none
    // Needs both enabled and toggleEnabled, so a project left on while the service is off shows no
    // options.
    bool showsOptions = false;
    // Also true without the options when the trunk still holds work: enabled false with
    // trunkPending true gives showsOptions false and showsPromote true.
    bool showsPromote = false;
    bool promoteEnabled = false;
    QString promoteTitle;
    QString promoteCaption;
    friend bool operator==(const Card &, const Card &) = default;
};

[[nodiscard]] Card card(const Inputs &inputs);

} // namespace TrunkCardRules

// The tovrix card of the project settings sheet: its layout from the sheet's working values and
// the store, and the promote button, which acts on the saved project at once.
class TrunkCardModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the project settings sheet")

    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool toggleEnabled READ toggleEnabled NOTIFY changed)
    Q_PROPERTY(QString unavailableNote READ unavailableNote NOTIFY changed)
    Q_PROPERTY(bool showsOptions READ showsOptions NOTIFY changed)
    Q_PROPERTY(bool showsPromote READ showsPromote NOTIFY changed)
    Q_PROPERTY(bool promoteEnabled READ promoteEnabled NOTIFY changed)
    Q_PROPERTY(bool promoting READ promoting NOTIFY changed)
    Q_PROPERTY(QString promoteTitle READ promoteTitle NOTIFY changed)
    Q_PROPERTY(QString promoteCaption READ promoteCaption NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString badge READ badge CONSTANT)
    Q_PROPERTY(QString caption READ caption CONSTANT)
    Q_PROPERTY(QString keepWarmCaption READ keepWarmCaption CONSTANT)
    Q_PROPERTY(QString prelandLabel READ prelandLabel CONSTANT)
    Q_PROPERTY(QString prelandPlaceholder READ prelandPlaceholder CONSTANT)
    Q_PROPERTY(QString prelandCaption READ prelandCaption CONSTANT)

public:
    explicit TrunkCardModel(AppStore &store, QObject *parent = nullptr);

    // The sheet's part of the inputs; the project none while the sheet is closed.
    void update(std::optional<ProjectID> project, TrunkCardRules::Inputs inputs);

    // The layout getters below return what the last refresh() stored and compute nothing, so they
    // agree with each other.
    [[nodiscard]] const TrunkCardRules::Card &card() const { return m_card; }
    [[nodiscard]] bool shown() const { return m_card.shown; }
    [[nodiscard]] bool toggleEnabled() const { return m_card.toggleEnabled; }
    [[nodiscard]] const QString &unavailableNote() const { return m_card.unavailableNote; }
    [[nodiscard]] bool showsOptions() const { return m_card.showsOptions; }
    [[nodiscard]] bool showsPromote() const { return m_card.showsPromote; }
    [[nodiscard]] bool promoteEnabled() const { return m_card.promoteEnabled; }
    [[nodiscard]] bool promoting() const { return m_promoting; }
    [[nodiscard]] const QString &promoteTitle() const { return m_card.promoteTitle; }
    [[nodiscard]] const QString &promoteCaption() const { return m_card.promoteCaption; }
    [[nodiscard]] static QString title() { return QString(TrunkCardRules::kTitle); }
    [[nodiscard]] static QString badge() { return QString(TrunkCardRules::kBadge); }
    [[nodiscard]] static QString caption() { return QString(TrunkCardRules::kCaption); }
    [[nodiscard]] static QString keepWarmCaption() { return QString(TrunkCardRules::kKeepWarmCaption); }
    [[nodiscard]] static QString prelandLabel() { return QString(TrunkCardRules::kPrelandLabel); }
    [[nodiscard]] static QString prelandPlaceholder() { return TrunkCardRules::kPrelandPlaceholder.toString(); }
    [[nodiscard]] static QString prelandCaption() { return QString(TrunkCardRules::kPrelandCaption); }

    Q_INVOKABLE void promote();
    // Does nothing unless the current card has promoteEnabled set. m_promoting goes up before the
    // store is awaited, which takes promoteEnabled down and so turns a repeated click away.
    QCoro::Task<void> runPromote();

signals:
    void changed();

private:
    void refresh();

    // Not owned; it goes null when the store is destroyed, after which refresh() falls back to the
    // hidden card.
    QPointer<AppStore> m_store;
    std::optional<ProjectID> m_project;
    // Kept so that a signal from the store can recompute the card without asking the sheet again.
    TrunkCardRules::Inputs m_inputs;
    TrunkCardRules::Card m_card;
    // True from the start of a promotion until it ends or update() names another project.
    bool m_promoting = false;
};

} // namespace kelvane
