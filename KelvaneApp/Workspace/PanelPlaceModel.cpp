/*
 * Presents the panels of one place to QML as a flat list model, along with the text and symbols of
 * the places for menus. setRows() takes the complete new list, and applyRows() brings the held
 * rows in line with it by instance id. data() derives most roles from the row's PanelInstance on
 * each read; subtitle and content come ready-made in the row.
 */
#include "PanelPlaceModel.h"

#include "Workspace/PanelContent.h"

#include <QtCore/QVariantMap>

namespace kelvane {

QString panelSlotTitle(PanelSlot slot)
{
    switch (slot) {
    case PanelSlot::left:
        return QStringLiteral("Left column");
    case PanelSlot::right:
        return QStringLiteral("Right column");
    case PanelSlot::bottom:
        break;
    }
    return QStringLiteral("Bottom row");
}

QString panelSlotSymbol(PanelSlot slot)
{
    switch (slot) {
    case PanelSlot::left:
        return QStringLiteral("sidebar.left");
    case PanelSlot::right:
        return QStringLiteral("sidebar.right");
    case PanelSlot::bottom:
        break;
    }
    return QStringLiteral("rectangle.bottomhalf.inset.filled");
}

PanelPlaceModel::PanelPlaceModel(PanelSlot slot, QObject *parent)
    : KeyedListModel(parent)
    , m_slot(slot)
{
}

QVariantList PanelPlaceModel::moveEntries() const
{
    QVariantList entries;
    for (PanelSlot slot : kAllPanelSlots) {
        entries << QVariantMap{{QStringLiteral("slot"), toRawValue(slot)},
                               {QStringLiteral("text"), QStringLiteral("Move to ") + panelSlotTitle(slot)},
                               {QStringLiteral("symbol"), panelSlotSymbol(slot)},
                               {QStringLiteral("enabled"), slot != m_slot}};
    }
    return entries;
}

void PanelPlaceModel::setRows(const QList<Row> &rows)
{
    const int before = count();
    applyRows(m_rows, rows, [](const Row &row) { return row.instance.id; });
    // Count and empty share this signal; a reorder or a new subtitle leaves the count alone and
    // does not raise it.
    if (count() != before)
        emit countChanged();
}

int PanelPlaceModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a row, and rows have no children in a flat list.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant PanelPlaceModel::data(const QModelIndex &index, int role) const
{
    // Turns away invalid and out-of-range indexes, so at() below gets a row that exists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case InstanceIDRole:
        // The 36-character form, which panelIDFrom() accepts.
        return row.instance.id.toString(QUuid::WithoutBraces).toUpper();
    case KindRole:
        return toRawValue(row.instance.kind);
    case TitleRole:
        return panelKindTitle(row.instance.kind);
    case SymbolRole:
        return panelKindSymbol(row.instance.kind);
    case SubtitleRole:
        return row.subtitle;
    case ContentRole:
        return QVariant::fromValue(row.content);
    case DragPayloadRole:
        // Carrying the instance id makes a drop move this panel; the kind alone would add a new
        // one.
        return QString::fromUtf8(PanelJSON::encodeDrag(PanelDrag{row.instance.id, row.instance.kind}));
    default:
        return {};
    }
}

QHash<int, QByteArray> PanelPlaceModel::roleNames() const
{
    return {{InstanceIDRole, "instanceID"}, {KindRole, "kind"},       {TitleRole, "title"},
            {SymbolRole, "symbol"},         {SubtitleRole, "subtitle"}, {ContentRole, "content"},
            {DragPayloadRole, "dragPayload"}};
}

} // namespace kelvane
