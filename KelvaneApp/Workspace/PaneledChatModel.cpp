/*
 * Connects the panel layout store to the view: requests arrive as strings, are parsed and become
 * store operations, and the store's signals lead back to refreshed rows and sizes. The rows depend
 * on the layout, the session and the editor; the sizes depend on the layout, the measured area,
 * the chat's heights and a running resize. A resize begins, moves and then ends or is cancelled,
 * and while it runs its slot is pinned in the size calculation. Change signals are mostly sent
 * after a comparison with the remembered value, so repeated refreshes stay quiet.
 */
#include "PaneledChatModel.h"

#include <QtCore/QFileInfo>
#include <QtCore/QVariantMap>

#include <algorithm>

namespace kelvane {

// The places must stand in the order of the PanelSlot values, because place() indexes the array
// with int(slot). They and the saved layouts model are children of this object, which deletes
// them.
PaneledChatModel::PaneledChatModel(PanelLayoutStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_places{new PanelPlaceModel(PanelSlot::left, this), new PanelPlaceModel(PanelSlot::right, this),
               new PanelPlaceModel(PanelSlot::bottom, this)}
    , m_savedLayouts(new SavedLayoutsModel(store, this))
{
    connect(&store, &PanelLayoutStore::workingChanged, this, &PaneledChatModel::workingChanged);
    connect(&store, &PanelLayoutStore::savedChanged, this, [this] {
        if (hasSavedLayouts() != m_hasSaved) {
            m_hasSaved = hasSavedLayouts();
            emit hasSavedLayoutsChanged();
        }
    });
    // The remembered flags start from the store's present state, so that the first later signal is
    // compared with what the view already read.
    m_hasSaved = hasSavedLayouts();
    m_hasPanels = hasPanels();
    refreshPlaces();
    refreshSizes();
}

void PaneledChatModel::setSession(const QString &sessionID, const QString &worktreePath)
{
    if (sessionID == m_sessionID && worktreePath == m_worktreePath)
        return;
    m_sessionID = sessionID;
    m_worktreePath = worktreePath;
    // Only the rows carry the session and the worktree; the sizes do not depend on them and need
    // no refresh.
    refreshPlaces();
}

void PaneledChatModel::setFiles(FileSelectionStore *selection, EditorModel *editor)
{
    // The old editor's connection has to go first, or its path changes would keep refreshing the
    // places after the switch. m_editor is a QPointer, so an editor destroyed meanwhile reads as
    // null and is skipped.
    if (m_editor)
        disconnect(m_editor, nullptr, this, nullptr);
    m_editor = editor;
    m_contents.setFiles({selection, editor, [this](const QUuid &explorer) { m_store.revealEditor(explorer); }});
    if (editor)
        connect(editor, &EditorModel::pathChanged, this, &PaneledChatModel::refreshPlaces);
    // Contents made before had neither.
    m_contents.keepOnly({}, m_sessionID);
    refreshPlaces();
}

QString PaneledChatModel::worktreeName() const
{
    if (m_sessionID.isEmpty() || m_worktreePath.isEmpty())
        return QStringLiteral("No worktree");
    QString path = m_worktreePath;
    // QFileInfo::fileName() is empty for a path that ends in a slash, so "/work/app/" is cut to
    // "/work/app" and gives "app". The length test leaves a lone "/" as it is.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QFileInfo(path).fileName();
}

QString PaneledChatModel::subtitle(PanelKind kind) const
{
    // The editor names its file.
    if (kind == PanelKind::editor)
        return m_editor ? m_editor->subtitle() : QStringLiteral("No file open");
    return worktreeName();
}

void PaneledChatModel::workingChanged()
{
    refreshPlaces();
    refreshSizes();
    // Compared with the remembered flag, since most layout changes, such as a new width, do not
    // change whether there are panels.
    if (hasPanels() != m_hasPanels) {
        m_hasPanels = hasPanels();
        emit hasPanelsChanged();
    }
}

void PaneledChatModel::refreshPlaces()
{
    const PanelLayout &working = m_store.working();
    QSet<QUuid> live;
    for (PanelSlot slot : kAllPanelSlots) {
        QList<PanelPlaceModel::Row> rows;
        for (const PanelInstance &instance : working.panels(slot)) {
            live.insert(instance.id);
            rows << PanelPlaceModel::Row{instance, subtitle(instance.kind),
                                         m_contents.contentFor(instance, m_sessionID, m_worktreePath)};
        }
        place(slot)->setRows(rows);
    }
    // Called after the loop, when the ids of all places are gathered. Inside it, the contents of
    // panels in places not yet visited would be missing from the set, and a panel moved between
    // places could lose its content.
    m_contents.keepOnly(live, m_sessionID);
}

void PaneledChatModel::refreshSizes()
{
    const PanelSizing::Shown next = PanelSizing::shown(m_store.working(), m_areaWidth, m_areaHeight, m_chat,
                                                       m_resize ? std::optional(m_resize->slot) : std::nullopt);
    const double needed = PanelSizing::neededWidth(m_store.working());
    // The needed width is compared too, as it can change alone: before the area is measured the
    // shown sizes are all 0, yet adding a first column raises it from 384 to 539.
    if (next.left == m_shown.left && next.right == m_shown.right && next.bottom == m_shown.bottom
        && next.centre == m_shown.centre && next.leftFolded == m_shown.leftFolded
        && next.rightFolded == m_shown.rightFolded && needed == m_neededWidth)
        return;
    m_shown = next;
    m_neededWidth = needed;
    emit sizesChanged();
}

void PaneledChatModel::setAreaWidth(qreal width)
{
    if (width == m_areaWidth)
        return;
    m_areaWidth = width;
    refreshSizes();
}

void PaneledChatModel::setAreaHeight(qreal height)
{
    if (height == m_areaHeight)
        return;
    m_areaHeight = height;
    refreshSizes();
}

void PaneledChatModel::setChatWantedHeight(qreal height)
{
    if (height == m_chat.wanted)
        return;
    m_chat.wanted = height;
    // The chat's heights enter the calculation through bottomRoom, so this can change the bottom
    // row but no column.
    refreshSizes();
}

void PaneledChatModel::setChatNeededHeight(qreal height)
{
    if (height == m_chat.needed)
        return;
    m_chat.needed = height;
    refreshSizes();
}

QString PaneledChatModel::resizingSlot() const
{
    return m_resize ? toRawValue(m_resize->slot) : QString();
}

QVariantList PaneledChatModel::kindEntries()
{
    QVariantList entries;
    for (PanelKind kind : kAllPanelKinds)
        entries << QVariantMap{{QStringLiteral("kind"), toRawValue(kind)},
                               {QStringLiteral("title"), panelKindTitle(kind)},
                               {QStringLiteral("symbol"), panelKindSymbol(kind)}};
    return entries;
}

QVariantList PaneledChatModel::slotEntries()
{
    QVariantList entries;
    for (PanelSlot slot : kAllPanelSlots)
        entries << QVariantMap{{QStringLiteral("slot"), toRawValue(slot)},
                               {QStringLiteral("text"), panelSlotTitle(slot)},
                               {QStringLiteral("symbol"), panelSlotSymbol(slot)}};
    return entries;
}

void PaneledChatModel::addPanel(const QString &kind, const QString &slot)
{
    const auto k = fromRawValue<PanelKind>(kind);
    const auto s = fromRawValue<PanelSlot>(slot);
    if (k && s)
        m_store.add(*k, *s);
}

void PaneledChatModel::removePanel(const QString &instanceID)
{
    if (const auto id = panelIDFrom(instanceID))
        m_store.remove(*id);
}

void PaneledChatModel::movePanel(const QString &instanceID, const QString &slot)
{
    const auto id = panelIDFrom(instanceID);
    const auto s = fromRawValue<PanelSlot>(slot);
    const auto from = id ? m_store.working().slotOf(*id) : std::nullopt;
    if (!from || !s)
        return;
    const QList<PanelInstance> &list = m_store.working().panels(*from);
    // slotOf has just named this list as the one holding the id, so the search is expected to
    // succeed and its result is used without a test against the end.
    const auto it = std::find_if(list.cbegin(), list.cend(), [&](const PanelInstance &p) { return p.id == *id; });
    m_store.drop(PanelDrag{*id, it->kind}, *s);
}

bool PaneledChatModel::dropPayload(const QString &slot, const QString &payload)
{
    const auto s = fromRawValue<PanelSlot>(slot);
    if (!s)
        return false;
    // decodeDrag reports a malformed payload by throwing. The exception is turned into a refusal
    // here, so it does not leave a method that QML calls. True means the payload was decoded and
    // handed to the store, not that the layout changed.
    try {
        m_store.drop(PanelJSON::decodeDrag(payload.toUtf8()), *s);
        return true;
    } catch (const DecodingError &) {
        return false;
    }
}

bool PaneledChatModel::dropFrom(const QString &slot, QObject *source)
{
    if (!source)
        return false;
    const QVariant payload = source->property("panelDragPayload");
    // An object without the property yields an invalid QVariant, whose type is not QString, so
    // such a source is refused as well.
    if (payload.typeId() != QMetaType::QString)
        return false;
    return dropPayload(slot, payload.toString());
}

void PaneledChatModel::applyLayout(const QString &layoutID)
{
    const auto id = panelIDFrom(layoutID);
    if (!id)
        return;
    const QList<PanelLayout> &saved = m_store.saved();
    const auto it = std::find_if(saved.cbegin(), saved.cend(), [&](const PanelLayout &l) { return l.id == *id; });
    // The layout may have been deleted since the menu was filled; an id no longer in the list
    // changes nothing.
    if (it != saved.cend())
        m_store.apply(*it);
}

void PaneledChatModel::clearPanels()
{
    m_store.clearWorking();
}

void PaneledChatModel::startSaveLayout()
{
    // Cleared even when the alert is already up, so that each start begins with an empty name; a
    // cancelled draft stays until then.
    setLayoutNameDraft(QString());
    if (!m_savingLayout) {
        m_savingLayout = true;
        emit savingLayoutChanged();
    }
}

void PaneledChatModel::confirmSaveLayout()
{
    if (!m_savingLayout)
        return;
    // The save comes before the alert closes. cancelSaveLayout only lowers the flag and undoes
    // nothing, and the test above makes a second confirm do nothing.
    m_store.saveWorking(m_layoutNameDraft);
    cancelSaveLayout();
}

void PaneledChatModel::cancelSaveLayout()
{
    if (!m_savingLayout)
        return;
    m_savingLayout = false;
    emit savingLayoutChanged();
}

void PaneledChatModel::setLayoutNameDraft(const QString &text)
{
    if (text == m_layoutNameDraft)
        return;
    m_layoutNameDraft = text;
    emit layoutNameDraftChanged();
}

void PaneledChatModel::openManageLayouts()
{
    if (m_managingLayouts)
        return;
    m_managingLayouts = true;
    emit managingLayoutsChanged();
}

void PaneledChatModel::closeManageLayouts()
{
    if (!m_managingLayouts)
        return;
    m_managingLayouts = false;
    emit managingLayoutsChanged();
}

void PaneledChatModel::beginResize(const QString &slot)
{
    const auto s = fromRawValue<PanelSlot>(slot);
    if (!s || m_store.working().panels(*s).isEmpty())
        return;
    // A resize still running is ended and kept, not cancelled. This must come before the new range
    // is taken, so that it is measured from the settled layout.
    if (m_resize)
        finishResize(false);
    // The range is taken once and holds for the whole resize, even if the area changes meanwhile.
    // The stored size is kept beside it for cancelling, as the shown size may differ from it.
    m_resize = Resize{*s, PanelSizing::resizeRange(m_store.working(), *s, m_areaWidth, m_areaHeight, m_chat),
                      PanelSizing::storedSize(m_store.working(), *s), 0};
    emit resizingChanged();
}

void PaneledChatModel::resizeTo(qreal delta)
{
    if (!m_resize)
        return;
    // This is the whole movement since the start, not an increment, and it is kept unclamped: a
    // pointer that ran past a limit has to come back to it before the handle moves again.
    m_resize->delta = delta;
    const PanelSizing::ResizeRange &r = m_resize->range;
    // For the right column the sign is -1: from a start of 200, a movement of -30 gives 230. The
    // bounds enclose the start, so a delta of 0 returns exactly the start.
    const double size = std::min(std::max(r.start + r.sign * delta, r.lower), r.upper);
    PanelLayout working = m_store.working();
    PanelSizing::setStoredSize(working, m_resize->slot, size);
    // Shown at once; written when the resize ends.
    m_store.setWorking(working);
    refreshSizes();
}

void PaneledChatModel::stepResize(const QString &slot, qreal step)
{
    // The first key press begins the resize and later ones add to its delta: steps of 10 give 10,
    // 20, 30, each measured from the same start.
    if (!m_resize || toRawValue(m_resize->slot) != slot)
        beginResize(slot);
    // Tested again because beginResize refuses an unknown or empty place.
    if (m_resize)
        resizeTo(m_resize->delta + step);
}

void PaneledChatModel::endResize()
{
    finishResize(false);
}

void PaneledChatModel::cancelResize()
{
    finishResize(true);
}

void PaneledChatModel::finishResize(bool cancelled)
{
    if (!m_resize)
        return;
    PanelLayout working = m_store.working();
    if (cancelled) {
        // resizeTo has been changing the working layout all along, so cancelling has to put the
        // old size back.
        PanelSizing::setStoredSize(working, m_resize->slot, m_resize->storedAtStart);
    } else {
        // Left where it started (not moved, or pushed against the chat's minimum): the stored
        // size stays; elsewhere the size that shows what was dragged.
        const double dragged = PanelSizing::storedSize(working, m_resize->slot);
        PanelSizing::setStoredSize(working, m_resize->slot,
                                   dragged == m_resize->range.start
                                       ? m_resize->storedAtStart
                                       : PanelSizing::storedForShown(working, m_resize->slot, dragged, m_areaWidth));
    }
    m_store.setWorking(working);
    // The pin is lifted before the refresh below, so that the columns are worked out as they stand
    // at rest. With it still set, the other column alone would go on giving way. The signal comes
    // last, when the final sizes are in place.
    m_resize.reset();
    m_store.persistWorking();
    refreshSizes();
    emit resizingChanged();
}

} // namespace kelvane
