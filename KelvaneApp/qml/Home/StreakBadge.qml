import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The day streak: a bolt that grows, deepens and pulses faster the longer the streak runs, the
// number of days, and the banked freezes.
Card {
    id: badge
    objectName: "streakBadge"
    property alias days: face.days
    property alias freezes: face.freezes
    property bool reduceMotion: false

    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 16

    StreakBadgeModel { id: face }

    // 0 at rest, 1 charged; runs back and forth for ever while the badge is shown. Hidden (another
    // page open) it stops: it would otherwise ask for a frame and repaint the bolt for ever.
    property real phase: 0
    readonly property real p: face.live && !reduceMotion ? phase : 0
    function mix(key) { return face.resting[key] + (face.charged[key] - face.resting[key]) * badge.p }
    SequentialAnimation on phase {
        running: badge.visible && face.live && face.halfCycleMs > 0 && !badge.reduceMotion
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: Math.max(1, face.halfCycleMs); easing.type: Easing.InOutQuad }
        NumberAnimation { from: 1; to: 0; duration: Math.max(1, face.halfCycleMs); easing.type: Easing.InOutQuad }
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: face.help
    Accessible.name: face.help

    // Centred in the badge, not in the card's content holder: the holder is as tall as what it
    // holds, and a row centred in it fed its own height back (a binding loop at every launch).
    RowLayout {
        id: row
        x: (badge.width - width) / 2
        y: (badge.height - height) / 2
        spacing: 8
        opacity: face.opacity

        Canvas {
            id: bolt
            objectName: "streakBolt"
            readonly property real side: face.boltPointSize * 1.25
            readonly property real glow: face.live ? badge.mix("shadowRadius") : 0
            readonly property real lift: face.live ? badge.mix("brightness") : 0
            onLiftChanged: requestPaint()
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            scale: face.live ? badge.mix("scale") : 1
            rotation: face.live ? badge.mix("rotation") : 0
            onGlowChanged: requestPaint()
            onSideChanged: requestPaint()
            Connections {
                target: face
                function onChanged() { bolt.requestPaint() }
            }
            Connections {
                target: Theme
                function onChanged() { bolt.requestPaint() }
            }
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const s = side
                const ox = (width - s * 0.8) / 2
                const oy = (height - s) / 2
                const pts = [[0.62, 0], [0.08, 0.58], [0.44, 0.58], [0.30, 1], [0.80, 0.38], [0.45, 0.38], [0.62, 0]]
                ctx.beginPath()
                for (let i = 0; i < pts.length; ++i) {
                    const x = ox + pts[i][0] * s
                    const y = oy + pts[i][1] * s
                    if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y)
                }
                ctx.closePath()
                if (face.live) {
                    const lift = badge.mix("brightness")
                    const gradient = ctx.createLinearGradient(0, oy, 0, oy + s)
                    const stops = face.gradient
                    for (let j = 0; j < stops.length; ++j) {
                        const c = stops[j]
                        gradient.addColorStop(j / Math.max(1, stops.length - 1),
                                              Qt.rgba(Math.min(1, c.r + lift), Math.min(1, c.g + lift), Math.min(1, c.b + lift), 1))
                    }
                    const a = face.resting.shadow
                    const b = face.charged.shadow
                    const q = badge.p
                    ctx.shadowColor = Qt.rgba(a.r + (b.r - a.r) * q, a.g + (b.g - a.g) * q, a.b + (b.b - a.b) * q,
                                              a.a + (b.a - a.a) * q)
                    ctx.shadowBlur = bolt.glow
                    ctx.fillStyle = gradient
                } else {
                    ctx.fillStyle = Theme.secondaryText
                }
                ctx.fill()
            }
        }

        Row {
            spacing: 6
            Label {
                objectName: "streakDays"
                text: face.days
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pixelSize: 26
                font.weight: Font.DemiBold
            }
            Label {
                text: "day streak"
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pixelSize: 26
                font.weight: Font.DemiBold
            }
        }

        Row {
            objectName: "freezePill"
            visible: face.freezePill
            spacing: 3
            HomeGlyph {
                name: "snowflake"
                color: Theme.frozen
                size: 11
            }
            Label {
                text: face.freezes
                textFormat: Text.PlainText
                color: Theme.frozen
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
    }
}
