import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A menu built from entries {title or name, icon (optional), divider}; choosing one hands
// back its entry. The items exist only while the menu shows.
ThemedMenu {
    id: menu
    property var entries: []
    signal chosen(var entry)

    Instantiator {
        model: menu.visible ? menu.entries : []
        delegate: MenuItem {
            id: item
            required property var modelData
            readonly property bool divider: modelData.divider === true
            readonly property string glyph: modelData.icon !== undefined ? modelData.icon : ""
            objectName: divider ? "menuDivider" : "menuEntry"
            text: divider ? "" : (modelData.title !== undefined ? modelData.title : modelData.name)
            enabled: !divider
            height: divider ? 9 : implicitHeight
            contentItem: Item {
                implicitHeight: Math.max(label.implicitHeight, mark.visible ? mark.implicitHeight : 0)
                implicitWidth: label.implicitWidth + (mark.visible ? mark.implicitWidth + 6 : 0)
                IconGlyph {
                    id: mark
                    visible: !item.divider && item.glyph.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    name: item.glyph
                    color: Theme.secondaryText
                }
                Text {
                    id: label
                    visible: !item.divider
                    x: mark.visible ? mark.implicitWidth + 6 : 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: item.text
                    textFormat: Text.PlainText
                    color: item.enabled ? Theme.primaryText : Theme.secondaryText
                }
                Rectangle {
                    visible: item.divider
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Theme.hairline
                }
            }
            onTriggered: menu.chosen(modelData)
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
