import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// Switches the to-do lists between oldest-first and impact order; a spinner while a triage
// pass runs.
AbstractButton {
    id: button
    objectName: "triageButton"
    required property TodoSectionModel section
    readonly property color tint: section.triageTinted ? Theme.accent : Theme.primaryText

    hoverEnabled: true
    padding: 4
    focusPolicy: Qt.StrongFocus
    Accessible.name: section.triageText
    Accessible.description: section.triageHelp
    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: section.triageHelp
    onClicked: section.toggleTriage()

    background: FocusRing { control: button }
    contentItem: RowLayout {
        spacing: 4
        BusyIndicator {
            objectName: "triageSpinner"
            visible: button.section.triaging
            running: visible
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            padding: 0
        }
        IconGlyph {
            objectName: "triageIcon"
            name: button.section.triageIcon
            color: button.tint
            size: Theme.bodyPointSize - 1
        }
        Label {
            objectName: "triageText"
            text: button.section.triageText
            textFormat: Text.PlainText
            color: button.tint
            font.pointSize: Theme.bodyPointSize - 1
        }
    }
}
