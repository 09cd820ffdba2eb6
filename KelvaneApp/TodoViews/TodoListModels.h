#pragma once

#include "AppStore/KeyedListModel.h"
#include "Records/Todo.h"
#include "TodoViews/TodoPresentation.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// The rows of one to-do card, kept by the to-do's id.
class TodoRowsModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the to-do sections")

public:
    enum Role {
        TodoIDRole = Qt::UserRole + 1,
        TextRole,
        SummaryRole,
        BadgedRole,
        BadgeLabelRole,
        BadgeColorRole,
        BadgeHelpRole,
        DispatchFormRole, // "direct", "menu" or "unavailable"
        DispatchHelpRole,
        DispatchProjectsRole,
        MoveEntriesRole,
        LastRole, // the card's last row draws no divider under it
    };

    explicit TodoRowsModel(QObject *parent) : KeyedListModel(parent) {}

    void setRows(const QList<TodoPresentation::RowView> &rows);
    [[nodiscard]] const TodoPresentation::RowView &rowAt(int row) const { return m_rows.at(row).view; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    struct Entry
    {
        TodoPresentation::RowView view;
        bool last = false;
        friend bool operator==(const Entry &, const Entry &) = default;
    };
    QList<Entry> m_rows;
};

// The groups of the home page's to-do section, kept by the group key; each has its rows.
class TodoGroupsModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the to-do sections")

public:
    enum Role {
        GroupIDRole = Qt::UserRole + 1,
        NameRole,
        IconRole, // "folder" for a project, "tray" for the unassigned group
        CountRole,
        DigestRole,
        RowsRole,
    };

    struct Group
    {
        QString id;
        QString name;
        bool unassigned = false;
        QString digest;
        QList<TodoPresentation::RowView> rows;
    };

    explicit TodoGroupsModel(QObject *parent) : KeyedListModel(parent) {}

    void setGroups(const QList<Group> &groups);
    [[nodiscard]] TodoRowsModel *rows(const QString &groupID) const { return m_rowModels.value(groupID); }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    struct Entry
    {
        QString id;
        QString name;
        bool unassigned = false;
        QString digest;
        int count = 0;
        friend bool operator==(const Entry &, const Entry &) = default;
    };
    QList<Entry> m_groups;
    QHash<QString, TodoRowsModel *> m_rowModels;
};

} // namespace kelvane
