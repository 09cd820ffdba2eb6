import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The editor's questions before anyone's work is lost: up while the editor asks one.
Dialog {
    id: dialog
    objectName: "editorPrompt"
    required property EditorModel editor
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 440) - 48)
    visible: editor.promptKind !== ""
    padding: 20

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            objectName: "editorPromptTitle"
            Layout.fillWidth: true
            text: dialog.editor.promptTitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.weight: Font.DemiBold
            color: Theme.primaryText
        }
        Label {
            Layout.fillWidth: true
            text: dialog.editor.promptMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Repeater {
                model: dialog.editor.promptButtons
                delegate: Button {
                    id: choice
                    required property var modelData
                    required property int index
                    objectName: "editorPrompt_" + modelData.id
                    text: modelData.text
                    highlighted: index === 0
                    focus: index === 0
                    onClicked: dialog.editor.answer(modelData.id)
                    Keys.onReturnPressed: clicked()
                    Keys.onEscapePressed: dialog.editor.answer(dialog.editor.promptButtons[dialog.editor.promptButtons.length - 1].id)
                    contentItem: Label {
                        text: choice.text
                        textFormat: Text.PlainText
                        color: choice.modelData.role === "destructive" ? Theme.danger
                               : choice.highlighted ? Theme.onAccent : Theme.primaryText
                        horizontalAlignment: Text.AlignHCenter
                    }
                    FocusRing {}
                }
            }
        }
    }
}
