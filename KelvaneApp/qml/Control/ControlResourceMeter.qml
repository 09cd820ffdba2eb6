import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A labelled percentage bar; the fill keeps a 2-point sliver at 0 %.
Item {
    id: meter
    required property Item pane
    required property string title
    required property string tint
    required property real value
    required property string valueText
    required property string tooltip
    implicitHeight: row.implicitHeight + 2

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: meter.tooltip

    RowLayout {
        id: row
        width: meter.width
        spacing: 8
        Label {
            Layout.preferredWidth: 28
            text: meter.title
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize - 1
        }
        Rectangle {
            id: track
            Layout.fillWidth: true
            implicitHeight: 5
            radius: 2.5
            color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.15)
            Rectangle {
                objectName: "meterFill"
                height: parent.height
                radius: 2.5
                width: Math.max(2, track.width * meter.value / 100)
                color: meter.pane.roleColor(meter.tint)
            }
        }
        Label {
            Layout.preferredWidth: 34
            horizontalAlignment: Text.AlignRight
            text: meter.valueText
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize - 1
        }
    }
}
