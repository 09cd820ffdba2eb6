import QtQuick
import QtQuick.Controls
import Kelvane

// A switch whose state reads the same way enabled or not: on, the track is filled and the knob
// sits at the far end; off, the track is an outline with the knob at the near end. Disabled, the
// fill is grey instead of the accent and an off knob is hollow.
Switch {
    id: root

    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 36
        implicitHeight: 20
        x: root.text ? (root.mirrored ? root.width - width - root.rightPadding : root.leftPadding)
                        : root.leftPadding + (root.availableWidth - width) / 2
        y: root.topPadding + (root.availableHeight - height) / 2
        radius: height / 2
        color: root.checked ? (root.enabled ? Theme.accent : Theme.tertiaryText) : "transparent"
        border.width: root.checked ? 0 : 1.5
        border.color: Theme.tertiaryText

        Rectangle {
            objectName: "switchKnob"
            readonly property real inset: 3
            width: parent.height - 2 * inset
            height: width
            radius: width / 2
            y: inset
            x: root.checked !== root.mirrored ? parent.width - width - inset : inset
            color: root.checked ? (root.enabled ? Theme.onAccent : Theme.surface)
                                   : (root.enabled ? Theme.tertiaryText : "transparent")
            border.width: !root.checked && !root.enabled ? 1.5 : 0
            border.color: Theme.tertiaryText
            Behavior on x {
                NumberAnimation { duration: 120 }
            }
        }

        FocusRing {
            control: root
            inset: -3
            radius: height / 2
            anchors.fill: parent
        }
    }
}
