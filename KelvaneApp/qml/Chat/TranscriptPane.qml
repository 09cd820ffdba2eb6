import QtQuick
import QtQuick.Controls
import Kelvane
import "../TranscriptView"

// The open chat's transcript.
Item {
    id: pane
    objectName: "transcriptPane"
    required property ChatScreenModel screen
    clip: true

    ListView {
        id: list
        objectName: "transcriptList"
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        spacing: 6
        model: pane.screen.transcript
        delegate: TranscriptRow {
            width: ListView.view.width
        }
        ScrollBar.vertical: ScrollBar {}
    }
}
