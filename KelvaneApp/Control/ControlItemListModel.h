#pragma once

// The Control panel's body as one list of keyed items (section titles, container lines, meters,
// rows, lock lines, notes), so that a new snapshot only inserts, removes, moves or changes what
// differs and the view keeps every other delegate.

#include "AppStore/KeyedListModel.h"

#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

struct ControlItem final
{
    enum class Kind { title, container, download, meter, note, row, banner, lockLine, quiet };

    QString key;
    Kind kind = Kind::row;
    bool blockStart = false; // first item of a block: the wider gap goes above it
    QString symbol;
    QString tint; // palette role
    QString title;
    QString subtitle;
    QString trailing;
    QString tooltip;
    QString openID;    // the chat a click opens; empty: none
    QString releaseID; // the chat the "Release" button frees; empty: no button
    int indent = 0;
    double value = -1; // meter percent, download fraction; below 0: indeterminate
    QString valueText; // "37%", "4%"; empty: none
    QString detail;    // the download's byte text

    friend bool operator==(const ControlItem &, const ControlItem &) = default;
};

[[nodiscard]] QString rawValue(ControlItem::Kind kind);

class ControlItemListModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Control panel")

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        KindRole,
        BlockStartRole,
        SymbolRole,
        TintRole,
        TitleRole,
        SubtitleRole,
        TrailingRole,
        TooltipRole,
        OpenIDRole,
        ReleaseIDRole,
        IndentRole,
        ValueRole,
        ValueTextRole,
        DetailRole,
    };

    explicit ControlItemListModel(QObject *parent) : KeyedListModel(parent) {}

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] const QList<ControlItem> &items() const { return m_items; }
    void setItems(const QList<ControlItem> &items);

private:
    QList<ControlItem> m_items;
};

} // namespace kelvane
