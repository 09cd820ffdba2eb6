/*
 * Turns SidebarRow values into a flat list model that QML can draw. setRows() matches new rows to
 * old ones by key, and changedRoles() narrows each change to the roles that differ, so a delegate
 * updates no more than it must. data() reads through value(), and so does the comparison wherever
 * it has no cheaper test. Colours and swipe actions also depend on the palette, the dark flag and
 * the sidebar's width; these are not part of a row, so their setters announce the affected roles
 * themselves.
 */
#include "SidebarListModel.h"

#include "Theme/AppTheme.h"

#include <QtCore/QVariantMap>

#include <utility>

namespace kelvane {

namespace {

using namespace SidebarRules;

QVariantList menuItemsValue(const QList<MenuItem> &items)
{
    QVariantList list;
    for (const MenuItem &item : items)
        list << QVariantMap{{QStringLiteral("action"), item.action},
                            {QStringLiteral("title"), item.title},
                            {QStringLiteral("icon"), item.icon},
                            {QStringLiteral("destructive"), item.destructive}};
    return list;
}

QVariantList swipeValue(const QList<SwipeAction> &actions)
{
    QVariantList list;
    for (const SwipeAction &action : actions)
        list << QVariantMap{{QStringLiteral("action"), action.action},
                            {QStringLiteral("title"), action.title},
                            {QStringLiteral("icon"), action.icon},
                            {QStringLiteral("tint"), action.tint},
                            {QStringLiteral("destructive"), action.destructive}};
    return list;
}

// A row that carries a chat gets the chat menu whatever its kind; the kind decides just for the
// others, and kinds besides the two project ones have no menu.
QList<MenuItem> menuOf(const SidebarRow &row)
{
    if (row.chat)
        return chatMenu(*row.chat);
    if (row.kind == SidebarRowKind::projectHeader)
        return projectMenu(row.header.controlled);
    if (row.kind == SidebarRowKind::archivedProject)
        return archivedProjectMenu();
    return {};
}

// The roles that colour() answers. A new colour role has to be added here, in colour(), in value()
// and in the list coloursChanged() sends.
bool isColour(int role)
{
    return role == SidebarListModel::StatusColorRole || role == SidebarListModel::AccentRole
           || role == SidebarListModel::AttentionRole || role == SidebarListModel::SuccessRole;
}

// Whether two rows' colours can differ under one palette.
bool colourInputsDiffer(const SidebarRow &a, const SidebarRow &b)
{
    if (a.controlled != b.controlled || a.chat.has_value() != b.chat.has_value())
        return true;
    // These are the two chat fields colour() reads, so changes elsewhere in a chat skip building
    // palettes.
    return a.chat && (a.chat->status != b.chat->status || a.chat->disposition != b.chat->disposition);
}

// The switch has no default, so compilers can warn about an unhandled value; the empty return
// covers numbers outside the enum.
QString fillName(RowFill fill)
{
    switch (fill) {
    case RowFill::none: return QStringLiteral("none");
    case RowFill::attention: return QStringLiteral("attention");
    case RowFill::unseen: return QStringLiteral("unseen");
    }
    return {};
}

QString badgeName(ProjectBadge badge)
{
    switch (badge) {
    case ProjectBadge::none: return QStringLiteral("none");
    case ProjectBadge::control: return QStringLiteral("control");
    case ProjectBadge::sandbox: return QStringLiteral("sandbox");
    }
    return {};
}

QString integrateName(IntegrateLabel label)
{
    switch (label) {
    case IntegrateLabel::spinner: return QStringLiteral("spinner");
    case IntegrateLabel::failure: return QStringLiteral("failure");
    case IntegrateLabel::pending: return QStringLiteral("pending");
    case IntegrateLabel::integrated: return QStringLiteral("integrated");
    }
    return {};
}

} // namespace

// Both functions start out callable, with the standard palette and dark colours, because colour()
// calls them unchecked and an empty std::function throws std::bad_function_call.
SidebarListModel::SidebarListModel(QObject *parent)
    : KeyedListModel(parent)
    , m_paletteOf([](bool controlled) { return AppPalette::make(ColorVisionMode::standard, controlled); })
    , m_dark([] { return true; })
{
}

// Both functions must hold a target. They run again at every colour read, so when the theme behind
// them changes, a call to coloursChanged() is enough.
void SidebarListModel::setPalette(PaletteOf paletteOf, Dark dark)
{
    m_paletteOf = std::move(paletteOf);
    m_dark = std::move(dark);
    coloursChanged();
}

void SidebarListModel::setRows(const QList<SidebarRow> &rows)
{
    applyRowsByRole(m_rows, rows, [](const SidebarRow &row) { return row.key; },
                    [this](const SidebarRow &a, const SidebarRow &b) { return changedRoles(a, b); });
}

// Narrows in steps: rows drawn alike end the search at once, then each role gets the cheapest test
// that covers it. For a chat whose favorite flips, FavoriteRole differs by value() and both swipe
// roles by their own test, while the menu roles join if menuOf() differs.
std::optional<QList<int>> SidebarListModel::changedRoles(const SidebarRow &a, const SidebarRow &b) const
{
    if (sidebarRowsDrawnAlike(a, b))
        return std::nullopt;
    // A turn starting or ending changes a chat row's status and little else: the delegate's
    // other properties are left alone. Menus and colours are compared by what makes them,
    // which costs less than building them.
    const bool colours = colourInputsDiffer(a, b);
    QList<int> roles;
    for (int role = KeyRole; role <= IntegrateHelpRole; ++role) {
        // The swipe test takes favorite and archived as the inputs of the swipe lists. Should
        // leadingSwipe() or trailingSwipe() come to read another chat field, it has to be added
        // here, or the row keeps its old actions.
        bool differ = false;
        if (role == MenuRole || role == MenuActionsRole)
            differ = menuOf(a) != menuOf(b);
        else if (role == LeadingSwipeRole || role == TrailingSwipeRole)
            differ = bool(a.chat) != bool(b.chat)
                     || (a.chat && (a.chat->favorite != b.chat->favorite || a.chat->archived != b.chat->archived));
        else if (isColour(role))
            differ = colours && colour(a, role) != colour(b, role);
        else
            differ = value(a, role) != value(b, role);
        if (differ)
            roles << role;
    }
    // Must not be passed on as an empty list: in Qt, dataChanged() without roles means that every
    // role may have changed.
    if (roles.isEmpty())
        return std::nullopt;
    // Qt::DisplayRole lies below KeyRole, outside the loop, yet value() returns the same text for
    // it.
    if (roles.contains(TextRole))
        roles << Qt::DisplayRole;
    return roles;
}

void SidebarListModel::setWideSidebar(bool wide)
{
    // exchange() stores the new flag and returns the old one, so an unchanged flag stops here. The
    // empty check keeps index(size - 1) from asking for row -1.
    if (std::exchange(m_wideSidebar, wide) == wide || m_rows.isEmpty())
        return;
    emit dataChanged(index(0), index(int(m_rows.size()) - 1), {TrailingSwipeRole});
}

void SidebarListModel::coloursChanged()
{
    // The rows themselves are the same, so setRows() would find nothing to report; views must be
    // told to read the colours again.
    if (!m_rows.isEmpty())
        emit dataChanged(index(0), index(int(m_rows.size() - 1)),
                         {StatusColorRole, AccentRole, AttentionRole, SuccessRole});
}

QVariantList SidebarListModel::menuValue(const SidebarRow &row)
{
    return menuItemsValue(menuOf(row));
}

int SidebarListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QColor SidebarListModel::colour(const SidebarRow &row, int role) const
{
    const AppPalette palette = m_paletteOf(row.controlled);
    const bool dark = m_dark();
    switch (role) {
    case StatusColorRole:
        return row.chat ? palette.status(row.chat->status, row.chat->disposition).resolved(dark) : QColor();
    case AccentRole: return palette.accent.resolved(dark);
    case AttentionRole: return palette.attention.resolved(dark);
    case SuccessRole: return palette.success.resolved(dark);
    default: return {};
    }
}

QVariant SidebarListModel::data(const QModelIndex &index, int role) const
{
    // Refuses invalid indexes, those of another model and rows out of range, so m_rows is read at
    // a row that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return value(m_rows[index.row()], role);
}

// Takes a row, not an index, so that changedRoles() can compare a rebuilt row with the one it
// replaces. A new role needs a case here, a name in roleNames() and a place between KeyRole and
// IntegrateHelpRole, or its changes go unannounced.
QVariant SidebarListModel::value(const SidebarRow &row, int role) const
{
    const SessionSummary *chat = row.chat ? &*row.chat : nullptr;
    // Present in every row, unlike the chat, so the header roles are read without checking for it.
    const ProjectHeaderFacts &h = row.header;
    switch (role) {
    case KeyRole: return row.key;
    case KindRole: return rawValue(row.kind);
    case Qt::DisplayRole:
    case TextRole: return row.text;
    case DetailTextRole: return row.detailText;
    case SessionIDRole: return chat ? chat->id().rawValue() : QString();
    case ProjectIDRole: return row.projectID ? row.projectID->rawValue() : QString();
    case OpacityRole: return row.opacity;
    case EnabledRole: return row.enabled;
    case ExpandedRole: return row.expanded;
    case CountRole: return qint64(row.count);
    case ControlledRole: return row.controlled;
    case SelectedRole: return row.facts.selected;
    case WaitingForLockRole: return row.facts.waitingForLock;
    case ProjectNameRole: return row.facts.projectName.value_or(QString());
    case StatusLabelRole: return chat ? chat->statusLabel() : QString();
    case StatusColorRole:
    case AccentRole:
    case AttentionRole:
    case SuccessRole: return colour(row, role);
    case FavoriteRole: return chat && chat->favorite;
    case UnseenRole: return chat && chat->unseenCompletion;
    case AutoModeRole: return chat && chat->autoMode;
    case OrchestraRole: return row.facts.orchestraActive;
    case ShippingBoxRole: return chat && showsShippingBox(*chat);
    case WarningRole: return chat ? autoshipWarningLabel(autoshipWarning(*chat)) : QString();
    case ApprovalMarkRole: return chat && chat->pendingApprovalCount >= 1;
    case DiffTextRole: return chat ? diffText(chat->diffStat) : QString();
    case FillRole: return chat ? fillName(rowFill(*chat)) : fillName(RowFill::none);
    case MenuRole: return menuValue(row);
    // A divider has an empty action and still leaves its comma: the actions a, empty and b give
    // "a,,b".
    case MenuActionsRole: {
        QStringList actions;
        for (const MenuItem &item : menuOf(row))
            actions << item.action;
        return actions.join(QLatin1Char(','));
    }
    case LeadingSwipeRole: return chat ? swipeValue(leadingSwipe(*chat)) : QVariantList();
    case TrailingSwipeRole: return chat ? swipeValue(trailingSwipe(*chat, m_wideSidebar)) : QVariantList();
    case BadgeRole: return badgeName(h.badge);
    case BadgeHelpRole: return projectBadgeHelp(h.badge, row.text);
    case TovrixRole: return h.tovrixActive;
    case TovrixHelpRole: return h.tovrixActive ? tovrixHelp(row.text) : QString();
    case HelpRole:
        return row.kind == SidebarRowKind::projectHeader ? projectButtonHelp(row.text, h.move.has_value()) : QString();
    case MovingRole: return h.move.has_value();
    case MoveFractionRole: return h.move ? h.move->fraction : 0.0;
    case MovePhaseRole: return h.move ? h.move->phase : QString();
    case StalledRole: return h.stalled;
    case CancelingRole: return h.move && h.move->canceling;
    case IntegrateLabelRole: return integrateName(h.integrate.label);
    case IntegrateEnabledRole: return h.integrate.enabled;
    case IntegrateHelpRole: return h.integrate.help;
    default: return {};
    }
}

QHash<int, QByteArray> SidebarListModel::roleNames() const
{
    // Replaces the base class's names, so Qt::DisplayRole has none in QML. rowOpacity and
    // rowEnabled keep clear of the opacity and enabled that Item already has.
    return {
        {KeyRole, "key"},
        {KindRole, "kind"},
        {TextRole, "text"},
        {DetailTextRole, "detailText"},
        {SessionIDRole, "sessionID"},
        {ProjectIDRole, "projectID"},
        {OpacityRole, "rowOpacity"},
        {EnabledRole, "rowEnabled"},
        {ExpandedRole, "expanded"},
        {CountRole, "count"},
        {ControlledRole, "controlled"},
        {SelectedRole, "selected"},
        {WaitingForLockRole, "waitingForLock"},
        {ProjectNameRole, "projectName"},
        {StatusLabelRole, "statusLabel"},
        {StatusColorRole, "statusColor"},
        {FavoriteRole, "favorite"},
        {UnseenRole, "unseen"},
        {AutoModeRole, "autoMode"},
        {OrchestraRole, "orchestra"},
        {ShippingBoxRole, "shippingBox"},
        {WarningRole, "warning"},
        {ApprovalMarkRole, "approvalMark"},
        {DiffTextRole, "diffText"},
        {FillRole, "fill"},
        {AccentRole, "accentColor"},
        {AttentionRole, "attentionColor"},
        {SuccessRole, "successColor"},
        {MenuRole, "menu"},
        {MenuActionsRole, "menuActions"},
        {LeadingSwipeRole, "leadingSwipe"},
        {TrailingSwipeRole, "trailingSwipe"},
        {BadgeRole, "badge"},
        {BadgeHelpRole, "badgeHelp"},
        {TovrixRole, "tovrix"},
        {TovrixHelpRole, "tovrixHelp"},
        {HelpRole, "help"},
        {MovingRole, "moving"},
        {MoveFractionRole, "moveFraction"},
        {MovePhaseRole, "movePhase"},
        {StalledRole, "stalled"},
        {CancelingRole, "canceling"},
        {IntegrateLabelRole, "integrateLabel"},
        {IntegrateEnabledRole, "integrateEnabled"},
        {IntegrateHelpRole, "integrateHelp"},
    };
}

int SidebarListModel::indexOfKey(const QString &key) const
{
    // A linear search that stops at the first match; the result holds only until the rows next
    // change.
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].key == key)
            return int(i);
    return -1;
}

} // namespace kelvane
