#pragma once

#include "Workspace/PanelModel.h"

#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <functional>
#include <optional>

namespace kelvane {

class SettingsStore;

// The one owner of the panel arrangement of a window: the working layout around the open chat,
// the named saved layouts and which of them is the default, kept in the settings so they
// survive relaunches. Every operation changes its value at once and writes it once, with one
// change signal; a resize assigns the working sizes with setWorking() (shown, not written) and
// writes with persistWorking() when it ends. Loading writes nothing. Main thread only.
class PanelLayoutStore final : public QObject
{
    Q_OBJECT

public:
    explicit PanelLayoutStore(SettingsStore &settings, QObject *parent = nullptr);

    [[nodiscard]] const PanelLayout &working() const { return m_working; }
    [[nodiscard]] const QList<PanelLayout> &saved() const { return m_saved; }
    [[nodiscard]] const std::optional<QUuid> &defaultLayoutID() const { return m_defaultLayoutID; }

    // Whole-value assignment: notifies only on a change and writes nothing.
    void setWorking(const PanelLayout &layout);

    // The working layout becomes a copy of the layout, with a fresh id and the name "Working".
    void apply(const PanelLayout &layout);
    // Trimmed of white space and line breaks; a blank name saves nothing. A saved layout of the
    // same name, ignoring case, is replaced in place (its id and position, the new spelling).
    void saveWorking(const QString &name);
    void renameSaved(const QUuid &id, const QString &name);
    void deleteSaved(const QUuid &id);
    void setDefault(const std::optional<QUuid> &id);
    // Whether the layout has the working layout's kinds, place by place and in order.
    [[nodiscard]] bool matchesWorking(const PanelLayout &layout) const;

    // A new panel at the end of a place; its id.
    QUuid add(PanelKind kind, PanelSlot slot);
    // Moves the dragged panel (or adds one, when its id is in no place) into a place, at the
    // index clamped against the place without it; nil: at the end.
    void drop(const PanelDrag &drag, PanelSlot slot, std::optional<qsizetype> index = std::nullopt);
    void remove(const QUuid &instanceID);
    void revealTerminal();
    void revealEditor(const std::optional<QUuid> &explorerID);
    void clearWorking();
    // Writes the working layout; a layout that cannot be encoded leaves the stored value.
    void persistWorking();

    [[nodiscard]] static bool sameKinds(const PanelLayout &a, const PanelLayout &b);

signals:
    void workingChanged();
    void savedChanged();
    void defaultLayoutIDChanged();

private:
    // One change of the working layout: notified and written once when it changed anything.
    void changeWorking(const std::function<void(PanelLayout &)> &change);
    void persistSaved();
    void persistDefault();

    SettingsStore &m_settings;
    PanelLayout m_working;
    QList<PanelLayout> m_saved;
    std::optional<QUuid> m_defaultLayoutID;
};

} // namespace kelvane
