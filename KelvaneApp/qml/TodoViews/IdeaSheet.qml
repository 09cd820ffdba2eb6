import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// "New idea" or "Edit idea": the text, the project menu and the sheet's actions. The sheet
// closes as soon as an action has started; what fails shows later in the banner. Return makes
// a new line; Ctrl+Return adds or saves; Ctrl+Shift+Return adds and runs.
Dialog {
    id: dialog
    required property IdeaSheetModel sheet

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(480, (parent ? parent.width : 480) - 48)
    padding: 20
    closePolicy: Popup.CloseOnEscape

    onClosed: if (sheet.shown) sheet.cancel()
    Connections {
        target: dialog.sheet
        function onShownChanged() { dialog.sheet.shown ? dialog.open() : dialog.close() }
    }
    Component.onCompleted: if (sheet.shown) open()

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }
    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    Shortcut {
        objectName: "saveShortcut"
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        enabled: dialog.opened
        onActivated: dialog.sheet.save()
    }
    Shortcut {
        objectName: "runShortcut"
        sequences: ["Ctrl+Shift+Return", "Ctrl+Shift+Enter"]
        enabled: dialog.opened && !dialog.sheet.editing
        onActivated: dialog.sheet.runNow()
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: dialog.visible
        sourceComponent: ColumnLayout {
            spacing: 12
            Label {
                objectName: "sheetTitle"
                text: dialog.sheet.title
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pointSize: Theme.bodyPointSize + 1
                font.weight: Font.DemiBold
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.minimumHeight: 160
                Layout.maximumHeight: 360
                implicitHeight: Math.min(360, Math.max(160, editor.implicitHeight + 12))
                radius: 8
                color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.08)
                border.width: editor.activeFocus ? 2 : 1
                border.color: editor.activeFocus ? Theme.accent : Theme.hairline

                ScrollView {
                    id: scroller
                    anchors.fill: parent
                    anchors.margins: 6
                    contentWidth: availableWidth
                    TextArea {
                        id: editor
                        objectName: "ideaEditor"
                        text: dialog.sheet.text
                        onTextChanged: if (text !== dialog.sheet.text) dialog.sheet.text = text
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        color: Theme.primaryText
                        selectByMouse: true
                        background: null
                        Accessible.name: dialog.sheet.placeholder
                    }
                }
                Label {
                    objectName: "ideaPlaceholder"
                    visible: dialog.sheet.placeholderShown
                    x: 6 + editor.leftPadding
                    y: 6 + editor.topPadding
                    width: parent.width - x - 6
                    text: dialog.sheet.placeholder
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                    font.pointSize: Theme.captionPointSize + 0.5
                }
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: -6
                horizontalAlignment: Text.AlignRight
                text: dialog.sheet.hint
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize - 1
                elide: Text.ElideRight
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Button {
                    id: projectButton
                    objectName: "ideaProjectButton"
                    flat: true
                    Accessible.name: "Project: " + dialog.sheet.selectedProjectName
                    contentItem: RowLayout {
                        spacing: 4
                        IconGlyph {
                            name: "folder"
                            color: Theme.secondaryText
                        }
                        Label {
                            objectName: "selectedProject"
                            text: dialog.sheet.selectedProjectName
                            textFormat: Text.PlainText
                            color: Theme.primaryText
                            elide: Text.ElideRight
                            Layout.maximumWidth: 150
                        }
                        IconGlyph {
                            name: "chevron.down"
                            color: Theme.secondaryText
                            size: Theme.captionPointSize - 2
                        }
                    }
                    onClicked: projectMenu.popup(projectButton, 0, projectButton.height)
                    TodoMenu {
                        id: projectMenu
                        objectName: "sheetProjectMenu"
                        entries: dialog.sheet.projectEntries
                        onChosen: entry => dialog.sheet.chooseProject(entry.projectID)
                    }
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "cancelButton"
                    text: "Cancel"
                    onClicked: dialog.sheet.cancel()
                }
                Button {
                    id: run
                    objectName: "runNowButton"
                    visible: !dialog.sheet.editing
                    enabled: dialog.sheet.canRun
                    text: "Run now"
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: dialog.sheet.runHelp
                    Accessible.description: dialog.sheet.runHelp
                    onClicked: dialog.sheet.runNow()
                    Item {
                        anchors.fill: parent
                        visible: !run.enabled
                        HoverHandler { id: runHover }
                        ToolTip.visible: runHover.hovered
                        ToolTip.delay: 600
                        ToolTip.text: dialog.sheet.runHelp
                    }
                }
                Button {
                    objectName: "saveButton"
                    text: dialog.sheet.saveText
                    highlighted: true
                    enabled: dialog.sheet.canSave
                    onClicked: dialog.sheet.save()
                }
            }

            Connections {
                target: dialog
                function onOpened() {
                    editor.forceActiveFocus(Qt.TabFocusReason)
                }
            }
        }
    }
}
