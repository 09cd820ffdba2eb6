/*
 * Keeps a window's panel arrangement in memory and mirrors it to the settings as JSON. The
 * constructor restores the saved layouts and the default id first, because the working layout may
 * have to be built from them. Edits to the working layout run through changeWorking(), which works
 * on a copy, compares, signals and then writes; setWorking() stops at the signal. The saved list
 * and the default id are changed in place, and each has its own signal and its own persist method.
 */
#include "PanelLayoutStore.h"

#include "Base/KelvaneLog.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include <algorithm>

namespace kelvane {

namespace {

const QString kWorkingName = QStringLiteral("Working");

PanelLayout copyAsWorking(const PanelLayout &layout)
{
    PanelLayout copy = layout;
    copy.id = QUuid::createUuid();
    copy.name = kWorkingName;
    return copy;
}

// A missing value and one that does not decode both come back as nullopt, so callers need one
// fallback; the stored bytes are left as they are.
template<class T>
std::optional<T> decodeStored(SettingsStore &settings, QLatin1StringView key, T (*decode)(QByteArrayView))
{
    const std::optional<QByteArray> data = settings.dataValue(key);
    if (!data)
        return std::nullopt;
    try {
        return decode(*data);
    } catch (const DecodingError &error) {
        qCWarning(lcKelvane) << "panels: ignoring the stored" << key << ":" << error.description();
        return std::nullopt;
    }
}

} // namespace

PanelLayoutStore::PanelLayoutStore(SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    m_saved = decodeStored<QList<PanelLayout>>(settings, SettingsKeys::kPanelsSaved, &PanelJSON::decodeLayouts)
                  .value_or(QList<PanelLayout>());
    if (const std::optional<QString> text = settings.stringValue(SettingsKeys::kPanelsDefaultID)) {
        const QUuid id = QUuid::fromString(*text);
        // QUuid also parses the braced form of 38 characters; only the 36-character form that
        // persistDefault() writes is taken, and anything else means no default.
        if (text->size() == 36 && !id.isNull())
            m_defaultLayoutID = id;
    }
    if (auto working = decodeStored<PanelLayout>(settings, SettingsKeys::kPanelsWorking, &PanelJSON::decodeLayout)) {
        m_working = std::move(*working);
        return;
    }
    if (m_defaultLayoutID) {
        const auto it = std::find_if(m_saved.cbegin(), m_saved.cend(),
                                     [&](const PanelLayout &l) { return l.id == *m_defaultLayoutID; });
        // The id may name no saved layout; then the start falls through to the empty layout.
        if (it != m_saved.cend()) {
            m_working = copyAsWorking(*it);
            return;
        }
    }
    m_working = PanelLayout::empty();
}

void PanelLayoutStore::setWorking(const PanelLayout &layout)
{
    // Equality covers id, name and sizes as well as the panels, so a new column width alone counts
    // as a change.
    if (layout == m_working)
        return;
    m_working = layout;
    emit workingChanged();
}

void PanelLayoutStore::changeWorking(const std::function<void(PanelLayout &)> &change)
{
    PanelLayout next = m_working;
    change(next);
    if (next == m_working)
        return;
    m_working = std::move(next);
    emit workingChanged();
    persistWorking();
}

void PanelLayoutStore::apply(const PanelLayout &layout)
{
    changeWorking([&](PanelLayout &w) { w = copyAsWorking(layout); });
}

void PanelLayoutStore::saveWorking(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    PanelLayout copy = m_working;
    copy.name = trimmed;
    const auto it = std::find_if(m_saved.begin(), m_saved.end(), [&](const PanelLayout &l) {
        return l.name.compare(trimmed, Qt::CaseInsensitive) == 0;
    });
    if (it != m_saved.end()) {
        // Keeping the id keeps a default that points at this layout: saving as " review " over
        // "Review" renames it to "review" and leaves m_defaultLayoutID valid.
        copy.id = it->id;
        *it = std::move(copy);
    } else {
        copy.id = QUuid::createUuid();
        m_saved.append(std::move(copy));
    }
    emit savedChanged();
    persistSaved();
}

void PanelLayoutStore::renameSaved(const QUuid &id, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    const auto it = std::find_if(m_saved.begin(), m_saved.end(), [&](const PanelLayout &l) { return l.id == id; });
    if (it == m_saved.end() || it->name == trimmed)
        return;
    it->name = trimmed;
    emit savedChanged();
    persistSaved();
}

void PanelLayoutStore::deleteSaved(const QUuid &id)
{
    const qsizetype removed = m_saved.removeIf([&](const PanelLayout &l) { return l.id == id; });
    if (removed > 0)
        emit savedChanged();
    // Cleared and written before the list, so the stored default is gone by the time the list
    // without its layout is stored.
    if (m_defaultLayoutID == id) {
        m_defaultLayoutID.reset();
        emit defaultLayoutIDChanged();
        persistDefault();
    }
    persistSaved();
}

void PanelLayoutStore::setDefault(const std::optional<QUuid> &id)
{
    if (m_defaultLayoutID != id) {
        m_defaultLayoutID = id;
        emit defaultLayoutIDChanged();
    }
    persistDefault();
}

// The four-iterator std::equal also fails on differing lengths. Ids, names and sizes play no part:
// left {editor, terminal} matches another pair of those kinds in that order, but not {terminal,
// editor}.
bool PanelLayoutStore::sameKinds(const PanelLayout &a, const PanelLayout &b)
{
    for (PanelSlot slot : kAllPanelSlots) {
        const QList<PanelInstance> &x = a.panels(slot);
        const QList<PanelInstance> &y = b.panels(slot);
        if (!std::equal(x.cbegin(), x.cend(), y.cbegin(), y.cend(),
                        [](const PanelInstance &p, const PanelInstance &q) { return p.kind == q.kind; }))
            return false;
    }
    return true;
}

bool PanelLayoutStore::matchesWorking(const PanelLayout &layout) const
{
    return sameKinds(layout, m_working);
}

QUuid PanelLayoutStore::add(PanelKind kind, PanelSlot slot)
{
    const QUuid id = QUuid::createUuid();
    changeWorking([&](PanelLayout &w) { w.panels(slot).append(PanelInstance{id, kind}); });
    return id;
}

void PanelLayoutStore::drop(const PanelDrag &drag, PanelSlot slot, std::optional<qsizetype> index)
{
    // The whole move is one change: the panel is never written as standing in no place.
    changeWorking([&](PanelLayout &w) {
        // Used as it stands when the drag has no id or its id is in no place; a panel found below
        // replaces it, keeping its own id and kind.
        PanelInstance instance{QUuid::createUuid(), drag.kind};
        if (drag.instanceID) {
            for (PanelSlot from : kAllPanelSlots) {
                const QList<PanelInstance> &list = w.panels(from);
                const auto it = std::find_if(list.cbegin(), list.cend(),
                                             [&](const PanelInstance &p) { return p.id == *drag.instanceID; });
                if (it != list.cend()) {
                    instance = *it;
                    break;
                }
            }
            // Removal comes before the size is read, so the index counts without the dragged
            // panel. With left [A, B, C], dropping A on left at 2 gives [B, C], n = 2 and the
            // result [B, C, A]; an index of 5 is clamped to the same spot.
            for (PanelSlot from : kAllPanelSlots)
                w.panels(from).removeIf([&](const PanelInstance &p) { return p.id == *drag.instanceID; });
        }
        QList<PanelInstance> &target = w.panels(slot);
        const qsizetype n = target.size();
        const qsizetype at = index ? std::clamp<qsizetype>(*index, 0, n) : n;
        target.insert(at, instance);
    });
}

// An id in no place leaves the copy equal, so nothing is signalled or written.
void PanelLayoutStore::remove(const QUuid &instanceID)
{
    changeWorking([&](PanelLayout &w) {
        for (PanelSlot slot : kAllPanelSlots)
            w.panels(slot).removeIf([&](const PanelInstance &p) { return p.id == instanceID; });
    });
}

void PanelLayoutStore::revealTerminal()
{
    for (PanelSlot slot : kAllPanelSlots) {
        for (const PanelInstance &p : m_working.panels(slot)) {
            if (p.kind == PanelKind::terminal)
                return;
        }
    }
    add(PanelKind::terminal, PanelSlot::bottom);
}

// Prefers an editor in a column: one there ends the call, one in the bottom row is moved to the
// right column with its id kept, and only without either is a new one added.
void PanelLayoutStore::revealEditor(const std::optional<QUuid> &explorerID)
{
    const auto isEditor = [](const PanelInstance &p) { return p.kind == PanelKind::editor; };
    if (std::any_of(m_working.left.cbegin(), m_working.left.cend(), isEditor)
        || std::any_of(m_working.right.cbegin(), m_working.right.cend(), isEditor))
        return;
    const auto bottomEditor = std::find_if(m_working.bottom.cbegin(), m_working.bottom.cend(), isEditor);
    if (bottomEditor != m_working.bottom.cend()) {
        drop(PanelDrag{bottomEditor->id, PanelKind::editor}, PanelSlot::right);
        return;
    }
    // A new editor goes opposite the explorer: explorer right gives left; explorer left, bottom,
    // unknown or not given gives right.
    const std::optional<PanelSlot> explorerSlot = explorerID ? m_working.slotOf(*explorerID) : std::nullopt;
    add(PanelKind::editor, explorerSlot == PanelSlot::right ? PanelSlot::left : PanelSlot::right);
}

void PanelLayoutStore::clearWorking()
{
    changeWorking([](PanelLayout &w) { w = PanelLayout::empty(); });
}

void PanelLayoutStore::persistWorking()
{
    QByteArray json;
    try {
        json = PanelJSON::encodeLayout(m_working);
    } catch (const EncodingError &error) {
        qCWarning(lcKelvane) << "panels: the working layout is not written:" << error.description();
        return;
    }
    (void)m_settings.setData(SettingsKeys::kPanelsWorking, json);
}

void PanelLayoutStore::persistSaved()
{
    QByteArray json;
    try {
        json = PanelJSON::encodeLayouts(m_saved);
    } catch (const EncodingError &error) {
        qCWarning(lcKelvane) << "panels: the saved layouts are not written:" << error.description();
        return;
    }
    (void)m_settings.setData(SettingsKeys::kPanelsSaved, json);
}

void PanelLayoutStore::persistDefault()
{
    // No default is stored as a missing key, which the constructor reads back as none.
    if (!m_defaultLayoutID)
        (void)m_settings.remove(SettingsKeys::kPanelsDefaultID);
    else
        (void)m_settings.setString(SettingsKeys::kPanelsDefaultID,
                                   m_defaultLayoutID->toString(QUuid::WithoutBraces).toUpper());
}

} // namespace kelvane
