import QtQuick
import Kelvane

// One file-lock line under its tool call, on one line, shortened in the middle.
Row {
    id: line
    required property var lock
    spacing: 6
    TranscriptGlyph {
        width: 15
        name: line.lock.icon
        color: Theme.tertiaryText
        size: Theme.captionPointSize - 1
        anchors.baseline: label.baseline
    }
    Text {
        id: label
        width: line.width - 21
        text: line.lock.text
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        font.pointSize: Theme.captionPointSize
        color: Theme.secondaryText
    }
}
