import QtQuick
import Kelvane

// The breathing ring laid over a rounded field in the maximum-effort mode. Takes no input.
Item {
    id: glow
    objectName: "orchestraGlow"
    property bool active: false
    property real cornerRadius: 8
    property real peakBrightness: 0.6
    property bool reduceMotion: false

    // 0 at rest, 1 at the top of the pulse.
    property real phase: 0
    property bool settled: false
    readonly property var rest: OrchestraGlowStyle.poseFor(false, peakBrightness)
    readonly property var peak: OrchestraGlowStyle.poseFor(true, peakBrightness)
    readonly property real p: reduceMotion ? 0 : phase
    function mix(key) { return rest[key] + (peak[key] - rest[key]) * p }

    enabled: false
    visible: opacity > 0
    opacity: active ? 1 : 0
    Behavior on opacity {
        enabled: glow.settled
        NumberAnimation { duration: 300; easing.type: Easing.InOutQuad }
    }
    Component.onCompleted: Qt.callLater(function() { glow.settled = true })

    SequentialAnimation on phase {
        running: glow.active && glow.settled && !glow.reduceMotion
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 2600; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1; to: 0; duration: 2600; easing.type: Easing.InOutQuad }
    }

    // The soft glow: rings fading outwards.
    Repeater {
        model: 6
        Rectangle {
            required property int index
            readonly property real spread: (index + 1) / 6 * glow.mix("outerGlowRadius") / 2
            anchors.fill: parent
            anchors.margins: -spread
            radius: glow.cornerRadius + spread
            color: "transparent"
            border.width: Math.max(1, glow.mix("outerGlowRadius") / 12)
            border.color: Theme.orchestra
            opacity: glow.mix(index < 3 ? "innerGlowOpacity" : "outerGlowOpacity") * (1 - index / 6) * 0.5
        }
    }
    // The ring itself, inside the field's edge, brighter at the top-left.
    Rectangle {
        anchors.fill: parent
        radius: glow.cornerRadius
        color: "transparent"
        border.width: glow.mix("lineWidth")
        border.color: Qt.rgba(Theme.orchestra.r, Theme.orchestra.g, Theme.orchestra.b,
                              (glow.mix("startOpacity") + glow.mix("endOpacity")) / 2)
    }
}
