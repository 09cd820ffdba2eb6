import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The service-status button: a click or a rest of the pointer opens the popover with the
// active incidents per provider. Nothing is drawn while no provider is monitored.
Item {
    id: root
    required property StatusIndicatorModel model
    // In a chat the settings decide; on the home page it is always placed.
    property bool inChat: false
    // Short of room the chip shows its icon alone; the popover still tells the rest.
    property bool iconOnly: false
    readonly property real compactWidth: button.leftPadding + button.rightPadding + glyph.implicitWidth
    readonly property real fullWidth: compactWidth + 4 + title.implicitWidth

    function roleColor(role) {
        return role === "attention" ? Theme.attention : role === "success" ? Theme.success : Theme.secondaryText
    }

    // The model's word, not `visible`: that also follows the ancestors, and a chip sized while its
    // screen was hidden kept no size, its row leaving it at the end, out of sight.
    readonly property bool shownHere: inChat ? model.shownInChat : model.shown
    visible: shownHere
    implicitWidth: shownHere ? button.implicitWidth : 0
    implicitHeight: shownHere ? button.implicitHeight : 0

    ToolButton {
        id: button
        objectName: "statusIndicatorButton"
        flat: true
        padding: 2
        hoverEnabled: true
        onHoveredChanged: root.model.setHovering(hovered)
        onClicked: root.model.toggle()
        Accessible.name: root.model.title
        contentItem: RowLayout {
            spacing: 4
            IconGlyph {
                id: glyph
                name: root.model.icon
                size: Theme.captionPointSize
                color: root.roleColor(root.model.role)
            }
            Label {
                id: title
                objectName: "statusIndicatorTitle"
                visible: !root.iconOnly
                text: root.model.title
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize
                color: root.roleColor(root.model.role)
            }
        }
        background: Rectangle {
            radius: 5
            color: button.hovered ? Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.12) : "transparent"
        }
    }

    Connections {
        target: root.model
        function onPopoverOpenChanged() {
            if (root.model.popoverOpen)
                popover.open()
            else
                popover.close()
        }
    }
    Component.onCompleted: if (model.popoverOpen) popover.open()

    Popup {
        id: popover
        objectName: "statusPopover"
        y: -height - 6
        x: Math.min(0, root.width - width)
        width: 340
        padding: 18
        // A press on the button itself toggles through the model instead of closing here.
        closePolicy: Popup.CloseOnPressOutsideParent | Popup.CloseOnEscape
        onClosed: root.model.popoverOpen = false
        background: Rectangle {
            radius: 10
            color: Theme.surface
            border.width: 1
            border.color: Theme.hairline
        }

        contentItem: ColumnLayout {
            spacing: 14
            RowLayout {
                spacing: 8
                IconGlyph {
                    name: root.model.headerIcon
                    size: Theme.bodyPointSize + 3
                    color: root.roleColor(root.model.headerRole)
                }
                Label {
                    objectName: "statusPopoverHeader"
                    text: root.model.headerTitle
                    textFormat: Text.PlainText
                    font.pointSize: Theme.bodyPointSize + 1
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
            }
            Label {
                objectName: "statusPopoverNote"
                visible: text.length > 0
                Layout.fillWidth: true
                text: root.model.note
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.secondaryText
            }
            Button {
                objectName: "statusRetry"
                visible: root.model.canRetry
                text: "Try Again"
                onClicked: root.model.retry()
            }
            Repeater {
                model: root.model.groups
                ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        text: modelData.name
                        textFormat: Text.PlainText
                        font.weight: Font.DemiBold
                        color: Theme.secondaryText
                    }
                    Repeater {
                        model: modelData.incidents
                        ColumnLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 3
                            Label {
                                objectName: "incidentTitle"
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: modelData.link.length > 0 ? Theme.accent : Theme.primaryText
                                font.underline: linkArea.containsMouse
                                MouseArea {
                                    id: linkArea
                                    anchors.fill: parent
                                    enabled: modelData.link.length > 0
                                    hoverEnabled: true
                                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                                    onClicked: root.model.openLink(modelData.link)
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.meta
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pointSize: Theme.captionPointSize
                                color: Theme.secondaryText
                            }
                        }
                    }
                }
            }
        }
    }
}
