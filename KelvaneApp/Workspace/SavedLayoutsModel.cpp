/*
 * Presents the layouts held by a PanelLayoutStore as a list model for QML. Store signals and
 * changes of the renaming id all lead to refresh(), which builds a complete new row list and gives
 * it to the keyed base class to apply. Rows carry finished labels and symbols, so data() mostly
 * just picks a field. The model keeps only a reference to the store, which must therefore outlive
 * it.
 */
#include "SavedLayoutsModel.h"

#include "Workspace/PanelLayoutStore.h"

namespace kelvane {

SavedLayoutsModel::SavedLayoutsModel(PanelLayoutStore &store, QObject *parent)
    : KeyedListModel(parent)
    , m_store(store)
{
    // The three signals share one member-pointer type, which lets a single braced list hold them.
    // Any of them can alter a label or mark, so each triggers a full rebuild.
    for (auto signal : {&PanelLayoutStore::savedChanged, &PanelLayoutStore::defaultLayoutIDChanged,
                        &PanelLayoutStore::workingChanged})
        connect(&store, signal, this, &SavedLayoutsModel::refresh);
    // Fills the rows at once, since the signals report only later changes.
    refresh();
}

// Empty slots are left out and the rest follow the order of kWords, whatever the order in which
// panels were added.
QString SavedLayoutsModel::summary(const PanelLayout &layout)
{
    static constexpr std::pair<PanelSlot, const char *> kWords[] = {
        {PanelSlot::left, " left"}, {PanelSlot::right, " right"}, {PanelSlot::bottom, " bottom"}};
    QStringList parts;
    for (const auto &[slot, word] : kWords) {
        if (const qsizetype n = layout.panels(slot).size(); n > 0)
            parts << QString::number(n) + QLatin1String(word);
    }
    return parts.isEmpty() ? QStringLiteral("Just chat") : parts.join(QStringLiteral(" · "));
}

void SavedLayoutsModel::setRenamingID(const std::optional<QUuid> &id)
{
    // An unchanged id returns early and spares a rebuild; an empty optional ends rename mode.
    if (m_renamingID == id)
        return;
    m_renamingID = id;
    refresh();
}

void SavedLayoutsModel::refresh()
{
    QList<Row> next;
    next.reserve(m_store.saved().size());
    for (const PanelLayout &layout : m_store.saved()) {
        // A stored list may hold one layout id twice; rows are keyed by id, so the first wins,
        // as in every lookup of the store.
        if (std::any_of(next.cbegin(), next.cend(), [&](const Row &r) { return r.id == layout.id; }))
            continue;
        Row row;
        row.id = layout.id;
        row.name = layout.name;
        row.isDefault = m_store.defaultLayoutID() == layout.id;
        row.summary = summary(layout);
        // With no renaming id set, the empty optional equals no layout id and every row stays out
        // of rename mode.
        row.renaming = m_renamingID == layout.id;
        // Matching the working layout outranks being the default: a default layout in use gets the
        // check mark and its plain name, while isDefault stays true for the sheet.
        if (m_store.matchesWorking(layout)) {
            row.menuLabel = layout.name;
            row.menuSymbol = QStringLiteral("checkmark");
        } else if (row.isDefault) {
            row.menuLabel = layout.name + QStringLiteral("  (default)");
            row.menuSymbol = QStringLiteral("house");
        } else {
            // menuSymbol stays empty, so the row has no mark in the menu.
            row.menuLabel = layout.name;
        }
        next << row;
    }
    // Taken before applyRows, because count() reads m_rows. A rename, or one layout replaced by
    // another, leaves the count equal and emits no countChanged.
    const int before = count();
    applyRows(m_rows, next, [](const Row &row) { return row.id; });
    if (count() != before)
        emit countChanged();
}

int SavedLayoutsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SavedLayoutsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case LayoutIDRole:
        // QUuid formats in lower case with braces by default; QML receives the bare upper-case
        // form.
        return row.id.toString(QUuid::WithoutBraces).toUpper();
    case NameRole:
        return row.name;
    case MenuLabelRole:
        return row.menuLabel;
    case MenuSymbolRole:
        return row.menuSymbol;
    case SummaryRole:
        return row.summary;
    case IsDefaultRole:
        return row.isDefault;
    case DefaultSymbolRole:
        // Separate from menuSymbol: this one shows default state even when the menu row carries a
        // check mark.
        return row.isDefault ? QStringLiteral("house.fill") : QStringLiteral("house");
    case DefaultHelpRole:
        return row.isDefault ? QStringLiteral("This is the default layout") : QStringLiteral("Make this the default layout");
    case RenamingRole:
        return row.renaming;
    default:
        return {};
    }
}

QHash<int, QByteArray> SavedLayoutsModel::roleNames() const
{
    return {{LayoutIDRole, "layoutID"},         {NameRole, "name"},          {MenuLabelRole, "menuLabel"},
            {MenuSymbolRole, "menuSymbol"},     {SummaryRole, "summary"},    {IsDefaultRole, "isDefault"},
            {DefaultSymbolRole, "defaultSymbol"}, {DefaultHelpRole, "defaultHelp"}, {RenamingRole, "renaming"}};
}

} // namespace kelvane
