import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// Asks before a project and its chats are deleted; only Delete deletes.
Dialog {
    id: alert
    property MainWindowState windowState

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 440) - 48)
    padding: 20
    title: windowState ? windowState.deleteTitle : ""

    readonly property bool shown: windowState ? windowState.showingDelete : false
    onShownChanged: shown ? open() : close()
    onAccepted: windowState.confirmDelete()
    onClosed: if (windowState && windowState.showingDelete) windowState.closeDelete()

    palette.window: Theme.surface
    palette.button: Theme.background

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }

    contentItem: ColumnLayout {
        Label {
            Layout.fillWidth: true
            text: alert.windowState ? alert.windowState.deleteMessage : ""
            textFormat: Text.PlainText
            color: Theme.primaryText
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "deleteProjectCancel"
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "deleteProjectConfirm"
            text: "Delete"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
