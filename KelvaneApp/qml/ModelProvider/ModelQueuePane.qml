import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../Sidebar"

// The sidebar's Queue mode: the header with the count summary and the freeze button over the
// running, waiting and finished requests of both model queues.
Item {
    id: pane
    required property SidebarModel sidebar
    required property ModelQueuePanel panel
    property real maxBodyHeight: 352
    readonly property real measured: content.implicitHeight
    readonly property bool scrollable: pane.sidebar.paneScrollable(pane.maxBodyHeight, pane.measured)
    objectName: "modelQueuePane"
    implicitHeight: header.implicitHeight + body.height

    PaneHeader {
        id: header
        width: pane.width
        icon: "sparkles"
        summary: pane.panel.summary
        bottomSpace: 0
        trailing: Component {
            AbstractButton {
                id: freeze
                objectName: "freezeButton"
                implicitWidth: freezeRow.implicitWidth + 16
                implicitHeight: freezeRow.implicitHeight + 6
                Accessible.name: pane.panel.freezeLabel
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: pane.panel.freezeHelp
                onClicked: pane.panel.toggleFrozen()
                FocusRing { inset: 1 }
                background: Rectangle {
                    radius: height / 2
                    color: pane.panel.frozen ? Qt.rgba(Theme.frozen.r, Theme.frozen.g, Theme.frozen.b, 0.18) : "transparent"
                }
                contentItem: Item {
                    RowLayout {
                        id: freezeRow
                        anchors.centerIn: parent
                        spacing: 4
                        IconGlyph {
                            name: "snowflake"
                            color: pane.panel.frozen ? Theme.frozen : Theme.secondaryText
                        }
                        Label {
                            objectName: "freezeLabel"
                            text: pane.panel.freezeLabel
                            color: pane.panel.frozen ? Theme.frozen : Theme.secondaryText
                            font.pointSize: Theme.captionPointSize
                            font.weight: Font.Medium
                        }
                    }
                }
            }
        }
    }

    Flickable {
        id: body
        anchors.top: header.bottom
        width: pane.width
        height: pane.sidebar.paneBodyHeight(pane.maxBodyHeight, pane.measured)
        contentHeight: content.implicitHeight
        clip: true
        interactive: pane.scrollable
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: pane.scrollable ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Item {
            id: content
            width: body.width
            implicitHeight: !pane.panel.loaded ? spinner.implicitHeight + 40
                          : pane.panel.idle ? idle.implicitHeight + 40
                          : sections.implicitHeight + 12

            BusyIndicator {
                id: spinner
                objectName: "queueSpinner"
                visible: !pane.panel.loaded
                running: visible
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                implicitWidth: 24
                implicitHeight: 24
            }

            ColumnLayout {
                id: idle
                objectName: "queueIdle"
                visible: pane.panel.loaded && pane.panel.idle
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                width: Math.min(280, content.width - 32)
                spacing: 8
                IconGlyph {
                    Layout.alignment: Qt.AlignHCenter
                    name: "sparkles"
                    size: Theme.bodyPointSize + 6
                    color: Theme.secondaryText
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: pane.panel.idleTitle
                    font.pointSize: Theme.bodyPointSize
                    font.weight: Font.DemiBold
                }
                Label {
                    Layout.fillWidth: true
                    text: pane.panel.idleText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
            }

            ColumnLayout {
                id: sections
                visible: pane.panel.loaded && !pane.panel.idle
                x: 8
                width: content.width - 16
                spacing: 16

                Repeater {
                    model: [
                        { title: "RUNNING", rows: pane.panel.running },
                        { title: "WAITING", rows: pane.panel.waiting },
                        { title: "HISTORY", rows: pane.panel.history }
                    ]
                    delegate: ColumnLayout {
                        id: section
                        required property var modelData
                        objectName: "queueSection"
                        visible: section.modelData.rows.count > 0
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "sectionTitle"
                            text: section.modelData.title
                            color: Theme.secondaryText
                            font.pointSize: Theme.captionPointSize - 1
                            font.weight: Font.DemiBold
                        }
                        Repeater {
                            model: section.modelData.rows
                            delegate: ModelRequestRow {
                                Layout.fillWidth: true
                                panel: pane.panel
                            }
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        visible: pane.scrollable
        anchors.bottom: body.bottom
        width: pane.width
        height: 22
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Theme.sidebar }
        }
    }
}
