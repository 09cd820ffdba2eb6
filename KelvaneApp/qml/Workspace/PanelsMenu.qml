import QtQuick
import QtQuick.Controls
import Kelvane

// The toolbar's Panels menu: add a panel of a kind to a place, apply a saved layout, save the
// arrangement, manage the layouts, clear the panels.
Menu {
    id: menu
    objectName: "panelsMenu"
    property PaneledChatModel panels

    // The entries of the kinds' submenus carry the kind's symbol.
    delegate: PanelMenuItem {
        symbol: subMenu && subMenu.symbol !== undefined ? subMenu.symbol : ""
    }

    PanelMenuSection { text: "Add panel" }
    Instantiator {
        id: kinds
        model: menu.panels ? menu.panels.kindEntries : []
        delegate: Menu {
            id: kindMenu
            required property var modelData
            readonly property string symbol: modelData.symbol
            objectName: "addMenu_" + modelData.kind
            title: modelData.title
            Instantiator {
                model: menu.panels ? menu.panels.slotEntries : []
                delegate: PanelMenuItem {
                    required property var modelData
                    objectName: "add_" + kindMenu.modelData.kind + "_" + modelData.slot
                    text: modelData.text
                    symbol: modelData.symbol
                    onTriggered: menu.panels.addPanel(kindMenu.modelData.kind, modelData.slot)
                }
                onObjectAdded: (index, object) => kindMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => kindMenu.removeItem(object)
            }
        }
        onObjectAdded: (index, object) => menu.insertMenu(1 + index, object)
        onObjectRemoved: (index, object) => menu.removeMenu(object)
    }
    MenuSeparator {}
    PanelMenuSection {
        id: layoutsTitle
        objectName: "layoutsSection"
        text: "Layouts"
        visible: menu.panels && menu.panels.hasSavedLayouts
        height: visible ? implicitHeight : 0
    }
    Instantiator {
        model: menu.panels ? menu.panels.savedLayouts : null
        delegate: PanelMenuItem {
            required property string layoutID
            required property string menuLabel
            required property string menuSymbol
            objectName: "layoutEntry"
            text: menuLabel
            symbol: menuSymbol
            onTriggered: menu.panels.applyLayout(layoutID)
        }
        // After the kinds' submenus, the separator and the section title.
        onObjectAdded: (index, object) => menu.insertItem(kinds.count + 3 + index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
    MenuSeparator {
        visible: menu.panels && menu.panels.hasSavedLayouts
        height: visible ? implicitHeight : 0
    }
    PanelMenuItem {
        objectName: "saveLayoutEntry"
        text: "Save Current Layout…"
        symbol: "square.and.arrow.down"
        onTriggered: menu.panels.startSaveLayout()
    }
    PanelMenuItem {
        objectName: "manageLayoutsEntry"
        text: "Manage Layouts…"
        symbol: "slider.horizontal.3"
        onTriggered: menu.panels.openManageLayouts()
    }
    PanelMenuItem {
        objectName: "clearPanelsEntry"
        text: "Clear Panels"
        symbol: "xmark.rectangle"
        destructive: true
        visible: menu.panels && menu.panels.hasPanels
        height: visible ? implicitHeight : 0
        onTriggered: menu.panels.clearPanels()
    }
}
