import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// Asks before a project and its chats are deleted; only Delete deletes.
Dialog {
    id: alert
    property MainWindowState windowState

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 440) - 48)
    padding: 20
    title: windowState ? windowState.deleteTitle : ""
    // The title holds the project's name: drawn as text, not as the style's markup label.
    header: Label {
        objectName: "deleteTitle"
        text: alert.title
        textFormat: Text.PlainText
        visible: alert.title.length > 0
        elide: Label.ElideRight
        font.bold: true
        padding: 6
        background: Rectangle {
            x: 1; y: 1
            width: parent.width - 2
            height: parent.height - 1
            color: alert.palette.window
            radius: 2
        }
    }

    readonly property bool shown: windowState ? windowState.showingDelete : false
    onShownChanged: shown ? open() : close()
    onAccepted: windowState.confirmDelete()
    onClosed: if (windowState && windowState.showingDelete) windowState.closeDelete()
    // The keyboard starts on the safe answer; Tab reaches Delete.
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)

    palette.window: Theme.surface
    palette.button: Theme.background
    // A popup does not take the window's disabled colours.
    palette.disabled.windowText: Theme.disabledText
    palette.disabled.text: Theme.disabledText
    palette.disabled.buttonText: Theme.disabledText
    palette.disabled.highlightedText: Theme.disabledText
    palette.disabled.highlight: Theme.hairline

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: alert.visible
        sourceComponent: ColumnLayout {
            Label {
                Layout.fillWidth: true
                text: alert.windowState ? alert.windowState.deleteMessage : ""
                textFormat: Text.PlainText
                color: Theme.primaryText
                wrapMode: Text.Wrap
            }
        }
    }

    // Cancel first and Delete last, drawn as destructive and never the default: a Return typed
    // by habit does not delete. A button box would order them by the platform's rules.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 20
        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.top: parent.top
            spacing: 8
            Button {
                id: cancelButton
                objectName: "deleteProjectCancel"
                text: "Cancel"
                onClicked: alert.reject()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                KeyNavigation.tab: deleteButton
                FocusRing {}
            }
            Button {
                id: deleteButton
                objectName: "deleteProjectConfirm"
                text: "Delete"
                // Return presses it only once the keyboard has been moved onto it.
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                KeyNavigation.tab: cancelButton
                FocusRing {}
                palette.button: Theme.danger
                palette.buttonText: Theme.onAccent
                font.weight: Font.DemiBold
                onClicked: alert.accept()
            }
        }
    }
}
