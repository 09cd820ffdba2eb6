import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../ChatHeader"
import "../Composer"
import "../StatusViews"

// The home page's new-chat bar: the project, base branch and worktree switch; the files; the
// text with its send button; the new chat's options.
Item {
    id: root
    objectName: "chatBar"
    required property HomeChatBar bar
    property StatusIndicatorModel statusIndicator: null
    readonly property real sendButtonWidth: 28
    readonly property color accent: Theme.dark ? bar.accentDark : bar.accentLight

    implicitHeight: column.implicitHeight + 24

    FileDialog {
        id: picker
        objectName: "homeAttachPicker"
        title: "Attach files or images"
        fileMode: FileDialog.OpenFiles
        currentFolder: root.bar.composer.attachFolder
        onAccepted: root.bar.attachUrls(selectedFiles)
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            objectName: "selectionRow"
            Layout.fillWidth: true
            Layout.rightMargin: root.sendButtonWidth + 20
            spacing: 8

            SettingChip {
                implicitWidth: projectButton.implicitWidth
                implicitHeight: projectButton.implicitHeight
                HomeChipButton {
                    id: projectButton
                    objectName: "projectMenuButton"
                    anchors.fill: parent
                    symbol: "folder"
                    label: root.bar.projectText
                    tint: Theme.primaryText
                    trailingChevron: true
                    menuOpen: projectMenu.opened
                    onClicked: projectMenu.open()
                    SettingChoiceMenu {
                        id: projectMenu
                        objectName: "projectMenu"
                        items: root.bar.projectItems
                        onChosen: index => root.bar.chooseProject(index)
                    }
                }
            }

            SettingChip {
                visible: !root.bar.tovrixActive
                implicitWidth: branchButton.implicitWidth
                implicitHeight: branchButton.implicitHeight
                HomeChipButton {
                    id: branchButton
                    objectName: "branchMenuButton"
                    anchors.fill: parent
                    enabled: root.bar.branchEnabled
                    symbol: "arrow.triangle.branch"
                    label: root.bar.branchText
                    tint: Theme.primaryText
                    hint: root.bar.branchHint
                    trailingChevron: true
                    menuOpen: branchMenu.opened
                    onClicked: branchMenu.open()
                    SettingChoiceMenu {
                        id: branchMenu
                        objectName: "branchMenu"
                        items: root.bar.branchItems
                        onChosen: index => root.bar.chooseBranch(index)
                    }
                }
            }

            CheckBox {
                id: worktreeToggle
                objectName: "worktreeToggle"
                visible: !root.bar.tovrixActive
                text: "Worktree"
                // The style's box is drawn in colours that vanish on the dark bar.
                indicator: Rectangle {
                    objectName: "worktreeBox"
                    x: worktreeToggle.leftPadding
                    y: (worktreeToggle.height - height) / 2
                    implicitWidth: 16
                    implicitHeight: 16
                    radius: 4
                    color: worktreeToggle.checked ? root.accent : "transparent"
                    border.width: worktreeToggle.visualFocus ? 2 : worktreeToggle.checked ? 0 : 1.5
                    border.color: worktreeToggle.visualFocus ? Theme.primaryText : Theme.tertiaryText
                    IconGlyph {
                        anchors.centerIn: parent
                        visible: worktreeToggle.checked
                        name: "checkmark"
                        size: Theme.captionPointSize - 1
                        color: Theme.onAccent
                    }
                }
                contentItem: Row {
                    leftPadding: worktreeToggle.indicator.width + worktreeToggle.spacing
                    spacing: 4
                    IconGlyph {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "arrow.triangle.branch"
                        size: Theme.captionPointSize
                        color: Theme.secondaryText
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: worktreeToggle.text
                        textFormat: Text.PlainText
                        font: worktreeToggle.font
                        color: Theme.primaryText
                    }
                }
                checked: root.bar.useWorktree
                onToggled: root.bar.useWorktree = checked
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: root.bar.worktreeHint
                Accessible.description: root.bar.worktreeHint
            }

            Item { Layout.fillWidth: true }

            // The service-status indicator goes here.
            Item {
                objectName: "statusIndicatorSlot"
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
                Loader {
                    active: root.statusIndicator !== null
                    sourceComponent: StatusIndicator { model: root.statusIndicator }
                }
            }
        }

        ComposerChipBar {
            objectName: "homeAttachmentBar"
            Layout.fillWidth: true
            Layout.rightMargin: root.sendButtonWidth + 8
            visible: root.bar.composer.attachments.length > 0
            attachments: root.bar.composer.attachments
            onRemoveRequested: (id) => root.bar.removeAttachment(id)
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            ComposerField {
                objectName: "homeComposerField"
                textName: "homeComposerText"
                dropName: "homeDropHighlight"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                composer: root.bar.composer
                placeholder: root.bar.placeholder
                fieldEnabled: root.bar.hasProject
                glowActive: root.bar.glowActive
                glowBrightness: 1.0
                accentColor: root.accent
                restingBorder: root.bar.controlStroke
                sendOnSubmit: false
                onSubmitted: root.bar.start()
            }

            ToolButton {
                objectName: "homeSendButton"
                Layout.alignment: Qt.AlignBottom
                Layout.bottomMargin: 4
                implicitWidth: root.sendButtonWidth
                implicitHeight: root.sendButtonWidth
                padding: 0
                enabled: root.bar.sendEnabled
                text: root.bar.returnSends ? "\u23CE" : "\u2303\u23CE"
                font.pointSize: Theme.bodyPointSize + 2
                font.weight: Font.DemiBold
                // Faded, the key it names would be lost on the bar: grey while it cannot send.
                palette.buttonText: enabled ? root.accent : Theme.tertiaryText
                palette.disabled.buttonText: Theme.tertiaryText
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: root.bar.sendHint
                Accessible.name: "Send"
                onClicked: root.bar.start()
            }
        }

        RowLayout {
            objectName: "optionsRow"
            Layout.fillWidth: true
            Layout.rightMargin: root.sendButtonWidth + 8
            spacing: 8

            SettingChip {
                implicitWidth: autoButton.implicitWidth
                implicitHeight: autoButton.implicitHeight
                HomeChipButton {
                    id: autoButton
                    objectName: "homeAutoToggle"
                    anchors.fill: parent
                    symbol: root.bar.autoIcon
                    label: "Auto"
                    tint: root.bar.autoOn ? root.accent : Theme.secondaryText
                    enabled: root.bar.autoEnabled
                    hint: root.bar.autoHint
                    onClicked: root.bar.toggleAuto()
                }
                DisabledHintOverlay {
                    anchors.fill: parent
                    hint: root.bar.autoOverlayHint
                }
            }

            // The Ship toggle comes in from the leading edge and fades in while Auto turns on, and
            // leaves the same way; the row's other controls move aside with it.
            Item {
                id: shipSlot
                objectName: "homeShipSlot"
                property real reveal: root.bar.shipShown ? 1 : 0
                Behavior on reveal { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
                visible: reveal > 0
                clip: true
                Layout.preferredWidth: shipChip.implicitWidth * reveal
                Layout.preferredHeight: shipChip.implicitHeight
                SettingChip {
                    id: shipChip
                    objectName: "homeShipControl"
                    x: -width * (1 - shipSlot.reveal)
                    opacity: shipSlot.reveal
                    width: implicitWidth
                    height: implicitHeight
                    implicitWidth: shipButton.implicitWidth
                    implicitHeight: shipButton.implicitHeight
                    HomeChipButton {
                        id: shipButton
                        objectName: "homeShipToggle"
                        anchors.fill: parent
                        symbol: root.bar.shipIcon
                        label: "Ship"
                        tint: root.bar.shipOn ? root.accent : Theme.secondaryText
                        enabled: root.bar.shipEnabled
                        hint: root.bar.shipHint
                        onClicked: root.bar.toggleShip()
                    }
                    DisabledHintOverlay {
                        anchors.fill: parent
                        hint: root.bar.shipOverlayHint
                    }
                }
            }

            ToolButton {
                objectName: "homeAttachButton"
                implicitWidth: 24
                implicitHeight: 24
                padding: 0
                enabled: root.bar.hasProject
                contentItem: IconGlyph { name: "plus.circle"; size: Theme.bodyPointSize + 2; color: Theme.secondaryText }
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Attach files or images"
                Accessible.name: "Attach files or images"
                onClicked: picker.open()
                FocusRing {}
            }

            Item { Layout.fillWidth: true }

            SettingChip {
                implicitWidth: modelButton.implicitWidth
                implicitHeight: modelButton.implicitHeight
                HomeChipButton {
                    id: modelButton
                    objectName: "homeModelMenuButton"
                    anchors.fill: parent
                    label: root.bar.modelText
                    badge: root.bar.modelBadge
                    accessibleName: root.bar.modelName
                    tint: Theme.primaryText
                    hint: root.bar.modelHint
                    menuOpen: modelMenu.opened
                    onClicked: modelMenu.open()
                    SettingChoiceMenu {
                        id: modelMenu
                        objectName: "homeModelMenu"
                        items: root.bar.modelItems
                        onChosen: index => root.bar.chooseModel(index)
                    }
                }
            }

            SettingChip {
                orchestraBorder: root.bar.effortOrchestra
                implicitWidth: effortButton.implicitWidth
                implicitHeight: effortButton.implicitHeight
                HomeChipButton {
                    id: effortButton
                    objectName: "homeEffortMenuButton"
                    anchors.fill: parent
                    symbol: root.bar.effortOrchestra ? "sparkles" : ""
                    label: root.bar.effortText
                    tint: root.bar.effortOrchestra ? Theme.orchestra : Theme.primaryText
                    hint: root.bar.effortHint
                    menuOpen: effortMenu.opened
                    onClicked: effortMenu.open()
                    SettingChoiceMenu {
                        id: effortMenu
                        objectName: "homeEffortMenu"
                        items: root.bar.effortItems
                        onChosen: index => root.bar.chooseEffort(index)
                    }
                }
            }
        }
    }
}
