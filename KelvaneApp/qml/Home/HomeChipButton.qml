import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A plain button of a chip in the chat bar: symbol, text and badge, and a chevron for a menu;
// its hint shows on hover while it is enabled (a disabled one carries its hint on an overlay).
AbstractButton {
    id: button
    property string symbol
    property string label
    property string badge
    property color tint: Theme.secondaryText
    property string hint
    // What the accessibility tree calls it: the whole label, badge included.
    property string accessibleName: label
    property bool trailingChevron: false
    // While its menu shows, the hint would lie over the menu's last item.
    property bool menuOpen: false

    hoverEnabled: true
    leftPadding: 8
    rightPadding: 8
    topPadding: 4
    bottomPadding: 4
    ToolTip.visible: hovered && enabled && hint.length > 0 && !menuOpen && !MenuWatch.menuOpen
    ToolTip.delay: 600
    ToolTip.text: hint
    Accessible.name: accessibleName
    Accessible.description: hint
    opacity: enabled ? 1 : 0.5
    background: Item {}
    contentItem: RowLayout {
        spacing: 4
        HomeGlyph {
            name: button.symbol
            color: button.tint
            size: Theme.bodyPointSize
        }
        Label {
            text: button.label
            textFormat: Text.PlainText
            color: button.tint
            font.pointSize: Theme.bodyPointSize
            elide: Text.ElideRight
            Layout.maximumWidth: 260
        }
        Label {
            visible: button.badge.length > 0
            text: button.badge
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.bodyPointSize
        }
        HomeGlyph {
            visible: button.trailingChevron
            name: "chevron.down"
            color: Theme.secondaryText
            size: Theme.captionPointSize - 1
        }
    }
}
