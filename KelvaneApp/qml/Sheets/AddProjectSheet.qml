import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../ChatHeader"

// Registers a repository on disk, or clones a Git URL. Everything it decides comes from the
// sheet's model; a failure stays in the sheet, under the field it concerns.
Dialog {
    id: sheet
    property MainWindowState windowState
    readonly property AddProjectSheetModel sheetModel: windowState ? windowState.addProjectSheet : null

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(460, (parent ? parent.width : 460) - 48)
    padding: 20
    // A running clone cannot be dismissed.
    closePolicy: sheetModel && sheetModel.cloning ? Popup.NoAutoClose : Popup.CloseOnEscape

    readonly property bool shown: windowState ? windowState.showingAddProject : false
    onShownChanged: shown ? open() : close()
    // Closed any other way (Escape): the model decides; a sheet it keeps comes back.
    onClosed: if (shown) { sheetModel.cancel(); if (shown) open() }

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
        objectName: "addProjectFolderDialog"
        currentFolder: sheet.sheetModel ? sheet.sheetModel.chooserFolder : ""
        onAccepted: sheet.sheetModel.folderChosen(selectedFolder)
    }

    component Caption: Label {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pointSize: Theme.captionPointSize
        wrapMode: Text.Wrap
    }

    // What a field holds, above it: a filled field keeps saying what it is.
    component FieldLabel: Label {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: Theme.primaryText
        font.weight: Font.Medium
    }

    // The fields' own text in the primary colour, the placeholder in the secondary: a value
    // typed never reads as a hint.
    component Field: TextField {
        Layout.fillWidth: true
        selectByMouse: true
        color: Theme.primaryText
        placeholderTextColor: Theme.secondaryText
    }

    // Why the last try failed; present only while there is a reason.
    component FieldError: Label {
        Layout.fillWidth: true
        visible: text !== ""
        textFormat: Text.PlainText
        color: Theme.danger
        font.pointSize: Theme.captionPointSize
        wrapMode: Text.Wrap
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: ColumnLayout {
            spacing: 10

            Label {
                text: "Add Project"
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pointSize: Theme.bodyPointSize + 5
                font.bold: true
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                FieldLabel {
                    objectName: "addProjectURLLabel"
                    text: "Git URL"
                }
                Field {
                    id: urlField
                    objectName: "addProjectURL"
                    placeholderText: "Git URL to clone (optional)"
                    Accessible.name: "Git URL"
                    text: sheet.sheetModel ? sheet.sheetModel.gitURL : ""
                    onTextEdited: sheet.sheetModel.gitURL = text
                    onAccepted: sheet.sheetModel.submit()
                }
                FieldError {
                    objectName: "addProjectURLError"
                    text: sheet.sheetModel ? sheet.sheetModel.gitURLError : ""
                }
                Label {
                    objectName: "addProjectURLErrorDetail"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: sheet.sheetModel ? sheet.sheetModel.gitURLErrorDetail : ""
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                    font.family: "monospace"
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 4
                    elide: Text.ElideRight
                }
                Caption {
                    text: "Leave blank to register a repo already on disk. With a URL, Kelvane clones it for you."
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        text: "Kelvane Control"
                        textFormat: Text.PlainText
                        color: sheet.sheetModel && sheet.sheetModel.controlToggleEnabled ? Theme.primaryText : Theme.secondaryText
                    }
                    Caption {
                        text: "Clone into ~/.kelvane/control/ — managed by Kelvane and kept apart from your own folders, so it isn't edited behind your back."
                    }
                }
                ThemedSwitch {
                    objectName: "addProjectControl"
                    Accessible.name: "Kelvane Control"
                    enabled: sheet.sheetModel ? sheet.sheetModel.controlToggleEnabled : false
                    checked: sheet.sheetModel ? sheet.sheetModel.kelvaneControl : false
                    onToggled: sheet.sheetModel.kelvaneControl = checked
                }
            }

            Caption {
                objectName: "addProjectServiceNotice"
                visible: sheet.sheetModel ? sheet.sheetModel.showsServiceNotice : false
                text: "Kelvane Control needs the container service — turn it on in Settings → Sandbox."
            }

            Label {
                objectName: "addProjectDestination"
                Layout.fillWidth: true
                visible: sheet.sheetModel ? sheet.sheetModel.showsDestination : false
                text: sheet.sheetModel ? sheet.sheetModel.destinationText : ""
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
                elide: Text.ElideMiddle
                ToolTip.visible: truncated && destinationHover.hovered
                ToolTip.text: text
                HoverHandler { id: destinationHover }
            }

            FieldLabel {
                objectName: "addProjectPathLabel"
                visible: sheet.sheetModel ? !sheet.sheetModel.showsDestination : true
                text: sheet.sheetModel ? sheet.sheetModel.pathLabel : ""
            }
            RowLayout {
                Layout.fillWidth: true
                visible: sheet.sheetModel ? !sheet.sheetModel.showsDestination : true
                spacing: 6
                Field {
                    objectName: "addProjectPath"
                    placeholderText: sheet.sheetModel ? sheet.sheetModel.pathPlaceholder : ""
                    Accessible.name: sheet.sheetModel ? sheet.sheetModel.pathLabel : ""
                    text: sheet.sheetModel ? sheet.sheetModel.path : ""
                    onTextEdited: sheet.sheetModel.path = text
                    onAccepted: sheet.sheetModel.submit()
                }
                Button {
                    objectName: "addProjectChoose"
                    text: "Choose…"
                    onClicked: chooser.open()
                }
            }
            FieldError {
                objectName: "addProjectPathError"
                text: sheet.sheetModel ? sheet.sheetModel.pathError : ""
            }

            FieldLabel {
                objectName: "addProjectNameLabel"
                text: "Name"
            }
            Field {
                objectName: "addProjectName"
                placeholderText: sheet.sheetModel ? sheet.sheetModel.namePlaceholder : ""
                Accessible.name: "Name"
                text: sheet.sheetModel ? sheet.sheetModel.name : ""
                onTextEdited: sheet.sheetModel.name = text
                onAccepted: sheet.sheetModel.submit()
            }
            FieldError {
                objectName: "addProjectNameError"
                text: sheet.sheetModel ? sheet.sheetModel.nameError : ""
            }

            FieldLabel {
                objectName: "addProjectBranchLabel"
                visible: sheet.sheetModel ? sheet.sheetModel.showsDefaultBranch : true
                text: "Default branch"
            }
            Field {
                objectName: "addProjectBranch"
                visible: sheet.sheetModel ? sheet.sheetModel.showsDefaultBranch : true
                placeholderText: "main"
                Accessible.name: "Default branch"
                text: sheet.sheetModel ? sheet.sheetModel.defaultBranch : ""
                onTextEdited: sheet.sheetModel.defaultBranch = text
                onAccepted: sheet.sheetModel.submit()
            }

            FieldError {
                objectName: "addProjectFormError"
                text: sheet.sheetModel ? sheet.sheetModel.formError : ""
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 8

                BusyIndicator {
                    objectName: "addProjectProgress"
                    visible: sheet.sheetModel ? sheet.sheetModel.cloning : false
                    running: visible
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                }
                Label {
                    visible: sheet.sheetModel ? sheet.sheetModel.cloning : false
                    text: "Cloning…"
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "addProjectCancel"
                    text: "Cancel"
                    enabled: sheet.sheetModel ? sheet.sheetModel.cancelEnabled : true
                    onClicked: sheet.sheetModel.cancel()
                }
                Button {
                    objectName: "addProjectSubmit"
                    text: sheet.sheetModel ? sheet.sheetModel.primaryText : "Add"
                    highlighted: true
                    enabled: sheet.sheetModel ? sheet.sheetModel.canSubmit : false
                    onClicked: sheet.sheetModel.submit()
                    DisabledHintOverlay {
                        objectName: "addProjectSubmitHint"
                        anchors.fill: parent
                        hint: sheet.sheetModel ? sheet.sheetModel.submitHint : ""
                    }
                }
            }

            Connections {
                target: sheet
                function onOpened() {
                    urlField.forceActiveFocus()
                }
            }
        }
    }
}
