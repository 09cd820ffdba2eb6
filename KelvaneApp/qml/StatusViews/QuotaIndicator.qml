import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The one-line usage read-out of the composer bar; its help text holds the exact figures.
Item {
    id: root
    objectName: "quotaIndicator"
    required property QuotaModel model

    // full: every figure; compact: the first alone; hidden: none (the row had no room).
    property string face: "full"
    readonly property real fullWidth: full.implicitWidth
    readonly property real compactWidth: compact.implicitWidth

    visible: face !== "hidden"
    implicitWidth: face === "full" ? full.implicitWidth : face === "compact" ? compact.implicitWidth : 0
    implicitHeight: full.implicitHeight

    component Figures: RowLayout {
        id: figures
        property var metrics: []
        property string prefix
        function roleColor(role) {
            return role === "accent" ? Theme.accent : role === "attention" ? Theme.attention
                 : role === "danger" ? Theme.danger : Theme.secondaryText
        }
        spacing: 10
        Repeater {
            model: figures.metrics
            RowLayout {
                required property var modelData
                spacing: 3
                IconGlyph { name: modelData.icon; size: Theme.captionPointSize; color: figures.roleColor(modelData.role) }
                Label {
                    objectName: figures.prefix + modelData.id
                    text: modelData.text
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    color: figures.roleColor(modelData.role)
                }
            }
        }
        RowLayout {
            visible: figures.metrics.length === 0
            spacing: 3
            IconGlyph { name: "gauge.with.dots.needle.33percent"; size: Theme.captionPointSize; color: Theme.secondaryText }
            Label {
                objectName: figures.prefix + "placeholder"
                text: "Usage"
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
        }
    }

    Figures {
        id: full
        visible: root.face === "full"
        metrics: root.model.metrics
        prefix: "quotaMetric_"
    }
    Figures {
        id: compact
        visible: root.face === "compact"
        metrics: root.model.metrics.slice(0, 1)
        prefix: "quotaCompact_"
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 500
    ToolTip.text: root.model.helpText
}
