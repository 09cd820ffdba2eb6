import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../Composer"
import "../StatusViews"
import "../ChatHeader"

// The composer of the open chat: queued messages, attachments, the text field with its send,
// interrupt or unarchive button, and the row of the chat's settings.
Item {
    id: root
    objectName: "composer"
    required property ChatScreenModel screen
    // Provider status and usage beside the chat's settings; none: not shown.
    property StatusSurfaces status: null
    readonly property real sendButtonWidth: 28

    implicitHeight: column.implicitHeight + 22 + 12

    ComposerModel {
        id: composer
        objectName: "composerModel"
        screen: root.screen
    }
    Connections {
        target: root.screen
        function onComposerFocusRequested() { composer.requestFocus() }
    }

    FileDialog {
        id: picker
        objectName: "attachPicker"
        title: "Attach files or images"
        fileMode: FileDialog.OpenFiles
        currentFolder: composer.attachFolder
        onAccepted: composer.attachUrls(selectedFiles)
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.topMargin: 22
        anchors.bottomMargin: 12
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            Layout.rightMargin: root.sendButtonWidth + 8
            visible: composer.hasQueued
            spacing: 6
            Repeater {
                model: composer.queued
                QueuedMessageBar {
                    required property var modelData
                    Layout.fillWidth: true
                    message: modelData
                    onCancelRequested: (id) => composer.cancelQueued(id)
                }
            }
        }

        // Why the send key does nothing now (the project is being moved); the text stays.
        Label {
            objectName: "composerLockedHint"
            Layout.fillWidth: true
            Layout.rightMargin: root.sendButtonWidth + 8
            visible: composer.lockedHint.length > 0
            text: composer.lockedHint
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
        }

        ComposerChipBar {
            objectName: "attachmentBar"
            Layout.fillWidth: true
            Layout.rightMargin: root.sendButtonWidth + 8
            visible: composer.attachments.length > 0 && composer.face !== "archived"
            attachments: composer.attachments
            onRemoveRequested: (id) => composer.removeAttachment(id)
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ComposerField {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                composer: composer
                approvalWaiting: root.screen.approvalWaiting
                onApprovalAccepted: root.screen.acceptApproval()
            }

            Item {
                Layout.alignment: Qt.AlignBottom
                Layout.bottomMargin: 4
                implicitWidth: composer.face === "archived" ? unarchive.implicitWidth : root.sendButtonWidth
                implicitHeight: composer.face === "archived" ? unarchive.implicitHeight : root.sendButtonWidth

                Button {
                    id: unarchive
                    objectName: "unarchiveButton"
                    visible: composer.face === "archived"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    text: "Unarchive"
                    highlighted: true
                    font.weight: Font.Medium
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Unarchive this chat to send messages and interact with it"
                    onClicked: composer.unarchive()
                    FocusRing {}
                }
                ToolButton {
                    objectName: "sendButton"
                    visible: composer.face === "send"
                    anchors.fill: parent
                    padding: 0
                    enabled: composer.canSend
                    // Return, or Ctrl with Return; a disabled key keeps 3:1, like any icon.
                    contentItem: Item {
                        Row {
                            anchors.centerIn: parent
                            spacing: 2
                            Label {
                                visible: !composer.returnSends
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Ctrl"
                                font.pointSize: Theme.captionPointSize - 1
                                // Text, unlike the key's icon: 4.5:1 while it cannot send too.
                                color: composer.canSend ? Theme.accent : Theme.secondaryText
                            }
                            IconGlyph {
                                id: sendKey
                                anchors.verticalCenter: parent.verticalCenter
                                name: "return"
                                size: Theme.bodyPointSize + 2
                                color: composer.canSend ? Theme.accent : Theme.tertiaryText
                            }
                        }
                    }
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: composer.sendHint
                    Accessible.name: "Send"
                    onClicked: composer.send()
                    FocusRing {}
                    DisabledHintOverlay {
                        anchors.fill: parent
                        hint: composer.lockedHint
                    }
                }
                ToolButton {
                    id: interruptButton
                    objectName: "interruptButton"
                    visible: composer.face === "interrupt"
                    // Gone with the run: the keyboard goes back to the message field, not nowhere.
                    property bool hadFocus: false
                    onActiveFocusChanged: if (visible) hadFocus = activeFocus
                    onVisibleChanged: {
                        if (!visible && hadFocus) {
                            hadFocus = false
                            composer.requestFocus()
                        }
                    }
                    anchors.fill: parent
                    padding: 0
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Interrupt the running turn"
                    Accessible.name: "Interrupt"
                    onClicked: composer.interrupt()
                    FocusRing {}
                    contentItem: Item {
                        Rectangle {
                            anchors.centerIn: parent
                            width: 22
                            height: 22
                            radius: 11
                            color: Theme.primaryText
                            Rectangle {
                                anchors.centerIn: parent
                                width: 8
                                height: 8
                                radius: 1.5
                                color: Theme.background
                            }
                        }
                    }
                }
            }
        }

        // A layout of its own, not one the column manages: a nested row whose width stays is
        // not laid out again when a read-out in it changes its size, and kept it at its old place.
        // It runs on under the send button, which stands beside the field above: in the narrowest
        // chat that keeps the settings on one line.
        Item {
            Layout.fillWidth: true
            implicitHeight: controlsRow.implicitHeight

            RowLayout {
                id: controlsRow
                objectName: "composerControlsRow"
                anchors.fill: parent
                // Passed over by the hover delivered at every frame while the pointer is elsewhere.
                clip: true
                spacing: 8
                enabled: composer.face !== "archived"

                // Short of room the read-outs give way before the chat's settings do.
                ComposerRowFit {
                    id: rowFit
                    objectName: "composerRowFit"
                    spacing: controlsRow.spacing
                    // The gap of a status slot that shows nothing is the row's, not the chip's.
                    available: controlsRow.width - attachButton.width - controlsRow.spacing
                               - (statusSlot.item && !statusSlot.shown ? controlsRow.spacing : 0)
                    controls: controlsItem.oneLineWidth
                    controlsShort: controlsItem.shortLineWidth
                    quota: quotaSlot.item ? quotaSlot.item.fullWidth : 0
                    quotaCompact: quotaSlot.item ? quotaSlot.item.compactWidth : 0
                    status: statusSlot.shown ? statusSlot.item.fullWidth : 0
                    statusCompact: statusSlot.shown ? statusSlot.item.compactWidth : 0
                }

                ToolButton {
                    id: attachButton
                    objectName: "attachButton"
                    implicitWidth: 24
                    implicitHeight: 24
                    padding: 0
                    enabled: composer.hasChat
                    contentItem: IconGlyph { name: "plus.circle"; size: Theme.bodyPointSize + 2; color: Theme.secondaryText }
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Attach files or images"
                    Accessible.name: "Attach files or images"
                    onClicked: picker.open()
                    FocusRing {}
                }
                ComposerControls {
                    id: controlsItem
                    Layout.fillWidth: true
                    screen: root.screen
                    face: rowFit.controlsFace
                }
                Loader {
                    id: quotaSlot
                    objectName: "composerQuotaSlot"
                    active: root.status !== null
                    sourceComponent: QuotaIndicator {
                        id: quota
                        model: root.status.composerQuota
                        face: rowFit.quotaFace
                        Binding { target: quota.model; property: "contextUsage"; value: root.screen.contextUsage }
                    }
                }
                Loader {
                    id: statusSlot
                    objectName: "composerStatusSlot"
                    readonly property bool shown: item !== null && item.shownHere
                    active: root.status !== null
                    sourceComponent: StatusIndicator {
                        id: indicator
                        model: root.status.chatIndicator
                        inChat: true
                        iconOnly: rowFit.statusIconOnly
                        Binding { target: indicator.model; property: "chatModel"; value: root.screen.effectiveModel }
                    }
                }
            }
        }
    }
}
