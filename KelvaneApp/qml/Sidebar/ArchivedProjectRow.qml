import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// An archived project: a click does nothing, the menu unarchives or deletes it.
Item {
    id: row
    required property SidebarModel sidebar
    required property string text
    required property string projectID
    required property bool controlled
    required property var menu
    required property real rowOpacity

    implicitHeight: label.implicitHeight + 6
    opacity: rowOpacity
    // Only its menu does something: the keyboard opens it with Return, Space or the menu key.
    activeFocusOnTab: true
    Keys.onReturnPressed: menu.popup()
    Keys.onSpacePressed: menu.popup()
    Keys.onMenuPressed: menu.popup()
    Accessible.role: Accessible.Button
    Accessible.name: row.text
    FocusRing { inset: 1 }

    Row {
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        ElidedLabel {
            id: label
            text: row.text
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.weight: Font.Medium
            elide: Text.ElideRight
            width: Math.min(implicitWidth, row.width - 40)
        }
        Glyph {
            visible: row.controlled
            anchors.verticalCenter: parent.verticalCenter
            name: "atom"
            color: Qt.rgba(0.62, 0.51, 0.93, 1)
            size: Theme.captionPointSize - 1
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: menu.popup()
    }
    SidebarMenu {
        id: menu
        items: row.menu
        onTriggered: (action) => row.sidebar.triggerProjectAction(row.projectID, action)
    }
}
