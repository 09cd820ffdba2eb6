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

    function roleColor(role) {
        return role === "accent" ? Theme.accent : role === "attention" ? Theme.attention
             : role === "danger" ? Theme.danger : Theme.secondaryText
    }

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        spacing: 10
        Repeater {
            model: root.model.metrics
            RowLayout {
                required property var modelData
                spacing: 3
                IconGlyph { name: modelData.icon; size: Theme.captionPointSize; color: root.roleColor(modelData.role) }
                Label {
                    objectName: "quotaMetric_" + modelData.id
                    text: modelData.text
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    color: root.roleColor(modelData.role)
                }
            }
        }
        RowLayout {
            visible: root.model.metrics.length === 0
            spacing: 3
            IconGlyph { name: "gauge.with.dots.needle.33percent"; size: Theme.captionPointSize; color: Theme.secondaryText }
            Label {
                objectName: "quotaPlaceholder"
                text: "Usage"
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
        }
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 500
    ToolTip.text: root.model.helpText
}
