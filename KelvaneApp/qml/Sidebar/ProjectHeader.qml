import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A project's name with its badge, the trunk's integrate button and, during a move, its progress.
Item {
    id: header
    required property SidebarModel sidebar
    required property string key
    required property string text
    // Where the project lies, when another project has its name.
    required property string detailText
    required property string projectID
    required property string badge
    required property string badgeHelp
    required property bool tovrix
    required property string tovrixHelp
    required property string help
    required property bool moving
    required property real moveFraction
    required property string movePhase
    required property bool stalled
    required property bool canceling
    required property string integrateLabel
    required property bool integrateEnabled
    required property string integrateHelp
    required property color accentColor
    required property color attentionColor
    required property var menu

    objectName: "projectHeader-" + projectID
    implicitHeight: column.implicitHeight + 12

    ColumnLayout {
        id: column
        y: 6
        width: header.width
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            AbstractButton {
                id: button
                objectName: "projectButton"
                Layout.fillWidth: true
                enabled: !header.moving
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: header.help
                Accessible.role: Accessible.Button
                Accessible.name: header.text
                Accessible.description: header.detailText.length > 0 ? header.detailText + ". " + header.help : header.help
                onClicked: header.sidebar.openProject(header.projectID)
                background: Item {}
                FocusRing {}
                contentItem: RowLayout {
                    spacing: 4
                    ElidedLabel {
                        Layout.leftMargin: 8
                        Layout.maximumWidth: header.width - 80
                        text: header.text
                        textFormat: Text.PlainText
                        color: header.moving ? Theme.secondaryText : Theme.primaryText
                        font.pointSize: Theme.bodyPointSize + 3
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    ElidedLabel {
                        objectName: "projectPlace"
                        visible: header.detailText.length > 0
                        Layout.maximumWidth: 160
                        text: header.detailText
                        color: Theme.secondaryText
                        font.pointSize: Theme.captionPointSize
                        elide: Text.ElideMiddle
                    }
                    Glyph {
                        visible: header.badge !== "none"
                        name: header.badge === "control" ? "atom" : "shield.lefthalf.filled"
                        color: header.badge === "control" ? Qt.rgba(0.62, 0.51, 0.93, 1) : header.accentColor
                        ToolTip.visible: badgeHover.hovered
                        ToolTip.text: header.badgeHelp
                        HoverHandler { id: badgeHover }
                    }
                    Glyph {
                        visible: header.tovrix
                        name: "infinity"
                        color: header.accentColor
                        ToolTip.visible: tovrixHover.hovered
                        ToolTip.text: header.tovrixHelp
                        HoverHandler { id: tovrixHover }
                    }
                    Glyph {
                        visible: !header.moving
                        name: "chevron.right"
                        color: Theme.secondaryText
                    }
                    ElidedLabel {
                        visible: header.moving
                        text: "Moving, this may take a while\u2026"
                        textFormat: Text.PlainText
                        color: header.accentColor
                        font.pointSize: Theme.captionPointSize
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Item { Layout.fillWidth: !header.moving }
                }
            }
            AbstractButton {
                visible: header.tovrix
                objectName: "integrateButton"
                Layout.rightMargin: 6
                enabled: header.integrateEnabled
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: header.integrateHelp
                Accessible.role: Accessible.Button
                Accessible.name: header.integrateHelp
                onClicked: header.sidebar.integrate(header.projectID)
                background: Item {}
                FocusRing {}
                contentItem: Item {
                    implicitWidth: 18
                    implicitHeight: 18
                    BusyIndicator {
                        anchors.fill: parent
                        visible: header.integrateLabel === "spinner"
                        running: visible
                    }
                    Glyph {
                        anchors.centerIn: parent
                        visible: header.integrateLabel !== "spinner"
                        name: header.integrateLabel === "failure" ? "xmark.circle"
                            : header.integrateLabel === "pending" ? "arrow.up.to.line" : "checkmark.circle"
                        color: header.integrateLabel === "failure" ? "red"
                             : header.integrateLabel === "pending" ? header.accentColor : Theme.secondaryText
                        size: Theme.bodyPointSize + 3
                    }
                }
            }
        }

        ColumnLayout {
            visible: header.moving
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 6
            spacing: 2
            ProgressBar {
                Layout.fillWidth: true
                from: 0
                to: 1
                value: header.moveFraction
                palette.dark: header.stalled ? header.attentionColor : header.accentColor
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 5
                BusyIndicator {
                    visible: !header.stalled
                    running: visible && header.moving
                    Layout.preferredWidth: 12
                    Layout.preferredHeight: 12
                }
                Glyph {
                    visible: header.stalled
                    name: "exclamationmark.triangle.fill"
                    color: header.attentionColor
                    size: Theme.captionPointSize - 1
                }
                Text {
                    visible: header.stalled
                    text: "Stalled"
                    textFormat: Text.PlainText
                    color: header.attentionColor
                    font.pointSize: Theme.captionPointSize - 1
                    font.weight: Font.DemiBold
                }
                Text {
                    Layout.fillWidth: true
                    text: header.movePhase
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize - 1
                    elide: Text.ElideRight
                }
                Button {
                    objectName: "cancelMoveButton"
                    text: "Cancel"
                    flat: true
                    enabled: !header.canceling
                    font.pointSize: Theme.captionPointSize - 1
                    ToolTip.visible: hovered
                    ToolTip.text: "Stop this move and leave the original where it is"
                    onClicked: header.sidebar.cancelMove(header.projectID)
                    FocusRing {}
                }
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: menu.popup()
    }
    SidebarMenu {
        id: menu
        items: header.menu
        onTriggered: (action) => header.sidebar.triggerProjectAction(header.projectID, action)
    }
}
