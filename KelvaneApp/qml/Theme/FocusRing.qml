import QtQuick
import Kelvane

// The keyboard focus of the control it is put in: a ring in the accent colour around it, shown
// while focus came from the keyboard (a control's visualFocus; activeFocus for a plain item).
Rectangle {
    id: ring
    objectName: "focusRing"
    property Item control: parent
    property real inset: -2
    readonly property bool shown: control !== null
                                  && (control.visualFocus !== undefined ? control.visualFocus : control.activeFocus)
    anchors.fill: control
    anchors.margins: inset
    radius: 6
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: shown
    enabled: false
    z: 100
}
