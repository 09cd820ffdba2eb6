import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One language-model request: a summary line that opens into its state, timing, what its
// priority means, its prompt and its output. Every text comes from the panel's model.
Item {
    id: row
    required property ModelQueuePanel panel
    required property string traceID
    required property string kind
    required property string label
    required property bool isCloud
    required property string priority
    required property string priorityLabel
    required property string priorityMeaning
    required property string statusText
    required property string detailText
    required property string outputText
    required property bool expanded

    objectName: "requestRow"
    implicitHeight: column.implicitHeight + 12
    opacity: row.kind === "history" ? 0.55 : 1

    ColumnLayout {
        id: column
        y: 6
        width: row.width
        spacing: 0

        AbstractButton {
            id: toggle
            objectName: "requestToggle"
            Layout.fillWidth: true
            implicitHeight: line.implicitHeight
            Accessible.name: row.label
            onClicked: row.panel.toggleExpanded(row.traceID)
            FocusRing { inset: 1 }

            contentItem: RowLayout {
                id: line
                spacing: 10
                Item {
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    IconGlyph {
                        id: spinner
                        anchors.centerIn: parent
                        visible: row.kind === "running"
                        name: "arrow.triangle.2.circlepath"
                        color: Theme.accent
                        RotationAnimator on rotation {
                            running: spinner.visible
                            from: 0
                            to: 360
                            duration: 1200
                            loops: Animation.Infinite
                        }
                    }
                    IconGlyph {
                        anchors.centerIn: parent
                        visible: row.kind !== "running"
                        name: row.kind === "waiting" ? "hourglass" : "checkmark.circle"
                        color: row.kind === "waiting" ? Theme.attention : Theme.secondaryText
                    }
                }
                ElidedLabel {
                    objectName: "requestLabel"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 8
                    text: row.label
                    maximumLineCount: 1
                }
                IconGlyph {
                    objectName: "remoteMark"
                    visible: row.isCloud
                    name: "cloud"
                    color: Theme.secondaryText
                    HoverHandler { id: cloudHover }
                    ToolTip.visible: cloudHover.hovered
                    ToolTip.text: row.panel.remoteHelp
                }
                PriorityBadge {
                    priority: row.priority
                    text: row.priorityLabel
                }
                IconGlyph {
                    name: "chevron.right"
                    size: Theme.captionPointSize - 1
                    color: Theme.tertiaryText
                    rotation: row.expanded ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
                }
            }
        }

        ColumnLayout {
            objectName: "requestDetail"
            visible: row.expanded
            Layout.fillWidth: true
            Layout.topMargin: 2
            spacing: 8

            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.hairline }
            RowLayout {
                spacing: 6
                IconGlyph {
                    name: row.kind === "running" ? "bolt.fill" : row.kind === "waiting" ? "hourglass" : "checkmark.circle"
                    color: row.kind === "running" ? Theme.accent : row.kind === "waiting" ? Theme.attention : Theme.secondaryText
                }
                Label {
                    objectName: "requestStatus"
                    text: row.statusText
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                }
            }
            RowLayout {
                visible: row.isCloud
                Layout.fillWidth: true
                spacing: 6
                IconGlyph { name: "cloud"; color: Theme.secondaryText; Layout.alignment: Qt.AlignTop }
                Label {
                    objectName: "remoteNote"
                    Layout.fillWidth: true
                    text: row.panel.remoteNote
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
            }
            Label {
                Layout.fillWidth: true
                text: row.priorityMeaning
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
            }
            Label {
                Layout.topMargin: 2
                text: "Working on"
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize - 1
                font.weight: Font.DemiBold
            }
            TextBox {
                objectName: "promptBox"
                Layout.fillWidth: true
                text: row.detailText
            }
            Label {
                visible: row.outputText.length > 0
                text: "Output"
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize - 1
                font.weight: Font.DemiBold
            }
            TextBox {
                objectName: "outputBox"
                visible: row.outputText.length > 0
                Layout.fillWidth: true
                text: row.outputText
                textColor: Theme.primaryText
            }
        }
    }
}
