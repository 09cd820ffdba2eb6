/*
 * Turns the sheet's actions into calls on the layout store and keeps the little state the sheet
 * needs: whether it is shown, the two name fields and the row being renamed. Layout ids arrive as
 * text and are parsed first; one that does not parse is ignored. Changes come back through the
 * store's savedChanged, which updates hasLayouts and ends a rename whose layout is gone.
 * setRenaming() is the one place that changes the rename row, so this object and the rows' model
 * agree.
 */
#include "ManageLayoutsSheetModel.h"

#include "Workspace/PanelLayoutStore.h"
#include "Workspace/SavedLayoutsModel.h"

#include <algorithm>

namespace kelvane {

// hasLayouts() reads m_store, so m_store must stay declared before m_hadLayouts.
ManageLayoutsSheetModel::ManageLayoutsSheetModel(PanelLayoutStore &store, SavedLayoutsModel *layouts, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_layouts(layouts)
    , m_hadLayouts(hasLayouts())
{
    connect(&store, &PanelLayoutStore::savedChanged, this, [this] {
        // savedChanged also comes for changes that leave the list filled; the signal goes out only
        // when it turns empty or stops being so.
        if (hasLayouts() != m_hadLayouts) {
            m_hadLayouts = hasLayouts();
            emit hasLayoutsChanged();
        }
        // A deleted row takes its rename mode with it.
        if (m_renamingID && std::none_of(m_store.saved().cbegin(), m_store.saved().cend(),
                                         [&](const PanelLayout &l) { return l.id == *m_renamingID; }))
            setRenaming(std::nullopt);
    });
}

QString ManageLayoutsSheetModel::trimSpacesAndTabs(const QString &text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    // The kept text is the range from first up to but not including last. " A b " has size 5 and
    // ends with first 1 and last 4, giving "A b"; for blank text the two meet and the result is
    // empty.
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && blank(text.at(first)))
        ++first;
    while (last > first && blank(text.at(last - 1)))
        --last;
    return text.mid(first, last - first);
}

bool ManageLayoutsSheetModel::hasLayouts() const
{
    return !m_store.saved().isEmpty();
}

void ManageLayoutsSheetModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    // The fields are cleared on closing too, and before shownChanged, so its listeners find them
    // empty.
    m_shown = shown;
    // Each opening starts afresh.
    setNewName(QString());
    setRenameDraft(QString());
    setRenaming(std::nullopt);
    emit shownChanged();
}

void ManageLayoutsSheetModel::setNewName(const QString &text)
{
    if (text == m_newName)
        return;
    m_newName = text;
    emit newNameChanged();
}

QString ManageLayoutsSheetModel::renamingID() const
{
    return m_renamingID ? m_renamingID->toString(QUuid::WithoutBraces).toUpper() : QString();
}

void ManageLayoutsSheetModel::setRenameDraft(const QString &text)
{
    if (text == m_renameDraft)
        return;
    m_renameDraft = text;
    emit renameDraftChanged();
}

void ManageLayoutsSheetModel::setRenaming(const std::optional<QUuid> &id)
{
    if (id == m_renamingID)
        return;
    m_renamingID = id;
    m_layouts->setRenamingID(id);
    emit renamingChanged();
}

void ManageLayoutsSheetModel::apply(const QString &layoutID)
{
    const auto id = panelIDFrom(layoutID);
    if (!id)
        return;
    const QList<PanelLayout> &saved = m_store.saved();
    const auto it = std::find_if(saved.cbegin(), saved.cend(), [&](const PanelLayout &l) { return l.id == *id; });
    if (it != saved.cend())
        m_store.apply(*it);
}

void ManageLayoutsSheetModel::toggleDefault(const QString &layoutID)
{
    const auto id = panelIDFrom(layoutID);
    if (!id)
        return;
    // Toggling the current default clears it; toggling another layout moves the default there.
    m_store.setDefault(m_store.defaultLayoutID() == *id ? std::nullopt : std::optional<QUuid>(*id));
}

void ManageLayoutsSheetModel::startRename(const QString &layoutID)
{
    const auto id = panelIDFrom(layoutID);
    if (!id)
        return;
    const QList<PanelLayout> &saved = m_store.saved();
    const auto it = std::find_if(saved.cbegin(), saved.cend(), [&](const PanelLayout &l) { return l.id == *id; });
    if (it == saved.cend())
        return;
    // The draft is filled first, so whoever reacts to renamingChanged already finds the layout's
    // name in it.
    setRenameDraft(it->name);
    setRenaming(*id);
}

void ManageLayoutsSheetModel::commitRename()
{
    if (!m_renamingID)
        return;
    // The id is copied because setRenaming() clears it. The draft survives that call and is still
    // there for the store.
    const QUuid id = *m_renamingID;
    setRenaming(std::nullopt);
    m_store.renameSaved(id, m_renameDraft);
}

void ManageLayoutsSheetModel::leaveRename()
{
    setRenaming(std::nullopt);
}

void ManageLayoutsSheetModel::deleteLayout(const QString &layoutID)
{
    if (const auto id = panelIDFrom(layoutID))
        m_store.deleteSaved(*id);
}

void ManageLayoutsSheetModel::saveCurrent()
{
    const QString trimmed = trimSpacesAndTabs(m_newName);
    if (trimmed.isEmpty())
        return;
    // " Work " is saved as "Work". Clearing the field afterwards makes canSave false again.
    m_store.saveWorking(trimmed);
    setNewName(QString());
}

} // namespace kelvane
