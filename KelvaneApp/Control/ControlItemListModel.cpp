/*
 * Serves the Control panel's items to QML, one role for each field. ControlPanel builds a complete
 * list and hands it to setItems(), which matches old and new rows by key; the view then reads
 * fields through data() under the names from roleNames(). A new field needs a role, a case in
 * data() and a name to reach the view.
 */
#include "Control/ControlItemListModel.h"

namespace kelvane {

// These strings are what the "kind" role hands to the view, so a delegate that picks its look by
// kind depends on their spelling.
QString rawValue(ControlItem::Kind kind)
{
    switch (kind) {
    case ControlItem::Kind::title: return QStringLiteral("title");
    case ControlItem::Kind::container: return QStringLiteral("container");
    case ControlItem::Kind::download: return QStringLiteral("download");
    case ControlItem::Kind::meter: return QStringLiteral("meter");
    case ControlItem::Kind::note: return QStringLiteral("note");
    case ControlItem::Kind::row: return QStringLiteral("row");
    case ControlItem::Kind::banner: return QStringLiteral("banner");
    case ControlItem::Kind::lockLine: return QStringLiteral("lockLine");
    case ControlItem::Kind::quiet: return QStringLiteral("quiet");
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

int ControlItemListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant ControlItemListModel::data(const QModelIndex &index, int role) const
{
    // Turns away an invalid index, a row out of range and an index with a parent, so the at()
    // below stays in bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ControlItem &item = m_items.at(index.row());
    switch (role) {
    case KeyRole: return item.key;
    case KindRole: return rawValue(item.kind);
    case BlockStartRole: return item.blockStart;
    case SymbolRole: return item.symbol;
    case TintRole: return item.tint;
    // Generic Qt code that asks for the display text gets the title.
    case Qt::DisplayRole:
    case TitleRole: return item.title;
    case SubtitleRole: return item.subtitle;
    case TrailingRole: return item.trailing;
    case TooltipRole: return item.tooltip;
    case OpenIDRole: return item.openID;
    case ReleaseIDRole: return item.releaseID;
    case IndentRole: return item.indent;
    case ValueRole: return item.value;
    case ValueTextRole: return item.valueText;
    case DetailRole: return item.detail;
    default: return {};
    }
}

QHash<int, QByteArray> ControlItemListModel::roleNames() const
{
    return {
        {KeyRole, "key"},           {KindRole, "kind"},         {BlockStartRole, "blockStart"},
        {SymbolRole, "symbol"},     {TintRole, "tint"},         {TitleRole, "title"},
        {SubtitleRole, "subtitle"}, {TrailingRole, "trailing"}, {TooltipRole, "tooltip"},
        {OpenIDRole, "openID"},     {ReleaseIDRole, "releaseID"}, {IndentRole, "indent"},
        {ValueRole, "value"},       {ValueTextRole, "valueText"}, {DetailRole, "detail"},
    };
}

void ControlItemListModel::setItems(const QList<ControlItem> &items)
{
    // Keys must be unique within a list and stay the same from one list to the next; a changed key
    // makes the item look like a different row.
    applyRows(m_items, items, [](const ControlItem &item) { return item.key; });
}

} // namespace kelvane
