/*
 * Feeds the tiles to QML as a flat list: setTiles hands a new list to applyRows with the label as
 * key, and views read the rows back through the named roles.
 */
#include "StatTileModel.h"

namespace kelvane {

void StatTileModel::setTiles(const QList<HomeRules::StatTile> &tiles)
{
    applyRows(m_tiles, tiles, [](const HomeRules::StatTile &t) { return t.label; });
}

int StatTileModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children, so a valid parent gets 0 rows, as Qt expects.
    return parent.isValid() ? 0 : int(m_tiles.size());
}

QVariant StatTileModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_tiles.size())
        return {};
    const HomeRules::StatTile &tile = m_tiles[index.row()];
    switch (role) {
    case ValuesRole:
        return tile.values;
    case LabelRole:
        return tile.label;
    case IconRole:
        return tile.icon;
    case HelpRole:
        return tile.help;
    default:
        return {};
    }
}

QHash<int, QByteArray> StatTileModel::roleNames() const
{
    return {{ValuesRole, "values"}, {LabelRole, "label"}, {IconRole, "icon"}, {HelpRole, "help"}};
}

} // namespace kelvane
