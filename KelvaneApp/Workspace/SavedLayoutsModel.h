#pragma once

#include "AppStore/KeyedListModel.h"
#include "Workspace/PanelModel.h"

#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

class PanelLayoutStore;

// The saved layouts in the store's order, keyed by id, as the Panels menu and the manage-layouts
// sheet draw them: the menu's label and mark (the check mark of a layout that matches the
// working one, else the default's house), the sheet's summary, default marker and rename mode.
class SavedLayoutsModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the paneled chat view")

    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        LayoutIDRole = Qt::UserRole + 1,
        NameRole,
        MenuLabelRole,
        MenuSymbolRole,
        SummaryRole,
        IsDefaultRole,
        DefaultSymbolRole,
        DefaultHelpRole,
        RenamingRole,
    };

    struct Row
    {
        QUuid id;
        QString name;
        QString menuLabel;
        QString menuSymbol;
        QString summary;
        bool isDefault = false;
        bool renaming = false;
        friend bool operator==(const Row &, const Row &) = default;
    };

    explicit SavedLayoutsModel(PanelLayoutStore &store, QObject *parent = nullptr);

    // "2 left · 1 bottom", or "Just chat".
    [[nodiscard]] static QString summary(const PanelLayout &layout);

    void setRenamingID(const std::optional<QUuid> &id);
    [[nodiscard]] int count() const { return int(m_rows.size()); }
    [[nodiscard]] const QList<Row> &rows() const { return m_rows; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    void refresh();

    PanelLayoutStore &m_store;
    std::optional<QUuid> m_renamingID;
    QList<Row> m_rows;
};

} // namespace kelvane
