#pragma once

#include "AppStore/KeyedListModel.h"
#include "Home/HomeRules.h"

#include <QtQml/qqmlregistration.h>

namespace kelvane {

// The home page's row of stat tiles, keyed by label.
// Not final: QML derives from types it can make.
class StatTileModel : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home page")

public:
    enum Role { ValuesRole = Qt::UserRole + 1, LabelRole, IconRole, HelpRole };

    explicit StatTileModel(QObject *parent = nullptr) : KeyedListModel(parent) {}

    void setTiles(const QList<HomeRules::StatTile> &tiles);
    [[nodiscard]] const QList<HomeRules::StatTile> &tiles() const { return m_tiles; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    QList<HomeRules::StatTile> m_tiles;
};

} // namespace kelvane
