import QtQuick
import QtQuick.Controls
import Kelvane

// A label that ends in an ellipsis when cut, and then shows its whole text on hover.
Label {
    id: label
    textFormat: Text.PlainText
    elide: Text.ElideRight
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && label.truncated
    ToolTip.delay: 600
    ToolTip.text: label.text
}
