#pragma once

#include <QtCore/QAbstractListModel>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// A list from a row's map (a reply's lines, a tool card's summary lines) for a Repeater, whose
// delegates see each value as `modelData`. A new list is compared with the old place by place:
// an unchanged value keeps its delegate, a changed one gets dataChanged and is updated in place,
// values are inserted or removed at the end; never a reset. A Repeater given the list itself
// makes every delegate again at every change, and a streaming row changes many times a second.
// Not final: QML makes its instances through a subclass.
class VariantListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList values READ values WRITE setValues NOTIFY valuesChanged)

public:
    enum Role { ValueRole = Qt::UserRole + 1 };

    explicit VariantListModel(QObject *parent = nullptr);

    [[nodiscard]] const QVariantList &values() const { return m_values; }
    void setValues(const QVariantList &values);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void valuesChanged();

private:
    QVariantList m_values;
};

} // namespace kelvane
