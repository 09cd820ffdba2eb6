#pragma once

#include "AppStore/KeyedListModel.h"
#include "Sidebar/SidebarRows.h"

#include <QtGui/QColor>
#include <QtQml/QQmlEngine>

#include <functional>
#include <optional>

namespace kelvane {

struct AppPalette;

// The sidebar's one flattened list, updated row by row (never reset) from rebuilt rows.
class SidebarListModel final : public KeyedListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the sidebar")

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        KindRole,
        TextRole,
        DetailTextRole,
        SessionIDRole,
        ProjectIDRole,
        OpacityRole,
        EnabledRole,
        ExpandedRole,
        CountRole,
        ControlledRole,
        // Chat rows.
        SelectedRole,
        WaitingForLockRole,
        ProjectNameRole,
        StatusLabelRole,
        StatusColorRole,
        FavoriteRole,
        UnseenRole,
        AutoModeRole,
        OrchestraRole,
        ShippingBoxRole,
        WarningRole,      // "" or the warning's accessible label
        ApprovalMarkRole, // pending approvals
        DiffTextRole,
        FillRole,         // "none", "attention", "unseen"
        AccentRole,
        AttentionRole,
        SuccessRole,
        MenuRole,         // list of {action, title, icon, destructive}; divider: empty action
        MenuActionsRole,  // the menu's actions joined by commas: changes when the menu does
        LeadingSwipeRole, // list of {action, title, icon, tint, destructive}
        TrailingSwipeRole,
        // Project headers.
        BadgeRole,        // "none", "control", "sandbox"
        BadgeHelpRole,
        TovrixRole,
        TovrixHelpRole,
        HelpRole,
        MovingRole,
        MoveFractionRole,
        MovePhaseRole,
        StalledRole,
        CancelingRole,
        IntegrateLabelRole, // "spinner", "failure", "pending", "integrated"
        IntegrateEnabledRole,
        IntegrateHelpRole, // the last: a change is looked for in KeyRole to here
    };
    Q_ENUM(Role)

    // Resolves a row's palette: whether its project is controlled; the colours follow the theme.
    using PaletteOf = std::function<AppPalette(bool controlled)>;
    using Dark = std::function<bool()>;

    explicit SidebarListModel(QObject *parent);

    void setPalette(PaletteOf paletteOf, Dark dark);
    void setRows(const QList<SidebarRow> &rows);
    // The colours changed: every row is reported changed.
    void coloursChanged();
    // Whether the sidebar is wide enough for a delete by swipe; the chat rows follow.
    void setWideSidebar(bool wide);

    [[nodiscard]] const QList<SidebarRow> &rows() const { return m_rows; }
    // A row's menu as MenuRole gives it.
    [[nodiscard]] static QVariantList menuValue(const SidebarRow &row);
    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    // The row with this key, -1 when none.
    [[nodiscard]] Q_INVOKABLE int indexOfKey(const QString &key) const;

private:
    [[nodiscard]] QVariant value(const SidebarRow &row, int role) const;
    [[nodiscard]] QColor colour(const SidebarRow &row, int role) const;
    // The roles whose values differ; none when the two rows are drawn the same.
    [[nodiscard]] std::optional<QList<int>> changedRoles(const SidebarRow &a, const SidebarRow &b) const;

    QList<SidebarRow> m_rows;
    PaletteOf m_paletteOf;
    Dark m_dark;
    bool m_wideSidebar = false;
};

} // namespace kelvane
