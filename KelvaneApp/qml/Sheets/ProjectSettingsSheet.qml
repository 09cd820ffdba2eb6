import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../MainWindow"
import "../ChatHeader"

// The project's settings: branches, sandbox, where the repository lives. Save writes the record
// and closes; Cancel closes without writing.
Dialog {
    id: sheet
    property ProjectSettingsModel settings
    readonly property bool shown: settings ? settings.shown : false

    onShownChanged: shown ? open() : close()
    onClosed: if (shown) settings.cancel()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(480, (parent ? parent.width : 480) - 32)
    height: Math.min(implicitHeight, (parent ? parent.height : implicitHeight) - 32)
    padding: 20
    closePolicy: Popup.CloseOnEscape
    // A popup does not take the window's disabled colours.
    palette.disabled.windowText: Theme.disabledText
    palette.disabled.text: Theme.disabledText
    palette.disabled.buttonText: Theme.disabledText
    palette.disabled.highlightedText: Theme.disabledText
    palette.disabled.highlight: Theme.hairline

    background: Rectangle {
        color: Theme.background
        radius: 10
        border.color: Theme.hairline
    }
    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: ScrollView {
            id: scroller
            contentWidth: availableWidth
            implicitHeight: column.implicitHeight
            clip: true

            ColumnLayout {
                id: column
                width: scroller.availableWidth
                spacing: 16

                Label {
                    objectName: "settingsTitle"
                    Layout.fillWidth: true
                    text: sheet.settings ? sheet.settings.title : ""
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    font.pointSize: Theme.bodyPointSize + 5
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                }

                SheetCard {
                    objectName: "branchesCard"
                    Layout.fillWidth: true
                    SheetField {
                        id: defaultBranchField
                        objectName: "defaultBranchField"
                        Layout.fillWidth: true
                        label: "Default branch"
                        placeholder: "main"
                        text: sheet.settings ? sheet.settings.defaultBranch : ""
                        onEdited: t => sheet.settings.defaultBranch = t
                        onSubmitted: sheet.settings.save()
                    }
                    SheetCaption {
                        text: "New sessions branch their worktree from this ref unless overridden when starting the session."
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
                    SheetField {
                        objectName: "autoShipField"
                        Layout.fillWidth: true
                        label: "Autoship branch"
                        placeholder: sheet.settings ? sheet.settings.autoShipPlaceholder : ""
                        text: sheet.settings ? sheet.settings.autoShipBranch : ""
                        onEdited: t => sheet.settings.autoShipBranch = t
                        onSubmitted: sheet.settings.save()
                    }
                    SheetCaption {
                        text: "Where autoship merges finished chats. Leave blank to use the project root repo (the default branch above). Individual chats can override this."
                    }
                }

                SheetCard {
                    objectName: "sandboxCard"
                    Layout.fillWidth: true
                    SheetToggle {
                        objectName: "sandboxToggle"
                        Layout.fillWidth: true
                        title: "Run sessions in a sandbox container"
                        caption: "Executes the agent inside an isolated Linux container with this repo's worktree mounted. Requires the container service to be set up."
                        checked: sheet.settings ? sheet.settings.sandboxEnabled : false
                        toggleEnabled: sheet.settings ? sheet.settings.sandboxToggleEnabled : false
                        onToggled: on => sheet.settings.sandboxEnabled = on
                    }
                    ColumnLayout {
                        objectName: "controlSandboxNote"
                        visible: sheet.settings ? sheet.settings.controlled : false
                        Layout.fillWidth: true
                        spacing: 10
                        SheetCaption {
                            text: "This project is sandboxed by Kelvane Control \u2014 its sessions run in Kelvane's primary managed container. Still respects the container service in Settings \u2192 Sandbox (off \u21D2 sessions run on the host)."
                        }
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
                        SheetToggle {
                            Layout.fillWidth: true
                            title: "Per-session sandboxing"
                            caption: "Give each session its own container instead of the shared primary one. Chosen at project creation; not yet available."
                            checked: sheet.settings ? sheet.settings.perSessionContainers : false
                            toggleEnabled: false
                        }
                    }
                    SheetCaption {
                        objectName: "serviceOffHint"
                        visible: sheet.settings ? sheet.settings.showsServiceOffHint : false
                        text: "Turn on the container service in Settings \u2192 Sandbox to enable sandboxing for this project."
                    }
                    ColumnLayout {
                        objectName: "sandboxDetails"
                        visible: sheet.settings ? sheet.settings.showsSandboxDetails : false
                        Layout.fillWidth: true
                        spacing: 10
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
                        SheetField {
                            objectName: "imageField"
                            visible: sheet.settings ? sheet.settings.showsImage : false
                            Layout.fillWidth: true
                            label: "Image"
                            placeholder: sheet.settings ? sheet.settings.imagePlaceholder : ""
                            text: sheet.settings ? sheet.settings.image : ""
                            onEdited: t => sheet.settings.image = t
                            onSubmitted: sheet.settings.save()
                        }
                        SheetCaption {
                            visible: sheet.settings ? sheet.settings.showsImage : false
                            text: "Leave blank to use the bundled default image (built on first use)."
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Label {
                                Layout.fillWidth: true
                                text: sheet.settings ? sheet.settings.idleLabel : ""
                                textFormat: Text.PlainText
                                color: Theme.primaryText
                            }
                            SpinBox {
                                objectName: "idleStepper"
                                from: 1
                                to: sheet.settings ? sheet.settings.idleMaximum : 240
                                value: sheet.settings ? sheet.settings.idleMinutes : 15
                                editable: true
                                Accessible.name: "Idle minutes"
                                onValueModified: sheet.settings.idleMinutes = value
                            }
                        }
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
                        SheetToggle {
                            objectName: "hostExecToggle"
                            Layout.fillWidth: true
                            title: "Allow host build/run"
                            caption: "Lets the sandboxed agent request to build and run executables on the host machine (outside the container). Every host command needs your explicit approval and is never auto-approved."
                            checked: sheet.settings ? sheet.settings.allowHostExec : true
                            onToggled: on => sheet.settings.allowHostExec = on
                        }
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                text: "Authentication"
                                textFormat: Text.PlainText
                                color: Theme.primaryText
                            }
                            SheetCaption {
                                text: "Choosing a subscription or an API key for just this project is coming in a later version. For now, Kelvane Control sessions use the app-wide choice in Settings \u2192 Control."
                            }
                        }
                    }
                }

                TrunkCard {
                    objectName: "trunkCard"
                    Layout.fillWidth: true
                    settings: sheet.settings
                }

                SheetCard {
                    objectName: "repositoryCard"
                    Layout.fillWidth: true
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            RowLayout {
                                spacing: 6
                                Label {
                                    text: "Repository location"
                                    textFormat: Text.PlainText
                                    color: Theme.primaryText
                                }
                                Rectangle {
                                    objectName: "controlBadge"
                                    visible: sheet.settings ? sheet.settings.controlled : false
                                    radius: height / 2
                                    color: Theme.hairline
                                    implicitWidth: badgeRow.implicitWidth + 12
                                    implicitHeight: badgeRow.implicitHeight + 2
                                    Row {
                                        id: badgeRow
                                        anchors.centerIn: parent
                                        spacing: 3
                                        IconGlyph {
                                            anchors.verticalCenter: parent.verticalCenter
                                            name: "lock.shield"
                                            size: Theme.captionPointSize - 1
                                            color: Theme.primaryText
                                        }
                                        Label {
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: "Kelvane Control"
                                            textFormat: Text.PlainText
                                            color: Theme.primaryText
                                            font.pointSize: Theme.captionPointSize - 1
                                        }
                                    }
                                }
                            }
                            Label {
                                objectName: "repositoryPath"
                                Layout.fillWidth: true
                                text: sheet.settings ? sheet.settings.rootPath : ""
                                textFormat: Text.PlainText
                                color: Theme.secondaryText
                                font.pointSize: Theme.captionPointSize
                                elide: Text.ElideMiddle
                                HoverHandler { id: rootHover }
                                ToolTip.visible: truncated && rootHover.hovered
                                ToolTip.text: text
                            }
                        }
                        Button {
                            objectName: "convertButton"
                            visible: sheet.settings ? sheet.settings.showsRelocation : false
                            enabled: sheet.settings ? sheet.settings.convertEnabled : false
                            text: "Enable Kelvane Control\u2026"
                            onClicked: sheet.settings.requestConvert()
                            DisabledHintOverlay {
                                objectName: "convertButtonHint"
                                anchors.fill: parent
                                hint: sheet.settings ? sheet.settings.convertHint : ""
                            }
                        }
                        Button {
                            objectName: "moveButton"
                            visible: sheet.settings ? sheet.settings.showsRelocation : false
                            text: "Move\u2026"
                            onClicked: sheet.settings.requestMove()
                        }
                    }
                    SheetCaption { text: sheet.settings ? sheet.settings.repositoryCaption : "" }
                    SheetCaption {
                        objectName: "convertNeedsService"
                        visible: sheet.settings ? sheet.settings.showsConvertNeedsService : false
                        text: "Converting to Kelvane Control needs the container service \u2014 turn it on in Settings \u2192 Sandbox."
                    }
                }
            }

            Connections {
                target: sheet
                function onOpened() {
                    defaultBranchField.input.forceActiveFocus()
                }
            }
        }
    }

    // Below what scrolls: Cancel and Save stay in sight however tall the sheet's cards are.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 20
        RowLayout {
            id: buttons
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.bottomMargin: 20
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "settingsCancel"
                text: "Cancel"
                onClicked: sheet.settings.cancel()
            }
            Button {
                objectName: "settingsSave"
                text: "Save"
                highlighted: true
                onClicked: sheet.settings.save()
            }
        }
    }

    Shortcut {
        enabled: sheet.opened && !moveSheet.opened
        sequences: ["Return", "Enter"]
        onActivated: sheet.settings.save()
    }

    MoveProjectSheet {
        id: moveSheet
        objectName: "moveSheet"
        sheetModel: sheet.settings ? sheet.settings.moveSheet : null
    }
}
