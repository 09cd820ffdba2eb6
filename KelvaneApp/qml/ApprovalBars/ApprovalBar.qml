import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../TranscriptView"

// The permission bar for one request: header, at most one card, and the buttons. A click leaves
// focus where it was; Return in the empty composer presses the prominent button, the keyboard
// reaches the buttons with Tab or the slot's shortcut, and Return or Space presses the focused one.
Rectangle {
    id: root
    objectName: "approvalBar"
    required property ApprovalBarModel bar
    property string keyHint
    // The detail box's whole height, and the least it is cut to when the bar is shorter.
    readonly property real detailNatural: detailBox.visible ? detailBox.implicitHeight : 0
    property real detailMinimum: 0

    // The prominent button, else the first, takes the keyboard.
    function focusButtons() {
        let first = null
        for (let i = 0; i < buttonRepeater.count; ++i) {
            const button = buttonRepeater.itemAt(i)
            if (!first)
                first = button
            if (button && button.highlighted) {
                first = button
                break
            }
        }
        if (first)
            first.forceActiveFocus(Qt.ShortcutFocusReason)
    }
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.08)
    border.width: 1
    border.color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.25)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            BarGlyph {
                Layout.alignment: Qt.AlignTop
                name: "pause.circle.fill"
                color: Theme.attention
                size: Theme.bodyPointSize * 1.6
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                BarText {
                    objectName: "approvalTitle"
                    Layout.fillWidth: true
                    text: root.bar.title
                    font.pointSize: Theme.bodyPointSize * 1.25
                    font.bold: true
                }
                Text {
                    objectName: "approvalSubtitle"
                    visible: root.bar.hasSubtitle
                    text: root.bar.subtitle
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                }
            }
        }

        ApprovalStepsCard {
            Layout.fillWidth: true
            visible: root.bar.card === "gitBlock"
            facts: root.bar.gitBlock
        }
        CommandStepsCard {
            id: steps
            Layout.fillWidth: true
            visible: root.bar.card === "shellSteps"
            facts: root.bar.card === "shellSteps" ? root.bar.shellBlock : null
            tint: Theme.attention
            onCommandToggled: steps.commandShown = !steps.commandShown
        }
        HostCommandConflictCard {
            Layout.fillWidth: true
            visible: root.bar.card === "hostCommandConflict"
            info: root.bar.conflict
        }
        HostExecCard {
            Layout.fillWidth: true
            visible: root.bar.card === "hostExec"
            facts: root.bar.hostExec
            maxHeight: 220
        }
        ApprovalDetailBox {
            id: detailBox
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: Math.min(implicitHeight, root.detailMinimum)
            Layout.maximumHeight: implicitHeight
            visible: root.bar.card === "detailBox"
            text: root.bar.detail
            maxHeight: 220
        }

        // Beside the buttons rather than in a tooltip over their titles; where it does not fit
        // there whole, on a line of its own above them.
        KeyHintLabel {
            objectName: "keyHintAbove"
            visible: !hintPlace.beside
            Layout.fillWidth: true
            text: root.keyHint
            elide: Text.ElideNone
            wrapMode: Text.Wrap
        }
        KeyHintPlace {
            id: hintPlace
            rowWidth: buttonRow.width
            spacing: buttonRow.spacing
            hintWidth: besideHint.implicitWidth
            buttonsWidth: {
                let width = 0
                for (let i = 0; i < buttonRepeater.count; ++i) {
                    const button = buttonRepeater.itemAt(i)
                    if (button)
                        width += button.implicitWidth + (i > 0 ? buttonRow.spacing : 0)
                }
                return width
            }
        }
        RowLayout {
            id: buttonRow
            Layout.fillWidth: true
            spacing: 8
            KeyHintLabel {
                id: besideHint
                Layout.fillWidth: true
                visible: hintPlace.beside
                text: root.keyHint
            }
            Item {
                visible: !hintPlace.beside
                Layout.fillWidth: true
            }
            Repeater {
                id: buttonRepeater
                model: root.bar.buttons
                delegate: Button {
                    required property var modelData
                    required property int index
                    objectName: "approvalButton" + index
                    text: modelData.label
                    highlighted: modelData.prominent
                    flat: !modelData.prominent
                    focusPolicy: Qt.TabFocus
                    palette.buttonText: Theme.primaryText
                    palette.button: Theme.surface
                    palette.highlight: Theme.attention
                    palette.highlightedText: Theme.background
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: root.bar.press(index)
                    FocusRing {}
                }
            }
        }
    }
}
