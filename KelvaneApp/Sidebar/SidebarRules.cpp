/*
 * Turns chat summaries, project facts and switcher state into the texts, icons, menus, tints and
 * flags that the sidebar draws. The functions keep no state of their own: the current time, the
 * home folder and whether the sidebar is wide all come in as arguments. Larger results are put
 * together from smaller ones, so segments calls segment for each mode, which in turn takes its
 * words from modeLabel and switcherHelp, and recentsSummary counts with needsYou. Menu and swipe
 * entries carry the action constants of the header, so the same operation has the same name in
 * both places.
 */
#include "SidebarRules.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>

namespace kelvane {

// sidebarModeFromRaw compares against these strings, so changing one changes both directions
// together, and a string kept from before the change is no longer recognised.
QString rawValue(SidebarMode mode)
{
    switch (mode) {
    case SidebarMode::recents: return QStringLiteral("recents");
    case SidebarMode::intelligence: return QStringLiteral("intelligence");
    case SidebarMode::control: return QStringLiteral("control");
    }
    return {};
}

// Tries each listed mode and compares its raw name exactly, so "Recents" with a capital gives
// nullopt. A mode added to the enum must also join this list, or its own raw name will not read
// back.
std::optional<SidebarMode> sidebarModeFromRaw(const QString &raw)
{
    for (SidebarMode mode : {SidebarMode::recents, SidebarMode::intelligence, SidebarMode::control})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

namespace SidebarRules {

namespace {

// A default MenuItem has an empty action, which is exactly what isDivider tests.
MenuItem divider()
{
    return {};
}

} // namespace

QString statusWords(SessionStatus status, std::optional<TurnDisposition> disposition)
{
    // An absent disposition never equals completed, so a chat that awaits input without one keeps
    // its ordinary status name.
    if (status == SessionStatus::awaitingInput && disposition == TurnDisposition::completed)
        return QStringLiteral("Done");
    return displayName(status);
}

QString diffText(const std::optional<DiffStat> &diff)
{
    // The file count alone decides: a diff with no changed files gives an empty text even if its
    // line counts are not zero.
    if (!diff || diff->filesChanged < 1)
        return {};
    return QStringLiteral("+%1 \u2212%2").arg(diff->added).arg(diff->removed);
}

bool showsShippingBox(const SessionSummary &summary)
{
    // Either warning flag hides the box, so a row never has both the box and a warning from
    // autoshipWarning.
    return summary.lastEventWasAutoship && !summary.autoShipFailed && !summary.autoShipConflict;
}

AutoshipWarning autoshipWarning(const SessionSummary &summary)
{
    // Failure is tested first, so a chat with both flags set reports the failure and not the
    // conflict.
    if (summary.autoShipFailed)
        return AutoshipWarning::failed;
    if (summary.autoShipConflict)
        return AutoshipWarning::conflict;
    return AutoshipWarning::none;
}

QString autoshipWarningLabel(AutoshipWarning warning)
{
    switch (warning) {
    case AutoshipWarning::none: return {};
    case AutoshipWarning::failed: return QStringLiteral("Autoship failed \u2014 turned off");
    case AutoshipWarning::conflict: return QStringLiteral("Autoship conflict \u2014 needs attention, still armed");
    }
    return {};
}

RowFill rowFill(const SessionSummary &summary)
{
    if (summary.needsAttention())
        return RowFill::attention;
    if (summary.unseenCompletion)
        return RowFill::unseen;
    return RowFill::none;
}

double attentionOpacity(bool reduceMotion, bool pulsing)
{
    // With reduced motion the pulse phase is ignored and a fixed value between the two ends of the
    // pulse is used.
    if (reduceMotion)
        return 0.18;
    return pulsing ? 0.3 : 0.1;
}

bool orchestraActive(const SessionSummary &summary, std::optional<bool> projectControlled)
{
    // A project whose state is unknown (nullopt) counts as not controlled, so the mark stays off.
    return summary.isOrchestra() && projectControlled.value_or(false);
}

QList<MenuItem> chatMenu(const SessionSummary &summary)
{
    QList<MenuItem> items;
    // This is the case in which statusWords does not say "Done" for a chat awaiting input, a
    // missing disposition included. The divider is added only together with the entry, so the menu
    // never begins with one.
    if (summary.status == SessionStatus::awaitingInput && summary.disposition != TurnDisposition::completed) {
        items << MenuItem{QLatin1String(kMarkDone), QStringLiteral("Mark Done"), QStringLiteral("checkmark.circle")};
        items << divider();
    }
    // Favourite and archive are toggles: the menu offers only the direction that changes the
    // current state.
    if (summary.favorite)
        items << MenuItem{QLatin1String(kUnfavorite), QStringLiteral("Unfavorite"), QStringLiteral("star.slash")};
    else
        items << MenuItem{QLatin1String(kFavorite), QStringLiteral("Favorite"), QStringLiteral("star")};
    if (summary.archived)
        items << MenuItem{QLatin1String(kUnarchive), QStringLiteral("Unarchive"), QStringLiteral("tray.and.arrow.up")};
    else
        items << MenuItem{QLatin1String(kArchive), QStringLiteral("Archive"), QStringLiteral("archivebox")};
    items << divider();
    items << MenuItem{QLatin1String(kDelete), QStringLiteral("Delete"), QStringLiteral("trash"), true};
    return items;
}

QList<SwipeAction> leadingSwipe(const SessionSummary &summary)
{
    if (summary.favorite)
        return {SwipeAction{QLatin1String(kUnfavorite), QStringLiteral("Unfavorite"), QStringLiteral("star.slash"),
                            QStringLiteral("yellow")}};
    return {SwipeAction{QLatin1String(kFavorite), QStringLiteral("Favorite"), QStringLiteral("star"), QStringLiteral("yellow")}};
}

QList<SwipeAction> trailingSwipe(const SessionSummary &summary, bool wideSidebar)
{
    QList<SwipeAction> actions;
    // Delete goes in first, ahead of the archive toggle. The caller decides what counts as wide;
    // no width is compared here. The empty tint leaves the colour to the destructive role.
    if (wideSidebar)
        actions << SwipeAction{QLatin1String(kDelete), QStringLiteral("Delete"), QStringLiteral("trash"), QString(), true};
    if (summary.archived)
        actions << SwipeAction{QLatin1String(kUnarchive), QStringLiteral("Unarchive"), QStringLiteral("tray.and.arrow.up"),
                               QStringLiteral("gray")};
    else
        actions << SwipeAction{QLatin1String(kArchive), QStringLiteral("Archive"), QStringLiteral("archivebox"),
                               QStringLiteral("gray")};
    return actions;
}

bool needsYou(const SessionSummary &summary)
{
    // Narrower than the Mark Done condition in chatMenu: a chat awaiting input with no disposition
    // can be marked done but is not counted as needing you.
    return summary.status == SessionStatus::awaitingApproval
        || (summary.status == SessionStatus::awaitingInput && summary.disposition == TurnDisposition::awaitingInput);
}

QString recentsSummary(const QList<SessionSummary> &shown, qsizetype recentCount)
{
    // The shown list decides this, so the text appears even if recentCount is above zero.
    if (shown.isEmpty())
        return QStringLiteral("No recent chats");
    qsizetype working = 0;
    qsizetype needing = 0;
    for (const SessionSummary &s : shown) {
        if (s.status == SessionStatus::provisioning || s.status == SessionStatus::running)
            ++working;
        if (needsYou(s))
            ++needing;
    }
    // The first number comes from recentCount, the others from the shown chats only, and zero
    // counts are left out. With recentCount 12, two shown chats running and one awaiting approval,
    // the line reads "12 recent · 2 working · 1 needs you".
    QStringList parts{QStringLiteral("%1 recent").arg(recentCount)};
    if (working > 0)
        parts << QStringLiteral("%1 working").arg(working);
    if (needing > 0)
        parts << QStringLiteral("%1 need%2 you").arg(needing).arg(needing == 1 ? QStringLiteral("s") : QString());
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString collapseToggleText(qsizetype total, bool collapsed)
{
    if (!collapsed)
        return QStringLiteral("Show less");
    // Counts the chats beyond the collapsed limit of 3: a total of 10 gives "Show 7 more". The
    // lower bound of 0 keeps a total under the limit from giving a negative number.
    return QStringLiteral("Show %1 more").arg(std::max<qsizetype>(0, total - kCollapsedSessionLimit));
}

QString archivedHeaderText(qsizetype count)
{
    return QStringLiteral("Archived (%1)").arg(count);
}

QString archivedProjectsHeaderText(qsizetype count)
{
    return QStringLiteral("Archived Projects (%1)").arg(count);
}

bool anyRunning(const QList<SessionSummary> &chats)
{
    for (const SessionSummary &s : chats)
        if (!s.archived && hasTurnInFlight(s.status))
            return true;
    return false;
}

ProjectBadge projectBadge(bool controlled, bool sandboxEnabled)
{
    // Control wins: a controlled project with its sandbox enabled shows only the control badge.
    if (controlled)
        return ProjectBadge::control;
    return sandboxEnabled ? ProjectBadge::sandbox : ProjectBadge::none;
}

QString projectBadgeHelp(ProjectBadge badge, const QString &name)
{
    switch (badge) {
    case ProjectBadge::none: return {};
    case ProjectBadge::control: return name + QStringLiteral(" is a Kelvane Control project");
    case ProjectBadge::sandbox: return name + QStringLiteral(" runs sessions in a sandbox container");
    }
    return {};
}

QString tovrixHelp(const QString &name)
{
    // The name is joined with + and not passed through arg, so a project name containing something
    // like "%1" appears unchanged.
    return QStringLiteral("tovrix is on for ") + name
        + QStringLiteral(" \u2014 edits version continuously in a shared workspace.");
}

QString projectButtonHelp(const QString &name, bool moving)
{
    if (moving)
        return name + QStringLiteral(" is moving\u2026");
    return QStringLiteral("Open ") + name + QStringLiteral("'s overview");
}

QList<MenuItem> projectMenu(bool controlled)
{
    QList<MenuItem> items{MenuItem{QLatin1String(kRename), QStringLiteral("Rename\u2026"), QStringLiteral("pencil")}};
    // Converting is offered only while the project is not yet controlled; the other entries do not
    // depend on it.
    if (!controlled)
        items << MenuItem{QLatin1String(kConvert), QStringLiteral("Convert to Kelvane Control\u2026"), QStringLiteral("atom")};
    items << divider();
    items << MenuItem{QLatin1String(kArchiveProject), QStringLiteral("Archive Project"), QStringLiteral("archivebox")};
    items << MenuItem{QLatin1String(kDeleteProject), QStringLiteral("Delete Project\u2026"), QStringLiteral("trash"), true};
    return items;
}

QList<MenuItem> archivedProjectMenu()
{
    return {MenuItem{QLatin1String(kUnarchiveProject), QStringLiteral("Unarchive Project"), QStringLiteral("tray.and.arrow.up")},
            divider(),
            MenuItem{QLatin1String(kDeleteProject), QStringLiteral("Delete Project\u2026"), QStringLiteral("trash"), true}};
}

IntegrateButton integrateButton(const IntegrateInputs &in)
{
    // A failure left over from earlier is dropped once nothing is pending, so it can affect
    // neither the label, the enabled state nor the help below.
    const std::optional<QString> failure = in.pending ? in.failure : std::nullopt;
    IntegrateButton button;
    // The first match wins: a running promotion hides a failure, and a failure hides the plain
    // pending label.
    if (in.promoting)
        button.label = IntegrateLabel::spinner;
    else if (failure)
        button.label = IntegrateLabel::failure;
    else if (in.pending)
        button.label = IntegrateLabel::pending;
    else
        button.label = IntegrateLabel::integrated;

    // Needs pending work and neither a move nor a promotion under way. Running chats block the
    // button only while there is no failure: pending and running alone leaves it disabled, but the
    // same inputs with a failure enable it.
    button.enabled = !(in.moving || in.promoting || (!failure && in.running) || !in.pending);

    // The help depends on pending, failure and running only. Moving and promoting disable the
    // button without changing this text.
    if (in.pending && failure)
        button.help = *failure + QStringLiteral(" (Couldn't integrate automatically.)");
    else if (in.pending && !in.running)
        button.help = QStringLiteral("Integrate ") + in.name + QStringLiteral("'s tovrix trunk into ") + in.defaultBranch
            + QStringLiteral(" \u2014 squash the trunk into your real branch as one commit.");
    else if (in.pending)
        button.help = QStringLiteral("Finish or stop ") + in.name + QStringLiteral("'s running chats before integrating.");
    else
        button.help = in.name + QStringLiteral("'s tovrix trunk is fully integrated into ") + in.defaultBranch
            + QStringLiteral(" \u2014 nothing to promote.");
    return button;
}

bool moveStalled(const MoveProgress &progress, Timestamp now)
{
    if (progress.canceling)
        return false;
    // The comparison is strict, so a report exactly 45 seconds old is not yet stalled. A report
    // from the future gives a negative age and passes as fresh.
    return now.secondsSince(progress.updatedAt) > kMoveStallSeconds;
}

double clampedFraction(double fraction)
{
    // NaN needs its own test because std::clamp compares with less-than, which is false for NaN,
    // and would hand it back unchanged.
    if (std::isnan(fraction))
        return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

QString modeLabel(SidebarMode mode)
{
    switch (mode) {
    case SidebarMode::recents: return QStringLiteral("Recents");
    case SidebarMode::intelligence: return QStringLiteral("Queue");
    case SidebarMode::control: return QStringLiteral("Control");
    }
    return {};
}

QString switcherHelp(SidebarMode mode, const SwitcherInputs &in)
{
    // A negative count is treated as an empty queue.
    const qint64 waiting = std::max<qint64>(0, in.waiting);
    switch (mode) {
    case SidebarMode::recents: return QStringLiteral("Recent chats across every project");
    case SidebarMode::control:
        return in.deadlocked
            ? QStringLiteral("Kelvane Control \u2014 file-lock deadlock detected; release one holder to break it")
            : QStringLiteral("Kelvane Control \u2014 container, autoship, file locks, and git activity");
    case SidebarMode::intelligence:
        // The order sets the priority: frozen, then waiting, then active. Three requests read "3
        // held" in a frozen queue and "3 waiting" otherwise, even while the model is busy.
        if (in.frozen && waiting >= 1)
            return QStringLiteral("Summary model requests \u2014 queue frozen \u2014 %1 held").arg(waiting);
        if (in.frozen)
            return QStringLiteral("Summary model requests \u2014 queue frozen");
        if (waiting >= 1)
            return QStringLiteral("Summary model requests \u2014 %1 waiting").arg(waiting);
        if (in.active)
            return QStringLiteral("Summary model requests \u2014 the model is busy");
        return QStringLiteral("Summary model requests: titles and summaries waiting for the language model");
    }
    return {};
}

Segment segment(SidebarMode mode, const SwitcherInputs &in)
{
    Segment s;
    s.mode = mode;
    s.label = modeLabel(mode);
    s.selected = mode == in.selected;
    s.help = switcherHelp(mode, in);
    // Holds the tint for the unselected case; the branches may replace it, and the last step uses
    // it only if the segment is not selected.
    SegmentTint unselectedTint = SegmentTint::secondary;
    switch (mode) {
    case SidebarMode::recents:
        s.icon = QStringLiteral("clock");
        break;
    case SidebarMode::intelligence:
        // Frozen overrides active: the blue glow is on whether or not the model is working.
        if (in.frozen) {
            s.icon = QStringLiteral("snowflake");
            s.glow = true;
            s.glowColour = GlowColour::frozenBlue;
            unselectedTint = SegmentTint::frozen;
        } else {
            s.icon = QStringLiteral("sparkles");
            s.glow = in.active;
            s.glowColour = in.active ? GlowColour::white : GlowColour::none;
        }
        break;
    case SidebarMode::control:
        s.icon = QStringLiteral("atom");
        s.glow = in.deadlocked;
        s.glowColour = in.deadlocked ? GlowColour::attention : GlowColour::none;
        if (in.deadlocked)
            unselectedTint = SegmentTint::attention;
        break;
    }
    // Selection replaces only the tint. The icon and glow set above remain, so a frozen queue or a
    // deadlock still shows on the selected segment.
    s.tint = s.selected ? SegmentTint::primary : unselectedTint;
    return s;
}

QList<Segment> segments(const SwitcherInputs &inputs)
{
    return {segment(SidebarMode::recents, inputs), segment(SidebarMode::intelligence, inputs),
            segment(SidebarMode::control, inputs)};
}

double paneBodyHeight(double maxBodyHeight, double measured)
{
    // Zero or less means not measured yet. With a maximum of 300, measured heights of 0, 120 and
    // 500 give 300, 120 and 300.
    return measured > 0 ? std::min(maxBodyHeight, measured) : maxBodyHeight;
}

bool paneScrollable(double maxBodyHeight, double measured)
{
    // The half unit of slack keeps rounding in the measured height from making a fitting pane
    // scroll: with a maximum of 300, 300.4 does not scroll and 300.6 does.
    return measured > maxBodyHeight + 0.5;
}

QHash<ProjectID, QString> namesakePlaces(const QList<Project> &projects, const QString &home)
{
    // A first pass counts the names, since a project's namesake may come later in the list. Names
    // are case-folded, so "Web" and "web" count as the same name and both get a place.
    QHash<QString, int> named;
    for (const Project &p : projects)
        ++named[p.name.toCaseFolded()];
    QHash<ProjectID, QString> places;
    for (const Project &p : projects) {
        if (named.value(p.name.toCaseFolded()) < 2)
            continue;
        QString place = p.rootPath;
        // The slash keeps sibling folders apart: with home "/home/u", "/home/u/app" becomes
        // "~/app" while "/home/u2/app" stays whole. Without the empty test, an empty home would
        // match any path starting with a slash and put "~" before it.
        if (!home.isEmpty() && (place == home || place.startsWith(home + QLatin1Char('/'))))
            place = QLatin1Char('~') + place.mid(home.size());
        places.insert(p.id(), place);
    }
    return places;
}

} // namespace SidebarRules

} // namespace kelvane
