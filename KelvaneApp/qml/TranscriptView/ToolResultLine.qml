import QtQuick
import Kelvane

// A tool result outside a tool row: the turn-down arrow (or a warning) and up to four lines.
Row {
    id: line
    objectName: "toolResultLine"
    required property var row
    x: 6
    spacing: 8
    TranscriptGlyph {
        width: 15
        name: line.row.icon
        color: line.row.isError ? Theme.danger : Theme.tertiaryText
        size: Theme.captionPointSize - 1
    }
    TextEdit {
        id: label
        width: line.width - 29
        text: line.row.text
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.family: "monospace"
        font.pointSize: Theme.captionPointSize
        color: line.row.isError ? Theme.danger : Theme.secondaryText
        height: Math.min(implicitHeight, metrics.lineSpacing * 4 + 2)
        clip: true
        FontMetrics { id: metrics; font: label.font }
    }
}
