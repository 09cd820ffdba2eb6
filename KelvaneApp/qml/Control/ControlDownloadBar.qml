import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The sandbox's first-run download: the phase, the percentage once the size is known, the bar.
Item {
    id: bar
    required property string symbol
    required property string title
    required property string tooltip
    required property real value
    required property string valueText
    required property string detail
    implicitHeight: column.implicitHeight + 8

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: bar.tooltip

    ColumnLayout {
        id: column
        y: 4
        width: bar.width
        spacing: 4
        RowLayout {
            spacing: 6
            IconGlyph { name: bar.symbol; color: Theme.accent }
            Label {
                Layout.fillWidth: true
                text: bar.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pointSize: Theme.captionPointSize
            }
            Label {
                visible: bar.valueText !== ""
                text: bar.valueText
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize - 1
            }
        }
        ProgressBar {
            Layout.fillWidth: true
            indeterminate: bar.value < 0
            from: 0
            to: 1
            value: Math.max(0, bar.value)
        }
        Label {
            visible: bar.detail !== ""
            text: bar.detail
            textFormat: Text.PlainText
            color: Theme.tertiaryText
            font.pointSize: Theme.captionPointSize - 1
        }
    }
}
