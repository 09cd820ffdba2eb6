import QtQuick
import QtQuick.Controls
import Kelvane

// The working line at the end of a busy chat's transcript: a spinner and what the agent does,
// its trailing ellipsis drawn as three dots that light up in turn with the clock.
Row {
    id: line
    objectName: "progressLine"
    required property ChatScreenModel screen
    spacing: 8
    topPadding: 4
    bottomPadding: 4

    BusyIndicator {
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 18
        implicitHeight: 18
        running: line.visible
    }
    Row {
        anchors.verticalCenter: parent.verticalCenter
        Label {
            objectName: "progressLabel"
            text: line.screen.progressLabel
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.bodyPointSize - 1
        }
        Repeater {
            model: line.screen.progressDots ? 3 : 0
            Label {
                required property int index
                text: "."
                color: Theme.secondaryText
                font.pointSize: Theme.bodyPointSize - 1
                opacity: index < dots.phase ? 1 : 0.2
            }
        }
    }

    // Ticks on the 0.4 s steps of the clock, and only while the line is shown.
    Timer {
        id: dots
        property int phase: 0
        running: line.visible && line.screen.progressDots
        repeat: true
        triggeredOnStart: true
        interval: 400
        onTriggered: {
            const now = Date.now()
            phase = line.screen.ellipsisPhaseAt(now)
            interval = 400 - (now % 400) + 1
        }
    }
}
