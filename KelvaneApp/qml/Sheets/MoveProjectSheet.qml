import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvane

// Collects the folder to move a project's repository into; the store runs the move after the
// sheet has closed and the sidebar shows its progress.
Dialog {
    id: sheet
    property MoveProjectSheetModel sheetModel
    readonly property bool shown: sheetModel ? sheetModel.shown : false

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, (parent ? parent.width : 480) - 48)
    padding: 20
    closePolicy: Popup.CloseOnEscape

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (shown) sheetModel.cancel()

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

    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    FolderDialog {
        id: chooser
        objectName: "moveFolderDialog"
        currentFolder: sheet.sheetModel ? sheet.sheetModel.chooserFolder : ""
        acceptLabel: "Choose Destination"
        onAccepted: sheet.sheetModel.folderChosen(selectedFolder)
    }

    Shortcut {
        enabled: sheet.opened
        sequences: ["Return", "Enter"]
        onActivated: sheet.sheetModel.move()
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: ColumnLayout {
            spacing: 10

            Label {
                text: "Move Repository"
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pointSize: Theme.bodyPointSize + 5
                font.bold: true
            }

            Label {
                objectName: "moveExplanation"
                Layout.fillWidth: true
                text: sheet.sheetModel ? sheet.sheetModel.explanation : ""
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                TextField {
                    id: destinationField
                    objectName: "moveDestination"
                    Layout.fillWidth: true
                    placeholderText: "Destination folder"
                    Accessible.name: "Destination folder"
                    text: sheet.sheetModel ? sheet.sheetModel.destParent : ""
                    selectByMouse: true
                    onTextEdited: sheet.sheetModel.destParent = text
                    onAccepted: sheet.sheetModel.move()
                }
                Button {
                    objectName: "moveChoose"
                    text: "Choose…"
                    onClicked: chooser.open()
                }
            }

            Label {
                objectName: "moveNewLocation"
                Layout.fillWidth: true
                visible: sheet.sheetModel ? sheet.sheetModel.showsResolvedPath : false
                text: sheet.sheetModel ? sheet.sheetModel.newLocationText : ""
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
                // One line cut in the middle: both ends of a path say the most.
                elide: Text.ElideMiddle
                ToolTip.visible: truncated && locationHover.hovered
                ToolTip.text: text
                HoverHandler { id: locationHover }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 8
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "moveCancel"
                    text: "Cancel"
                    onClicked: sheet.sheetModel.cancel()
                }
                Button {
                    objectName: "moveConfirm"
                    text: "Move"
                    highlighted: true
                    enabled: sheet.sheetModel ? sheet.sheetModel.moveEnabled : false
                    onClicked: sheet.sheetModel.move()
                }
            }

            Connections {
                target: sheet
                function onOpened() {
                    destinationField.forceActiveFocus(Qt.TabFocusReason)
                }
            }
        }
    }
}
