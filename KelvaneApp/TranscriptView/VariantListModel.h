#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// A list from a row's map (a reply's lines, a tool card's summary lines) for a Repeater, whose
// delegates see each value as `modelData`. A new list is compared with the old place by place:
// an unchanged value keeps its delegate, a changed one gets dataChanged and is updated in place,
// values are inserted or removed at the end; never a reset. A Repeater given the list itself
// makes every delegate again at every change, and a streaming row changes many times a second.
// Values that are maps can also be read by key: each of `roles` is a role of that key's value,
// so that a delegate binds the strings it draws instead of taking each changed map into script
// as a new object. Set the roles before the list is shown.
// Not final: QML makes its instances through a subclass.
class VariantListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList values READ values WRITE setValues NOTIFY valuesChanged)
    Q_PROPERTY(QStringList roles READ roles WRITE setRoles NOTIFY rolesChanged FINAL)

public:
    enum Role { ValueRole = Qt::UserRole + 1 };

    explicit VariantListModel(QObject *parent = nullptr);

    [[nodiscard]] const QVariantList &values() const { return m_values; }
    void setValues(const QVariantList &values);
    [[nodiscard]] const QStringList &roles() const { return m_roles; }
    void setRoles(const QStringList &roles);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void valuesChanged();
    void rolesChanged();

private:
    [[nodiscard]] QList<int> allRoles() const;

    QVariantList m_values;
    QStringList m_roles;
};

} // namespace kelvane
