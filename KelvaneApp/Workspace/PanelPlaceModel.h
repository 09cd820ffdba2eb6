#pragma once

#include "AppStore/KeyedListModel.h"
#include "Workspace/PanelModel.h"

#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

class PanelContent;

// The panels of one place around the chat, in display order, keyed by instance id: a panel that
// moves within its place is moved, one that comes or goes is inserted or removed.
class PanelPlaceModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the paneled chat view")

    Q_PROPERTY(QString slot READ slotName CONSTANT)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY countChanged)
    // The entries of a header's keyboard menu: {slot, text, enabled} for each place; this one's
    // is disabled.
    Q_PROPERTY(QVariantList moveEntries READ moveEntries CONSTANT)
    Q_PROPERTY(QString railHelp READ railHelp CONSTANT)

public:
    enum Role {
        InstanceIDRole = Qt::UserRole + 1,
        KindRole,
        TitleRole,
        SymbolRole,
        SubtitleRole,
        ContentRole,
        DragPayloadRole, // the PanelDrag JSON of the panel, what its header's drag carries
    };

    struct Row
    {
        PanelInstance instance;
        QString subtitle;
        PanelContent *content = nullptr;
        friend bool operator==(const Row &, const Row &) = default;
    };

    explicit PanelPlaceModel(PanelSlot slot, QObject *parent = nullptr);

    [[nodiscard]] PanelSlot slot() const { return m_slot; }
    [[nodiscard]] QString slotName() const { return toRawValue(m_slot); }
    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] bool isEmpty() const { return m_rows.isEmpty(); }
    [[nodiscard]] const QList<Row> &rows() const { return m_rows; }
    [[nodiscard]] QVariantList moveEntries() const;
    [[nodiscard]] static QString railHelp() { return QStringLiteral("Drop a panel here, or click to add one"); }

    void setRows(const QList<Row> &rows);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    PanelSlot m_slot;
    QList<Row> m_rows;
};

// The entry text of a place in the menus: "Left column", "Right column", "Bottom row".
[[nodiscard]] QString panelSlotTitle(PanelSlot slot);
[[nodiscard]] QString panelSlotSymbol(PanelSlot slot);

} // namespace kelvane
