/*
 * Serves the stored projects to views by role, and passes each new list to the keyed row update,
 * which matches rows by project id.
 */
#include "ProjectListModel.h"

namespace kelvane {

ProjectListModel::ProjectListModel(QObject *parent)
    : KeyedListModel(parent)
{
}

int ProjectListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ProjectListModel::data(const QModelIndex &index, int role) const
{
    // A flat list: an index with a parent or with a row out of range is turned away, which the row
    // access below relies on.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Project &project = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return project.name;
    case IDRole:
        return project.id().rawValue();
    case RootPathRole:
        return project.rootPath;
    case DefaultBranchRole:
        return project.defaultBranch.value();
    case ArchivedRole:
        return project.isArchived();
    case ArchivedAtRole:
        return project.archivedAt ? project.archivedAt->unixSeconds() : 0.0;
    case CreatedAtRole:
        return project.createdAt.unixSeconds();
    default:
        return {};
    }
}

QHash<int, QByteArray> ProjectListModel::roleNames() const
{
    return {
        {IDRole, "projectID"},     {NameRole, "name"},         {RootPathRole, "rootPath"},
        {DefaultBranchRole, "defaultBranch"}, {ArchivedRole, "archived"}, {ArchivedAtRole, "archivedAt"},
        {CreatedAtRole, "createdAt"},
    };
}

void ProjectListModel::setRows(const QList<Project> &rows)
{
    // Taken first because the rows are changed in place. Three projects replaced by three others
    // change rows but not the count, so no count signal follows.
    const int before = count();
    applyRows(m_rows, rows, [](const Project &project) { return project.id(); });
    if (count() != before)
        emit countChanged();
}

} // namespace kelvane
