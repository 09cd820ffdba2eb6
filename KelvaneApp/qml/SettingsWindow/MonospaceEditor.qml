import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A multi-line monospaced editor at caption size, outlined by a thin rounded frame.
TextArea {
    id: editor
    property int minimumHeight: 80

    Layout.fillWidth: true
    Layout.preferredHeight: Math.max(minimumHeight, implicitHeight)
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.WrapAnywhere
    selectByMouse: true
    font.family: "monospace"
    font.pointSize: Theme.captionPointSize
    color: Theme.primaryText
    placeholderTextColor: Theme.secondaryText
    background: Rectangle {
        radius: 4
        color: Theme.surface
        border.width: 1
        border.color: editor.activeFocus ? Theme.accent : Theme.hairline
    }
}
