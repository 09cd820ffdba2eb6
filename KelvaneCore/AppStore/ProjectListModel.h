#pragma once

#include "AppStore/KeyedListModel.h"
#include "Records/Project.h"

#include <QtCore/QList>

namespace kelvane {

// A list of projects as the sidebar shows it, kept row by row by project id.
class ProjectListModel final : public KeyedListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IDRole = Qt::UserRole + 1,
        NameRole,
        RootPathRole,
        DefaultBranchRole,
        ArchivedRole,
        ArchivedAtRole, // seconds since 1970, 0 when not archived
        CreatedAtRole,
    };

    explicit ProjectListModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] const QList<Project> &rows() const { return m_rows; }
    void setRows(const QList<Project> &rows);

signals:
    void countChanged();

private:
    QList<Project> m_rows;
};

} // namespace kelvane
