#pragma once

// The decisions of the sidebar's rows, as plain functions over values, so they are tested
// without a window: texts, marks, fills, menus, the recents line, the switcher, the panes, the
// project header's badges, integrate button and move status.

#include "AppStore/SessionSummary.h"
#include "AppStore/StoreValues.h"
#include "Base/Timestamp.h"
#include "Domain/SessionStatus.h"
#include "Records/Project.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

enum class SidebarMode { recents, intelligence, control };

[[nodiscard]] QString rawValue(SidebarMode mode);
[[nodiscard]] std::optional<SidebarMode> sidebarModeFromRaw(const QString &raw);

namespace SidebarRules {

inline constexpr qsizetype kRecentsShown = 8;
inline constexpr double kRecentWindowSeconds = 86400;
inline constexpr qsizetype kCollapsedSessionLimit = 3;
inline constexpr double kMoveStallSeconds = 45;
inline constexpr double kArchivedChatOpacity = 0.7;
inline constexpr double kMovingOpacity = 0.45;
inline constexpr double kPaneFade = 22;

// ---- Chat rows ----

// The status words of a chat; "Done" only for a chat awaiting input whose turn completed.
[[nodiscard]] QString statusWords(SessionStatus status, std::optional<TurnDisposition> disposition);
// "+12 −3" when at least one file changed, else empty.
[[nodiscard]] QString diffText(const std::optional<DiffStat> &diff);
[[nodiscard]] bool showsShippingBox(const SessionSummary &summary);

enum class AutoshipWarning { none, failed, conflict };
[[nodiscard]] AutoshipWarning autoshipWarning(const SessionSummary &summary);
[[nodiscard]] QString autoshipWarningLabel(AutoshipWarning warning);

enum class RowFill { none, attention, unseen };
// Attention wins over the unseen completion.
[[nodiscard]] RowFill rowFill(const SessionSummary &summary);
[[nodiscard]] double attentionOpacity(bool reduceMotion, bool pulsing);

// The Zezariruv mark: an orchestra effort in a loaded project that lies in the Control folder.
[[nodiscard]] bool orchestraActive(const SessionSummary &summary, std::optional<bool> projectControlled);

struct MenuItem final
{
    QString action; // empty for a divider
    QString title;
    QString icon;
    bool destructive = false;

    [[nodiscard]] bool isDivider() const { return action.isEmpty(); }
    friend bool operator==(const MenuItem &, const MenuItem &) = default;
};

// Chat actions, named by the menu.
inline constexpr auto kMarkDone = "markDone";
inline constexpr auto kFavorite = "favorite";
inline constexpr auto kUnfavorite = "unfavorite";
inline constexpr auto kArchive = "archive";
inline constexpr auto kUnarchive = "unarchive";
inline constexpr auto kDelete = "delete";

[[nodiscard]] QList<MenuItem> chatMenu(const SessionSummary &summary);

// A chat row's swipe actions: the same actions as its menu's. Leading (revealed by a swipe to
// the right): favourite, performed by a full swipe. Trailing: delete, only in a sidebar at least
// kSwipeDeleteWidth wide, then archive; a full swipe there performs nothing.
struct SwipeAction final
{
    QString action;
    QString title;
    QString icon;
    QString tint; // "yellow", "gray", or "" for the destructive role's own
    bool destructive = false;

