import QtQuick
import Kelvane

// A thinking block: a thin bar, a sparkle and the dimmed italic text.
Item {
    id: thinking
    objectName: "thinkingRow"
    property string text
    implicitHeight: content.implicitHeight + 2

    Rectangle {
        width: 2
        height: parent.height
        radius: 1
        color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.3)
    }
    Row {
        id: content
        x: 10
        y: 1
        width: thinking.width - 10
        spacing: 6
        TranscriptGlyph {
            name: "sparkles"
            color: Theme.tertiaryText
            anchors.baseline: label.baseline
        }
        TextEdit {
            id: label
            width: content.width - 20
            text: thinking.text
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.italic: true
            font.pointSize: Theme.captionPointSize + 1
            color: Theme.secondaryText
        }
    }
}
