import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// Three segments: recents, the model queue and Control. The pill follows the selected one.
Item {
    id: switcher
    required property SidebarModel sidebar
    implicitHeight: frame.implicitHeight + 16

    Rectangle {
        id: frame
        x: 8
        y: 8
        width: switcher.width - 16
        implicitHeight: segments.implicitHeight + 6
        height: implicitHeight
        radius: 9
        color: Theme.surface
        border.color: Theme.hairline
        border.width: 1

        Rectangle {
            id: pill
            readonly property Item target: segmentRepeater.count > 0 ? segmentRepeater.itemAt(segments.selectedIndex) : null
            x: 3 + (target ? target.x : 0)
            y: 3
            width: target ? target.width : 0
            height: segments.implicitHeight
            radius: 6
            color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.12)
            Behavior on x { NumberAnimation { duration: 280; easing.type: Easing.InOutQuad } }
            Behavior on width { NumberAnimation { duration: 280; easing.type: Easing.InOutQuad } }
        }

        Row {
            id: segments
            property int selectedIndex: {
                const list = switcher.sidebar.segments
                for (let i = 0; i < list.length; ++i)
                    if (list[i].selected)
                        return i
                return 0
            }
            x: 3
            y: 3
            spacing: 2

            Repeater {
                id: segmentRepeater
                model: switcher.sidebar.segments
                delegate: AbstractButton {
                    id: segment
                    required property var modelData
                    objectName: "segment-" + modelData.mode
                    width: (frame.width - 6 - 4) / 3
                    implicitHeight: content.implicitHeight + 10
                    readonly property color tint: modelData.tint === "primary" ? Theme.primaryText
                                                : modelData.tint === "frozen" ? Theme.frozen
                                                : modelData.tint === "attention" ? Theme.attention
                                                : Theme.secondaryText
                    readonly property color glowColour: modelData.glowColour === "white" ? "white"
                                                      : modelData.glowColour === "frozenBlue" ? Qt.rgba(0.45, 0.78, 1.0, 1)
                                                      : Theme.attention
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: modelData.help
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.label
                    Accessible.description: modelData.help
                    onClicked: switcher.sidebar.selectMode(modelData.mode)
                    FocusRing {}

                    contentItem: Item {
                        Row {
                            id: content
                            anchors.centerIn: parent
                            spacing: 5
                            Glyph {
                                id: icon
                                name: segment.modelData.icon
                                color: segment.tint
                                size: 10
                                SequentialAnimation on opacity {
                                    running: segment.modelData.glow
                                    loops: Animation.Infinite
                                    NumberAnimation { from: 1; to: 0.55; duration: 1600; easing.type: Easing.InOutQuad }
                                    NumberAnimation { from: 0.55; to: 1; duration: 1600; easing.type: Easing.InOutQuad }
                                }
                            }
                            Text {
                                text: segment.modelData.label
                                textFormat: Text.PlainText
                                color: segment.tint
                                font.pointSize: Theme.captionPointSize
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                    background: Item {}
                }
            }
        }
    }
}
