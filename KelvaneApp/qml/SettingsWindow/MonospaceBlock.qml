import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// Text for reading and copying only: monospaced at caption size on a faint rounded plate.
Rectangle {
    id: block
    property alias text: content.text

    Layout.fillWidth: true
    implicitHeight: content.implicitHeight + 12
    radius: 4
    color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.06)

    TextEdit {
        id: content
        objectName: "monospaceText"
        x: 6
        y: 6
        width: block.width - 12
        readOnly: true
        selectByMouse: true
        persistentSelection: false
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        font.pointSize: Theme.captionPointSize
        color: Theme.primaryText
        selectionColor: Theme.accent
        selectedTextColor: Theme.onAccent
    }
}
