import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// "Add idea": opens the capture sheet.
AbstractButton {
    id: button
    objectName: "addIdeaButton"
    property string help

    hoverEnabled: true
    padding: 4
    focusPolicy: Qt.StrongFocus
    Accessible.name: "Add idea"
    Accessible.description: help
    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: help
    background: FocusRing { control: button }
    contentItem: RowLayout {
        spacing: 4
        IconGlyph {
            name: "plus"
            color: Theme.accent
            size: Theme.bodyPointSize - 1
        }
        Label {
            text: "Add idea"
            textFormat: Text.PlainText
            color: Theme.accent
            font.pointSize: Theme.bodyPointSize - 1
        }
    }
}
