import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// One totals tile: the icon, the widest rendering of the number that fits, and the caption.
Card {
    id: card
    objectName: "statCard"
    property var values: []
    property string label
    property string icon
    property string help
    readonly property string shown: {
        const room = valueText.width
        for (let i = 0; i < values.length; ++i) {
            if (metrics.advanceWidth(values[i]) <= room)
                return values[i]
        }
        return values.length > 0 ? values[values.length - 1] : ""
    }

    implicitHeight: column.implicitHeight + 24
    implicitWidth: 120

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && card.help.length > 0
    ToolTip.delay: 600
    ToolTip.text: card.help
    Accessible.name: card.label + " " + card.shown

    FontMetrics { id: metrics; font: valueText.font }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 4
        HomeGlyph {
            name: card.icon
            color: Theme.secondaryText
            size: Theme.bodyPointSize + 1
        }
        Label {
            id: valueText
            objectName: "statValue"
            Layout.fillWidth: true
            // The tile's width decides the text, never the other way round.
            Layout.preferredWidth: 0
            text: card.shown
            textFormat: Text.PlainText
            color: Theme.primaryText
            font.pixelSize: 26
            font.weight: Font.DemiBold
            maximumLineCount: 1
            elide: Text.ElideNone
            clip: true
        }
        Label {
            text: card.label
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize
        }
    }
}
