import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// The kinds of panel, in order: choosing one adds it to `slot`.
ThemedMenu {
    id: menu
    property PaneledChatModel panels
    property string slot

    Instantiator {
        model: menu.panels ? menu.panels.kindEntries : []
        delegate: PanelMenuItem {
            required property var modelData
            objectName: "addPanel_" + modelData.kind
            text: modelData.title
            symbol: modelData.symbol
            onTriggered: menu.panels.addPanel(modelData.kind, menu.slot)
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
