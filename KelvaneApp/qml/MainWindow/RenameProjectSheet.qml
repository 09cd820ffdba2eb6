import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The project's new name. OK hands the draft to the window state, which closes the sheet and
// renames; any other way out only closes it.
Dialog {
    id: sheet
    property MainWindowState windowState

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 48)
    padding: 20
    title: "Rename Project"
    standardButtons: Dialog.Ok | Dialog.Cancel

    readonly property bool shown: windowState ? windowState.showingRename : false
    onShownChanged: shown ? open() : close()
    onAccepted: windowState.confirmRename()
    onClosed: if (windowState && windowState.showingRename) windowState.closeRename()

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
        active: sheet.visible
        sourceComponent: ColumnLayout {
            spacing: 8
            TextField {
                id: field
                objectName: "renameField"
                Layout.fillWidth: true
                text: sheet.windowState ? sheet.windowState.renameProjectDraft : ""
                selectByMouse: true
                onTextEdited: sheet.windowState.renameProjectDraft = text
                onAccepted: sheet.accept()
            }

            Connections {
                target: sheet
                function onOpened() {
                    field.forceActiveFocus()
                    field.selectAll()
                }
            }
        }
    }
}
