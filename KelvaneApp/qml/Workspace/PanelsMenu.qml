import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// The toolbar's Panels menu: add a panel of a kind to a place, apply a saved layout, save the
// arrangement, manage the layouts, clear the panels.
ThemedMenu {
    // Not "menu": inside an entry that name is the entry's own menu, for the kinds' entries their submenu.
    id: root
    objectName: "panelsMenu"
    property PaneledChatModel panels

    // The entries of the kinds' submenus carry the kind's symbol.
    delegate: PanelMenuItem {
        symbol: subMenu && subMenu.symbol !== undefined ? subMenu.symbol : ""
    }

    PanelMenuSection { text: "Add panel" }
    Instantiator {
        id: kinds
        model: root.panels ? root.panels.kindEntries : []
        delegate: ThemedMenu {
            id: kindMenu
            required property var modelData
            readonly property string symbol: modelData.symbol
            objectName: "addMenu_" + modelData.kind
            title: modelData.title
            Instantiator {
                model: root.panels ? root.panels.slotEntries : []
                delegate: PanelMenuItem {
                    required property var modelData
                    objectName: "add_" + kindMenu.modelData.kind + "_" + modelData.slot
                    text: modelData.text
                    symbol: modelData.symbol
                    onTriggered: root.panels.addPanel(kindMenu.modelData.kind, modelData.slot)
                }
                onObjectAdded: (index, object) => kindMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => kindMenu.removeItem(object)
            }
        }
        onObjectAdded: (index, object) => root.insertMenu(1 + index, object)
        onObjectRemoved: (index, object) => root.removeMenu(object)
    }
    MenuSeparator {}
    PanelMenuSection {
        id: layoutsTitle
        objectName: "layoutsSection"
        text: "Layouts"
        visible: root.panels && root.panels.hasSavedLayouts
        height: visible ? implicitHeight : 0
    }
    Instantiator {
        model: root.panels ? root.panels.savedLayouts : null
        delegate: PanelMenuItem {
            required property string layoutID
            required property string menuLabel
            required property string menuSymbol
            objectName: "layoutEntry"
            text: menuLabel
            symbol: menuSymbol
            onTriggered: root.panels.applyLayout(layoutID)
        }
        // After the kinds' submenus, the separator and the section title.
        onObjectAdded: (index, object) => root.insertItem(kinds.count + 3 + index, object)
        onObjectRemoved: (index, object) => root.removeItem(object)
    }
    MenuSeparator {
        visible: root.panels && root.panels.hasSavedLayouts
        height: visible ? implicitHeight : 0
    }
    PanelMenuItem {
        objectName: "saveLayoutEntry"
        text: "Save Current Layout…"
        symbol: "square.and.arrow.down"
        onTriggered: root.panels.startSaveLayout()
    }
    PanelMenuItem {
        objectName: "manageLayoutsEntry"
        text: "Manage Layouts…"
        symbol: "slider.horizontal.3"
        onTriggered: root.panels.openManageLayouts()
    }
    PanelMenuItem {
        objectName: "clearPanelsEntry"
        text: "Clear Panels"
        symbol: "xmark.rectangle"
        destructive: true
        visible: root.panels && root.panels.hasPanels
        height: visible ? implicitHeight : 0
        onTriggered: root.panels.clearPanels()
    }
}
