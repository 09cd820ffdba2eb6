import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A menu entry with a symbol of the icon table before its text; a destructive one in red.
MenuItem {
    id: item
    property string symbol
    property bool destructive: false

    contentItem: Row {
        spacing: 8
        Item {
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            IconGlyph {
                anchors.centerIn: parent
                visible: item.symbol.length > 0
                name: item.symbol
                size: Theme.captionPointSize
                color: item.destructive ? Theme.danger : Theme.primaryText
            }
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            textFormat: Text.PlainText
            color: !item.enabled ? Theme.secondaryText : item.destructive ? Theme.danger : Theme.primaryText
        }
    }
}
