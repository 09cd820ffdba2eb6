#pragma once

#include "Workspace/PanelContent.h"
#include "Workspace/PanelLayoutStore.h"
#include "Workspace/PanelPlaceModel.h"
#include "Workspace/PanelSizing.h"
#include "Workspace/SavedLayoutsModel.h"

#include <QtCore/QObject>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

// The detail area while a chat is open: the chat in the centre and the panels of the working
// layout around it. The view draws the three places, their shown sizes and the Panels menu from
// here and sends every change here; this model turns it into store operations. Resizing assigns
// the working sizes while the handle moves and writes once when it ends or is cancelled.
class PaneledChatModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(kelvane::PanelPlaceModel *left READ left CONSTANT)
    Q_PROPERTY(kelvane::PanelPlaceModel *right READ right CONSTANT)
    Q_PROPERTY(kelvane::PanelPlaceModel *bottom READ bottom CONSTANT)
    Q_PROPERTY(kelvane::SavedLayoutsModel *savedLayouts READ savedLayouts CONSTANT)

    // The detail area's size, as the view measures it.
    Q_PROPERTY(qreal areaWidth READ areaWidth WRITE setAreaWidth NOTIFY sizesChanged)
    Q_PROPERTY(qreal areaHeight READ areaHeight WRITE setAreaHeight NOTIFY sizesChanged)
    // The height the chat wants above the bottom row and the least it needs, as it measures them.
    Q_PROPERTY(qreal chatWantedHeight READ chatWantedHeight WRITE setChatWantedHeight NOTIFY sizesChanged)
    Q_PROPERTY(qreal chatNeededHeight READ chatNeededHeight WRITE setChatNeededHeight NOTIFY sizesChanged)
    Q_PROPERTY(qreal leftWidth READ leftWidth NOTIFY sizesChanged)
    Q_PROPERTY(qreal rightWidth READ rightWidth NOTIFY sizesChanged)
    Q_PROPERTY(qreal bottomHeight READ bottomHeight NOTIFY sizesChanged)
    Q_PROPERTY(qreal centreWidth READ centreWidth NOTIFY sizesChanged)
    // A column with panels shown as its rail, for want of room beside the sidebar.
    Q_PROPERTY(bool leftFolded READ leftFolded NOTIFY sizesChanged)
    Q_PROPERTY(bool rightFolded READ rightFolded NOTIFY sizesChanged)
    Q_PROPERTY(QString foldedHelp READ foldedHelp CONSTANT)
    // The narrowest area that keeps the chat and every column with panels readable.
    Q_PROPERTY(qreal neededWidth READ neededWidth NOTIFY sizesChanged)
    Q_PROPERTY(qreal railThickness READ railThickness CONSTANT)
    Q_PROPERTY(qreal handleThickness READ handleThickness CONSTANT)
    Q_PROPERTY(QString resizing READ resizingSlot NOTIFY resizingChanged)

    Q_PROPERTY(bool hasPanels READ hasPanels NOTIFY hasPanelsChanged)
    Q_PROPERTY(bool hasSavedLayouts READ hasSavedLayouts NOTIFY hasSavedLayoutsChanged)
    // The menus' kinds and places: {kind, title, symbol} and {slot, text, symbol}.
    Q_PROPERTY(QVariantList kindEntries READ kindEntries CONSTANT)
    Q_PROPERTY(QVariantList slotEntries READ slotEntries CONSTANT)
    Q_PROPERTY(QString menuHelp READ menuHelp CONSTANT)

    // The Save Layout alert.
    Q_PROPERTY(bool savingLayout READ savingLayout NOTIFY savingLayoutChanged)
    Q_PROPERTY(QString layoutNameDraft READ layoutNameDraft WRITE setLayoutNameDraft NOTIFY layoutNameDraftChanged)
    Q_PROPERTY(bool managingLayouts READ managingLayouts NOTIFY managingLayoutsChanged)

