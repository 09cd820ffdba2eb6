import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The agent's questions, one at a time: options, "Other…", and Deny / Back / Next or Submit.
Rectangle {
    id: root
    objectName: "questionBar"
    required property QuestionBarModel bar
    property string keyHint

    // The forward button when it can be pressed, else Deny, takes the keyboard.
    function focusButtons() {
        const target = forward.enabled ? forward : deny
        target.forceActiveFocus(Qt.ShortcutFocusReason)
    }
    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.08)
    border.width: 1
    border.color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.25)

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 14

        ColumnLayout {
            Layout.fillWidth: true
            visible: root.bar.hasQuestion
            spacing: 6
            Text {
                objectName: "questionCounter"
                visible: root.bar.counterText !== ""
                text: root.bar.counterText
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
            Text {
                visible: root.bar.header !== ""
                text: root.bar.header
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize
                font.bold: true
                color: Theme.secondaryText
            }
            BarText {
                objectName: "questionText"
                Layout.fillWidth: true
                text: root.bar.questionText
                font.pointSize: Theme.bodyPointSize * 1.25
                font.bold: true
            }
            Repeater {
                model: root.bar.options
                delegate: Item {
                    required property var modelData
                    required property int index
                    objectName: "questionOption" + index
                    Layout.fillWidth: true
                    implicitHeight: optionRow.implicitHeight + 4
                    RowLayout {
                        id: optionRow
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 8
                        BarGlyph {
                            Layout.alignment: Qt.AlignTop
                            name: modelData.glyph
                            color: modelData.ticked ? Theme.attention : Theme.secondaryText
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                text: modelData.label
                                textFormat: Text.PlainText
                                color: Theme.primaryText
                            }
                            Text {
                                Layout.fillWidth: true
                                visible: modelData.description !== ""
                                text: modelData.description
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.secondaryText
                            }
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.bar.toggle(modelData.label)
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                BarGlyph {
                    objectName: "questionOtherGlyph"
                    name: root.bar.otherGlyph
                    color: root.bar.otherActive ? Theme.attention : Theme.secondaryText
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -4
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.bar.toggleOther()
                    }
                }
                TextField {
                    objectName: "questionOtherField"
                    Layout.fillWidth: true
                    placeholderText: "Other\u2026"
                    palette.base: Theme.surface
                    palette.text: Theme.primaryText
                    placeholderTextColor: Theme.secondaryText
                    text: root.bar.otherText
                    onTextEdited: root.bar.setOtherText(text)
                }
            }
        }

        // Beside the buttons while it fits there whole, else on a line of its own above them.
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
            buttonsWidth: deny.implicitWidth + forward.implicitWidth + buttonRow.spacing
                          + (back.visible ? back.implicitWidth + buttonRow.spacing : 0)
        }
        RowLayout {
            id: buttonRow
            Layout.fillWidth: true
            Button {
                id: deny
                objectName: "questionDeny"
                text: "Deny"
                flat: true
                focusPolicy: Qt.TabFocus
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                FocusRing {}
                palette.buttonText: Theme.primaryText
                palette.button: Theme.surface
                palette.highlight: Theme.attention
                palette.highlightedText: Theme.background
                onClicked: root.bar.deny()
            }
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
            Button {
                id: back
                objectName: "questionBack"
                visible: root.bar.showsBack
                text: "Back"
                flat: true
                focusPolicy: Qt.TabFocus
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                FocusRing {}
                palette.buttonText: Theme.primaryText
                palette.button: Theme.surface
                palette.highlight: Theme.attention
                palette.highlightedText: Theme.background
                onClicked: root.bar.back()
            }
            Button {
                id: forward
                objectName: "questionForward"
                text: root.bar.forwardLabel
                highlighted: true
                enabled: root.bar.forwardEnabled
                focusPolicy: Qt.TabFocus
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                FocusRing {}
                palette.buttonText: Theme.primaryText
                palette.button: Theme.surface
                palette.highlight: Theme.attention
                palette.highlightedText: Theme.background
                onClicked: root.bar.showsSubmit ? root.bar.submit() : root.bar.next()
            }
        }
    }
}
