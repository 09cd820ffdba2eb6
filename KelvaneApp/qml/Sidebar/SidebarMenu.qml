import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A context menu built from the model's items; an item without an action is a divider.
ThemedMenu {
    id: menu
    property var items: []
    signal triggered(string action)
    // The items draw their own text: a faint highlight keeps it legible.
    palette.highlight: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.10)

    // The items exist only while the menu shows: a row's menu value is new with every change of
    // its row (every event of a streaming chat), and rebuilding hidden menu items cost more than
    // the rest of the stream.
    Instantiator {
        model: menu.visible ? menu.items : []
        delegate: MenuItem {
            id: entry
            required property var modelData
            text: modelData.title
            enabled: modelData.action.length > 0
            height: modelData.action.length > 0 ? implicitHeight : 9
            contentItem: Item {
                implicitHeight: label.implicitHeight
                implicitWidth: label.implicitWidth
                Text {
                    id: label
                    visible: modelData.action.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.title
                    textFormat: Text.PlainText
                    color: !entry.enabled ? Theme.secondaryText : modelData.destructive ? Theme.danger : Theme.primaryText
                }
                Rectangle {
                    visible: modelData.action.length === 0
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Theme.hairline
                }
            }
            onTriggered: menu.triggered(modelData.action)
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
