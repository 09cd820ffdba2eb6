import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

Item {
    id: row
    required property string text
    property bool caption: false
    // A row that does what it says: clicked, or Return or Space with focus.
    property bool actionable: false
    signal activated()
    implicitHeight: label.implicitHeight + 12
    activeFocusOnTab: actionable
    Accessible.role: actionable ? Accessible.Button : Accessible.StaticText
    Accessible.name: text
    Keys.onReturnPressed: if (actionable) activated()
    Keys.onSpacePressed: if (actionable) activated()

    TapHandler {
        enabled: row.actionable
        onTapped: row.activated()
    }
    HoverHandler {
        enabled: row.actionable
        cursorShape: Qt.PointingHandCursor
    }
    Rectangle {
        anchors.fill: parent
        visible: row.activeFocus
        color: "transparent"
        radius: 4
        border.color: Theme.accent
        border.width: 2
    }

    ElidedLabel {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        x: 8
        width: row.width - 16
        text: row.text
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pointSize: row.caption ? Theme.captionPointSize : Theme.bodyPointSize
        elide: Text.ElideRight
    }
}
