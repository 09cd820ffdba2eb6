import QtQuick
import QtQuick.Controls
import Kelvane

// Read-only text for copying, on the background's colour, scrolling past 120 points.
Rectangle {
    id: box
    property string text
    property color textColor: Theme.secondaryText
    implicitHeight: Math.min(120, edit.implicitHeight + 16)
    radius: 6
    color: Theme.background

    ScrollView {
        id: scroll
        anchors.fill: parent
        anchors.margins: 8
        clip: true
        ScrollBar.vertical.policy: edit.implicitHeight + 16 > 120 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        TextEdit {
            id: edit
            width: scroll.availableWidth
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            text: box.text
            color: box.textColor
            selectionColor: Theme.selection
            selectedTextColor: Theme.selectedText
            font.family: "monospace"
            font.pointSize: Theme.captionPointSize
        }
    }
}
