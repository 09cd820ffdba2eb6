import QtQuick
import QtQuick.Controls

// A transparent overlay over a disabled control that carries the hint the control cannot show.
Item {
    id: overlay
    property string hint
    visible: hint.length > 0
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: hint
}
