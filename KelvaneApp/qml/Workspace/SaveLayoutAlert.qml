import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// "Save Layout": a name for the current arrangement. It opens with focus in its field; Save
// hands the name to the store as typed (the store trims it and ignores a blank one).
Dialog {
    id: alert
    objectName: "saveLayoutAlert"
    property PaneledChatModel panels

    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(380, (parent ? parent.width : 380) - 48)
    padding: 20
    title: "Save Layout"

    readonly property bool shown: panels ? panels.savingLayout : false
    onShownChanged: shown ? open() : close()
    onClosed: if (panels && panels.savingLayout) panels.cancelSaveLayout()

    palette.window: Theme.surface
    palette.button: Theme.background
    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }
    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: alert.visible
        sourceComponent: ColumnLayout {
            spacing: 10
            Label {
                Layout.fillWidth: true
                text: "Saves the current panel arrangement. Reusing a name overwrites that layout."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondaryText
            }
            TextField {
                id: field
                objectName: "layoutNameField"
                Layout.fillWidth: true
                placeholderText: "Layout name"
                text: alert.panels ? alert.panels.layoutNameDraft : ""
                selectByMouse: true
                onTextEdited: alert.panels.layoutNameDraft = text
                onAccepted: alert.panels.confirmSaveLayout()
            }

            Connections {
                target: alert
                function onOpened() {
                    field.forceActiveFocus(Qt.TabFocusReason)
                }
            }
        }
    }

    footer: DialogButtonBox {
        background: Rectangle { color: Theme.surface; radius: 10 }
        Button {
            objectName: "saveLayoutCancel"
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "saveLayoutSave"
            text: "Save"
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
        onAccepted: alert.panels.confirmSaveLayout()
        onRejected: alert.panels.cancelSaveLayout()
    }
}
