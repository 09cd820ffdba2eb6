import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A plain button of a chip: symbol and text, padded 8 by 4; its hint shows on hover while it is
// enabled (a disabled control carries its hint on an overlay instead).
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
    // While the button's menu is open its hint would lie over the menu.
    property bool menuOpen: false
    // Narrower than its text, the label ends in an ellipsis instead of running out of the button.
    property bool shrinkable: false
    // Shown whole instead of the label when the button is given less than the label's width;
    // the button still asks for the whole label's width, unless told to ask for the short one.
    property string shortLabel
    property bool preferShort: false
    readonly property bool compact: shortLabel.length > 0
                                    && (preferShort || labelText.width + 1 < wholeLabel.advanceWidth)
    // What the button asks for less with its short label.
    readonly property real shortSaving: shortLabel.length > 0
                                        ? Math.max(0, Math.ceil(wholeLabel.advanceWidth) - Math.ceil(shortText.advanceWidth)) : 0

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
    TextMetrics {
        id: wholeLabel
        text: button.label
        font: labelText.font
    }
    TextMetrics {
        id: shortText
        text: button.shortLabel
        font: labelText.font
    }
    opacity: enabled ? 1 : 0.5
    background: Item {}
    FocusRing {}
    contentItem: RowLayout {
        spacing: 4
        HeaderGlyph {
            name: button.symbol
            color: button.tint
            size: Theme.bodyPointSize
        }
        Label {
            id: labelText
            Layout.fillWidth: button.shrinkable
            Layout.preferredWidth: Math.ceil(wholeLabel.advanceWidth) - (button.preferShort ? button.shortSaving : 0)
            Layout.minimumWidth: Math.min(Layout.preferredWidth, 40)
            text: button.compact ? button.shortLabel : button.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: button.tint
            font.pointSize: Theme.bodyPointSize
        }
        // The label gives way first: the badge is short.
        Label {
            visible: button.badge.length > 0
            Layout.fillWidth: button.shrinkable
            Layout.minimumWidth: button.shortLabel.length > 0 ? implicitWidth : 0
            elide: Text.ElideRight
            text: button.badge
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.bodyPointSize
        }
        HeaderGlyph {
            visible: button.trailingChevron
            name: "chevron.down"
            color: Theme.secondaryText
            size: Theme.captionPointSize - 1
        }
    }
}
