import QtQuick
import QtQuick.Controls
import Kelvane

// A context menu built from the model's items; an item without an action is a divider.
Menu {
    id: menu
    property var items: []
    signal triggered(string action)
    // The menu's own surface from the theme: a popup does not follow the window's palette.
    palette.window: Theme.surface
    palette.base: Theme.surface
    palette.windowText: Theme.primaryText
    palette.text: Theme.primaryText
    // The items draw their own text in the primary colour: a faint highlight keeps it legible.
    palette.highlight: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.10)
    background: Rectangle {
        implicitWidth: 200
        color: Theme.surface
        border.color: Theme.hairline
        radius: 6
    }

    // The items exist only while the menu shows: a row's menu value is new with every change of
    // its row (every event of a streaming chat), and rebuilding hidden menu items cost more than
    // the rest of the stream.
    Instantiator {
        model: menu.visible ? menu.items : []
        delegate: MenuItem {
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
                    color: modelData.destructive ? Theme.danger : Theme.primaryText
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
