import QtQuick
import QtQuick.Controls
import Kelvane

// A subagent's state as one mark: a spinner while it runs, else its symbol.
Item {
    id: glyph
    property string runState
    property string icon
    implicitWidth: 16
    implicitHeight: 16
    BusyIndicator {
        anchors.fill: parent
        visible: glyph.runState === "running"
        running: visible
    }
    TranscriptGlyph {
        anchors.centerIn: parent
        visible: glyph.runState !== "running"
        name: glyph.icon
        color: glyph.runState === "failed" ? Theme.danger : Theme.success
    }
}
