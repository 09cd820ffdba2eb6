import QtQuick
import QtQuick.Layouts
import Kelvane

// One figure of the page: icon, value and label, in the tint when one is given.
PageCard {
    id: tile
    property int value
    property string label
    property string icon
    property bool tinted: false
    property color tint: Theme.attention

    implicitWidth: Math.max(96, column.implicitWidth + 32)
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        x: 16
        y: 16
        spacing: 8
        WorkspaceGlyph {
            name: tile.icon
            color: tile.tinted ? tile.tint : Theme.secondaryText
            size: Theme.bodyPointSize + 2
        }
        Text {
            objectName: "tileValue"
            text: String(tile.value)
            textFormat: Text.PlainText
            color: tile.tinted ? tile.tint : Theme.primaryText
            font.pointSize: Theme.bodyPointSize * 2
            font.weight: Font.DemiBold
        }
        Text {
            text: tile.label
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize
        }
    }
}