    friend bool operator==(const SwipeAction &, const SwipeAction &) = default;
};

inline constexpr double kSwipeDeleteWidth = 360;

[[nodiscard]] QList<SwipeAction> leadingSwipe(const SessionSummary &summary);
[[nodiscard]] QList<SwipeAction> trailingSwipe(const SessionSummary &summary, bool wideSidebar);

// ---- Recents ----

// The summary line under the clock: the recent count over all chats, then what the shown
// recents are doing.
[[nodiscard]] QString recentsSummary(const QList<SessionSummary> &shown, qsizetype recentCount);
// Awaiting approval, or awaiting input after a turn classified as awaiting input.
[[nodiscard]] bool needsYou(const SessionSummary &summary);

// ---- Project list ----

[[nodiscard]] QString collapseToggleText(qsizetype total, bool collapsed);
[[nodiscard]] QString archivedHeaderText(qsizetype count);
[[nodiscard]] QString archivedProjectsHeaderText(qsizetype count);
// The chats of a project that count as running for its trunk: not archived and working.
[[nodiscard]] bool anyRunning(const QList<SessionSummary> &chats);

// ---- Project header ----

enum class ProjectBadge { none, control, sandbox };
[[nodiscard]] ProjectBadge projectBadge(bool controlled, bool sandboxEnabled);
[[nodiscard]] QString projectBadgeHelp(ProjectBadge badge, const QString &name);
[[nodiscard]] QString tovrixHelp(const QString &name);
[[nodiscard]] QString projectButtonHelp(const QString &name, bool moving);

// Project actions, named by the menu.
inline constexpr auto kRename = "rename";
inline constexpr auto kConvert = "convert";
inline constexpr auto kArchiveProject = "archiveProject";
inline constexpr auto kUnarchiveProject = "unarchiveProject";
inline constexpr auto kDeleteProject = "deleteProject";

[[nodiscard]] QList<MenuItem> projectMenu(bool controlled);
[[nodiscard]] QList<MenuItem> archivedProjectMenu();

struct IntegrateInputs final
{
    QString name;
    QString defaultBranch;
    bool moving = false;
    bool promoting = false;
    bool running = false;
    bool pending = false;
    std::optional<QString> failure; // read only while pending
};

enum class IntegrateLabel { spinner, failure, pending, integrated };

struct IntegrateButton final
{
    IntegrateLabel label = IntegrateLabel::integrated;
    bool enabled = false;
    QString help;

    friend bool operator==(const IntegrateButton &, const IntegrateButton &) = default;
};

[[nodiscard]] IntegrateButton integrateButton(const IntegrateInputs &inputs);

// Stalled: not cancelling and no report for more than 45 s; a report from the future is fresh.
[[nodiscard]] bool moveStalled(const MoveProgress &progress, Timestamp now);
// 0 to 1; NaN reads 0.
[[nodiscard]] double clampedFraction(double fraction);

// ---- Mode switcher ----

[[nodiscard]] QString modeLabel(SidebarMode mode);

struct SwitcherInputs final
{
    SidebarMode selected = SidebarMode::recents;
    bool active = false;
    qint64 waiting = 0;
    bool frozen = false;
    bool deadlocked = false;
};

enum class SegmentTint { primary, secondary, frozen, attention };
enum class GlowColour { none, white, frozenBlue, attention };

struct Segment final
{
    SidebarMode mode = SidebarMode::recents;
    QString label;
    QString icon;
    bool selected = false;
    bool glow = false;
    GlowColour glowColour = GlowColour::none;
    SegmentTint tint = SegmentTint::secondary;
    QString help;

    friend bool operator==(const Segment &, const Segment &) = default;
};

[[nodiscard]] QString switcherHelp(SidebarMode mode, const SwitcherInputs &inputs);
[[nodiscard]] Segment segment(SidebarMode mode, const SwitcherInputs &inputs);
[[nodiscard]] QList<Segment> segments(const SwitcherInputs &inputs);

// ---- Panes ----

// As tall as the content up to the maximum; the maximum until the content is measured.
[[nodiscard]] double paneBodyHeight(double maxBodyHeight, double measured);
[[nodiscard]] bool paneScrollable(double maxBodyHeight, double measured);

// Where each project lies, for the projects listed by a name another project has too: its
// folder, with the home folder written "~". Projects of a name of their own are left out.
[[nodiscard]] QHash<ProjectID, QString> namesakePlaces(const QList<Project> &projects, const QString &home);

} // namespace SidebarRules

} // namespace kelvane
