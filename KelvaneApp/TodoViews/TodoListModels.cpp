#include "TodoListModels.h"

namespace kelvane {

namespace {

// The strings are the values of the dispatchForm role, and chooseProject goes out as "menu". Both
// unavailable and a value outside the enumeration reach the last return.
QString formName(TodoPresentation::DispatchForm form)
{
    switch (form) {
    case TodoPresentation::DispatchForm::direct:
        return QStringLiteral("direct");
    case TodoPresentation::DispatchForm::chooseProject:
        return QStringLiteral("menu");
    case TodoPresentation::DispatchForm::unavailable:
        break;
    }
    return QStringLiteral("unavailable");
}

} // namespace

void TodoRowsModel::setRows(const QList<TodoPresentation::RowView> &rows)
{
    QList<Entry> next;
    next.reserve(rows.size());
    // The last flag is part of the entry, so it moves with the data: of three rows only index 2
    // has it, and when a fourth is appended, index 2 loses it to index 3.
    for (qsizetype i = 0; i < rows.size(); ++i)
        next.append(Entry{rows[i], i == rows.size() - 1});
    applyRows(m_rows, next, [](const Entry &e) { return e.view.id; });
}

int TodoRowsModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent, being a row, has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TodoRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Entry &e = m_rows.at(index.row());
    const TodoPresentation::RowView &v = e.view;
    switch (role) {
    case TodoIDRole:
        return v.id;
    case TextRole:
        return v.text;
    case SummaryRole:
        return v.summary;
    case BadgedRole:
        return v.badged;
    case BadgeLabelRole:
        return v.badgeLabel;
    case BadgeColorRole:
        return v.badgeColor;
    case BadgeHelpRole:
        return v.badgeHelp;
    case DispatchFormRole:
        return formName(v.dispatch);
    case DispatchHelpRole:
        return v.dispatchHelp;
    case DispatchProjectsRole:
        return v.dispatchProjects;
    case MoveEntriesRole:
        return v.moveEntries;
    case LastRole:
        return e.last;
    default:
        return {};
    }
}

QHash<int, QByteArray> TodoRowsModel::roleNames() const
{
    return {{TodoIDRole, "todoID"},
            {TextRole, "text"},
            {SummaryRole, "summary"},
            {BadgedRole, "badged"},
            {BadgeLabelRole, "badgeLabel"},
            {BadgeColorRole, "badgeColor"},
            {BadgeHelpRole, "badgeHelp"},
            {DispatchFormRole, "dispatchForm"},
            {DispatchHelpRole, "dispatchHelp"},
            {DispatchProjectsRole, "dispatchProjects"},
            {MoveEntriesRole, "moveEntries"},
            {LastRole, "last"}};
}

void TodoGroupsModel::setGroups(const QList<Group> &groups)
{
    QList<Entry> next;
    next.reserve(groups.size());
    QSet<QString> kept;
    for (const Group &group : groups) {
        // For a new id the lookup inserts a null pointer, and the reference lets the new model be
        // stored in that same slot.
        TodoRowsModel *&rows = m_rowModels[group.id];
        if (!rows)
            rows = new TodoRowsModel(this);
        rows->setRows(group.rows);
        next.append(Entry{group.id, group.name, group.unassigned, group.digest, int(group.rows.size())});
        kept.insert(group.id);
    }
    // Comes after the row models are created and before the old ones are dropped, so RowsRole
    // finds a model for old and new groups alike while views react to the change.
    applyRows(m_groups, next, [](const Entry &e) { return e.id; });
    for (auto it = m_rowModels.begin(); it != m_rowModels.end();) {
        if (kept.contains(it.key())) {
            ++it;
        } else {
            // Deletion waits for the event loop because a view may still hold the pointer it got
            // from RowsRole. erase() returns the next position, which is why only the other branch
            // advances the iterator.
            it.value()->deleteLater();
            it = m_rowModels.erase(it);
        }
    }
}

int TodoGroupsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_groups.size());
}

QVariant TodoGroupsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_groups.size())
        return {};
    const Entry &e = m_groups.at(index.row());
    switch (role) {
    case GroupIDRole:
        return e.id;
    case NameRole:
        return e.name;
    case IconRole:
        return e.unassigned ? QStringLiteral("tray") : QStringLiteral("folder");
    case CountRole:
        return e.count;
    case DigestRole:
        return e.digest;
    case RowsRole:
        // Passed as a plain QObject pointer, which QVariant and QML handle without registering the
        // model type. The model stays owned by this object as its parent.
        return QVariant::fromValue(static_cast<QObject *>(m_rowModels.value(e.id)));
    default:
        return {};
    }
}

QHash<int, QByteArray> TodoGroupsModel::roleNames() const
{
    return {{GroupIDRole, "groupID"}, {NameRole, "name"},     {IconRole, "icon"},
            {CountRole, "count"},     {DigestRole, "digest"}, {RowsRole, "rows"}};
}

} // namespace kelvane
