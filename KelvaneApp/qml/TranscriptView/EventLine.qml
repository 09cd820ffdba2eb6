import QtQuick
import Kelvane

// A one-line event: icon and text in the line's colour, at most three lines.
Row {
    id: line
    objectName: "eventLine"
    required property var row
    readonly property color tone: colors.of(row.color)
    spacing: 6
    RowColors { id: colors }

    TranscriptGlyph {
        width: 16
        name: line.row.icon
        color: line.tone
        anchors.baseline: label.baseline
    }
    TextEdit {
        id: label
        width: line.width - 22
        text: line.row.text
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: line.tone
        font.pointSize: Theme.captionPointSize + 1
        // At most three lines; longer texts are clipped at the third.
        height: Math.min(implicitHeight, fontMetrics.lineSpacing * 3 + 2)
        clip: true
        FontMetrics { id: fontMetrics; font: label.font }
    }
}
