import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A symbol and a short text in the caption font, with a hover hint.
RowLayout {
    id: pill
    property string icon
    property string text
    property string hint
    property color tint: Theme.secondaryText
    spacing: 3

    HeaderGlyph {
        name: pill.icon
        color: pill.tint
    }
    Label {
        text: pill.text
        textFormat: Text.PlainText
        color: pill.tint
        font.pointSize: Theme.captionPointSize
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && pill.hint.length > 0
    ToolTip.delay: 600
    ToolTip.text: pill.hint
}
