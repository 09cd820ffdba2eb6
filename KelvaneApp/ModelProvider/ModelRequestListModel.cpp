/*
 * Exposes a flat list of request rows to QML and brings it in line with a new list through single
 * row operations. update first drops the rows that are gone, then settles the positions from the
 * top down, and views follow through the matching model signals. The role names are what delegates
 * bind to, so they must agree with the roles answered in data.
 */
#include "ModelRequestListModel.h"

#include <QtCore/QSet>

namespace kelvane {

int ModelRequestListModel::rowCount(const QModelIndex &parent) const
{
    // A row has no children; Qt asks for the count below a valid parent too.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant ModelRequestListModel::data(const QModelIndex &index, int role) const
{
    // Also turns away rows out of range and indexes of another model, so the access below stays in
    // bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ModelRequestRowData &row = m_rows.at(index.row());
    switch (role) {
    case TraceIDRole: return row.traceID;
    case KindRole: return row.kind;
    case Qt::DisplayRole:
    case LabelRole: return row.label;
    case IsCloudRole: return row.isCloud;
    case PriorityRole: return row.priority;
    case PriorityLabelRole: return row.priorityLabel;
    case PriorityMeaningRole: return row.priorityMeaning;
    case StatusTextRole: return row.statusText;
    case DetailTextRole: return row.detailText;
    case OutputTextRole: return row.outputText;
    case ExpandedRole: return row.expanded;
    default: return {};
    }
}

QHash<int, QByteArray> ModelRequestListModel::roleNames() const
{
    return {
        {TraceIDRole, "traceID"},
        {KindRole, "kind"},
        {LabelRole, "label"},
        {IsCloudRole, "isCloud"},
        {PriorityRole, "priority"},
        {PriorityLabelRole, "priorityLabel"},
        {PriorityMeaningRole, "priorityMeaning"},
        {StatusTextRole, "statusText"},
        {DetailTextRole, "detailText"},
        {OutputTextRole, "outputText"},
        {ExpandedRole, "expanded"},
    };
}

void ModelRequestListModel::update(const QList<ModelRequestRowData> &rows)
{
    const int before = count();
    QSet<QString> wanted;
    for (const ModelRequestRowData &row : rows)
        wanted.insert(row.traceID);
    // Backwards, so a removal doesn't shift the rows still to be looked at.
    for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
        if (wanted.contains(m_rows.at(i).traceID))
            continue;
        beginRemoveRows({}, static_cast<int>(i), static_cast<int>(i));
        m_rows.removeAt(i);
        endRemoveRows();
    }
    // After each pass, rows 0 to i match the target. From A, B, C to C, A, D: B was removed above,
    // C moves to 0, A is in place, D is inserted at 2.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const ModelRequestRowData &next = rows.at(i);
        qsizetype at = -1;
        // Earlier positions are settled, so the search starts at i and a move only ever goes up,
        // where the destination needs no adjustment.
        for (qsizetype j = i; j < m_rows.size(); ++j) {
            if (m_rows.at(j).traceID == next.traceID) {
                at = j;
                break;
            }
        }
        if (at < 0) {
            beginInsertRows({}, static_cast<int>(i), static_cast<int>(i));
            m_rows.insert(i, next);
            endInsertRows();
            continue;
        }
        if (at != i) {
            beginMoveRows({}, static_cast<int>(at), static_cast<int>(at), {}, static_cast<int>(i));
            m_rows.move(at, i);
            endMoveRows();
        }
        if (m_rows.at(i) != next) {
            m_rows[i] = next;
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
        }
    }
    // Sent once for the whole update, and not at all when as many rows came as went.
    if (count() != before)
        emit countChanged();
}

} // namespace kelvane