public:
    PaneledChatModel(PanelLayoutStore &store, QObject *parent = nullptr);

    [[nodiscard]] PanelLayoutStore &store() const { return m_store; }
    [[nodiscard]] PanelPlaceModel *left() const { return m_places[0]; }
    [[nodiscard]] PanelPlaceModel *right() const { return m_places[1]; }
    [[nodiscard]] PanelPlaceModel *bottom() const { return m_places[2]; }
    [[nodiscard]] PanelPlaceModel *place(PanelSlot slot) const { return m_places[int(slot)]; }
    [[nodiscard]] SavedLayoutsModel *savedLayouts() const { return m_savedLayouts; }

    // The open chat: its id (empty: none) and worktree (empty: none yet).
    void setSession(const QString &sessionID, const QString &worktreePath);
    void setTerminalBus(TerminalCommandBus *bus) { m_contents.setTerminalBus(bus); }
    // The window's file selection and editor, for the explorers, the editors and their subtitles.
    void setFiles(FileSelectionStore *selection, EditorModel *editor);
    void setTerminalPool(TerminalSessionPool *pool) { m_contents.setTerminalPool(pool); }
    [[nodiscard]] QString worktreeName() const;
    [[nodiscard]] QString subtitle(PanelKind kind) const;

    [[nodiscard]] qreal areaWidth() const { return m_areaWidth; }
    [[nodiscard]] qreal areaHeight() const { return m_areaHeight; }
    void setAreaWidth(qreal width);
    [[nodiscard]] qreal chatWantedHeight() const { return m_chat.wanted; }
    void setChatWantedHeight(qreal height);
    [[nodiscard]] qreal chatNeededHeight() const { return m_chat.needed; }
    void setChatNeededHeight(qreal height);
    void setAreaHeight(qreal height);
    [[nodiscard]] qreal leftWidth() const { return m_shown.left; }
    [[nodiscard]] qreal rightWidth() const { return m_shown.right; }
    [[nodiscard]] qreal bottomHeight() const { return m_shown.bottom; }
    [[nodiscard]] qreal centreWidth() const { return m_shown.centre; }
    [[nodiscard]] bool leftFolded() const { return m_shown.leftFolded; }
    [[nodiscard]] bool rightFolded() const { return m_shown.rightFolded; }
    [[nodiscard]] static QString foldedHelp()
    {
        return QStringLiteral("Folded for want of room: click to hide the sidebar and show these panels");
    }
    [[nodiscard]] qreal neededWidth() const { return m_neededWidth; }
    [[nodiscard]] static qreal railThickness() { return PanelSizing::kRailThickness; }
    [[nodiscard]] static qreal handleThickness() { return PanelSizing::kHandleThickness; }
    [[nodiscard]] QString resizingSlot() const;

    [[nodiscard]] bool hasPanels() const { return m_store.working().hasPanels(); }
    [[nodiscard]] bool hasSavedLayouts() const { return !m_store.saved().isEmpty(); }
    [[nodiscard]] static QVariantList kindEntries();
    [[nodiscard]] static QVariantList slotEntries();
    [[nodiscard]] static QString menuHelp()
    {
        return QStringLiteral("Add panels around the chat, or apply a saved layout");
    }

    [[nodiscard]] bool savingLayout() const { return m_savingLayout; }
    [[nodiscard]] const QString &layoutNameDraft() const { return m_layoutNameDraft; }
    void setLayoutNameDraft(const QString &text);
    [[nodiscard]] bool managingLayouts() const { return m_managingLayouts; }

    // The menus and the panels' headers; unknown kinds, places and ids are ignored.
    Q_INVOKABLE void addPanel(const QString &kind, const QString &slot);
    Q_INVOKABLE void removePanel(const QString &instanceID);
    Q_INVOKABLE void movePanel(const QString &instanceID, const QString &slot);
    // A drop of a panel drag's payload on a place; false (refused) for anything else.
    Q_INVOKABLE bool dropPayload(const QString &slot, const QString &payload);
    // A drop inside the window: the payload is the dragged item's panelDragPayload. A drag from
    // outside (no source item) is refused.
    Q_INVOKABLE bool dropFrom(const QString &slot, QObject *source);
    Q_INVOKABLE void applyLayout(const QString &layoutID);
    Q_INVOKABLE void clearPanels();
    // A folded column's rail clicked: the window makes room (the sidebar folds away).
    Q_INVOKABLE void unfold() { emit unfoldRequested(); }

    Q_INVOKABLE void startSaveLayout();
    Q_INVOKABLE void confirmSaveLayout();
    Q_INVOKABLE void cancelSaveLayout();
    Q_INVOKABLE void openManageLayouts();
    Q_INVOKABLE void closeManageLayouts();

    // A resize, by pointer or by keyboard. The delta is the pointer's movement along the handle's
    // axis since the resize began (window coordinates); a key press adds its step to it.
    Q_INVOKABLE void beginResize(const QString &slot);
    Q_INVOKABLE void resizeTo(qreal delta);
    Q_INVOKABLE void stepResize(const QString &slot, qreal step);
    Q_INVOKABLE void endResize();
    Q_INVOKABLE void cancelResize();

signals:
    void sizesChanged();
    void unfoldRequested();
    void resizingChanged();
    void hasPanelsChanged();
    void hasSavedLayoutsChanged();
    void savingLayoutChanged();
    void layoutNameDraftChanged();
    void managingLayoutsChanged();

private:
    struct Resize
    {
        PanelSlot slot;
        PanelSizing::ResizeRange range;
        double storedAtStart = 0;
        double delta = 0;
    };

    void workingChanged();
    void refreshPlaces();
    void refreshSizes();
    void finishResize(bool cancelled);

    PanelLayoutStore &m_store;
    PanelPlaceModel *m_places[3];
    SavedLayoutsModel *m_savedLayouts;
    PanelContentHost m_contents;
    QPointer<EditorModel> m_editor;
    QString m_sessionID;
    QString m_worktreePath;
    qreal m_areaWidth = 0;
    qreal m_areaHeight = 0;
    PanelSizing::ChatHeight m_chat;
    PanelSizing::Shown m_shown;
    double m_neededWidth = 0;
    std::optional<Resize> m_resize;
    bool m_hasPanels = false;
    bool m_hasSaved = false;
    bool m_savingLayout = false;
    QString m_layoutNameDraft;
    bool m_managingLayouts = false;
};

} // namespace kelvane
