import QtQuick
import QtQuick.Controls
import Kelvane

// A one-line event: icon and text in the line's colour, at most three lines until the row is
// expanded; a longer text offers the whole of it and a copy.
Column {
    id: line
    objectName: "eventLine"
    required property var row
    property TranscriptRowPresenter presenter
    readonly property color tone: colors.of(row.color)
    readonly property bool expanded: row.expanded === true
    readonly property real clippedHeight: fontMetrics.lineSpacing * 3 + 2
    readonly property bool longer: label.lineCount > 3
    spacing: 2
    RowColors { id: colors }

    Row {
        width: line.width
        spacing: 6
        TranscriptGlyph {
            width: 16
            name: line.row.icon
            color: line.tone
            anchors.baseline: label.baseline
        }
        TextEdit {
            id: label
            objectName: "eventLineText"
            width: line.width - 22
            text: line.row.text
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            color: line.tone
            font.pointSize: Theme.captionPointSize + 1
            height: line.expanded ? implicitHeight : Math.min(implicitHeight, line.clippedHeight)
            clip: true
            FontMetrics { id: fontMetrics; font: label.font }
        }
    }
    Row {
        x: 22
        spacing: 12
        visible: line.longer
        Repeater {
            model: line.longer ? 2 : 0
            delegate: Label {
                required property int index
                objectName: index === 0 ? "eventLineExpand" : "eventLineCopy"
                text: index === 0 ? (line.expanded ? "Show less" : "Show all") : "Copy"
                textFormat: Text.PlainText
                color: Theme.accent
                font.pointSize: Theme.captionPointSize
                Accessible.role: Accessible.Button
                Accessible.name: text
                TapHandler {
                    onTapped: {
                        if (parent.index === 0) {
                            if (line.presenter)
                                line.presenter.toggle(line.row.itemId, "")
                        } else {
                            label.selectAll()
                            label.copy()
                            label.deselect()
                        }
                    }
                }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }
    }
}
