/*
 * Keeps a list of values as model rows and reports the smallest change it can when a new list
 * arrives. Each row offers the whole value under one role and, for maps, single keys under the
 * roles numbered after it.
 */
#include "TranscriptView/VariantListModel.h"

namespace kelvane {

VariantListModel::VariantListModel(QObject *parent) : QAbstractListModel(parent) {}

void VariantListModel::setValues(const QVariantList &values)
{
    if (values == m_values)
        return;
    // From [a, b] to [a, c, d], row 1 is reported as changed and row 2 as inserted. Rows are
    // compared by place, so a removal at the front changes the rows after it.
    const qsizetype kept = std::min(values.size(), m_values.size());
    for (qsizetype i = 0; i < kept; ++i) {
        if (values.at(i) == m_values.at(i))
            continue;
        m_values[i] = values.at(i);
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at, allRoles());
    }
    if (values.size() > m_values.size()) {
        beginInsertRows({}, int(m_values.size()), int(values.size() - 1));
        m_values.append(values.mid(kept));
        endInsertRows();
    } else if (values.size() < m_values.size()) {
        beginRemoveRows({}, int(values.size()), int(m_values.size() - 1));
        m_values.resize(values.size());
        endRemoveRows();
    }
    emit valuesChanged();
}

void VariantListModel::setRoles(const QStringList &roles)
{
    if (roles == m_roles)
        return;
    // Role names are part of the model's structure, so changing them needs a reset.
    beginResetModel();
    m_roles = roles;
    endResetModel();
    emit rolesChanged();
}

QList<int> VariantListModel::allRoles() const
{
    QList<int> roles{ValueRole};
    for (int i = 0; i < m_roles.size(); ++i)
        roles << ValueRole + 1 + i;
    return roles;
}

int VariantListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_values.size());
}

QVariant VariantListModel::data(const QModelIndex &index, int role) const
{
    // Valid roles run from ValueRole to ValueRole plus the number of keys.
    if (!index.isValid() || index.row() >= m_values.size() || role < ValueRole || role > ValueRole + m_roles.size())
        return {};
    if (role == ValueRole)
        return m_values.at(index.row());
    // The first key has role ValueRole + 1, hence the - 1. A missing key gives an invalid
    // QVariant.
    return m_values.at(index.row()).toMap().value(m_roles.at(role - ValueRole - 1));
}

QHash<int, QByteArray> VariantListModel::roleNames() const
{
    // Named as the values of a list model are: the delegates read them the same way.
    QHash<int, QByteArray> names{{ValueRole, "modelData"}};
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(ValueRole + 1 + i, m_roles.at(i).toUtf8());
    return names;
}

} // namespace kelvane
