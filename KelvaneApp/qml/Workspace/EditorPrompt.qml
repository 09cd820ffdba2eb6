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
    // Edits kept aside at a chat switch are asked about in the editor panel, when it is next shown.
    visible: editor.promptKind !== "" && editor.promptKind !== "parked"
    padding: 20
    palette.window: Theme.surface
    palette.button: Theme.background

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: dialog.visible
        sourceComponent: ColumnLayout {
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
                    delegate: PromptButton {
                        required property var modelData
                        required property int index
                        choice: modelData
                        editor: dialog.editor
                        focus: index === 0
                    }
                }
            }
        }
    }
}
