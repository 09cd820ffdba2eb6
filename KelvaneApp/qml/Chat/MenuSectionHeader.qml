import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A section's title inside a menu: not an item, only a caption over the items below it. A hidden
// one takes no room.
Item {
    id: header
    property alias text: label.text
    implicitWidth: label.implicitWidth
    implicitHeight: visible ? label.implicitHeight : 0

    Label {
        id: label
        leftPadding: 12
        rightPadding: 12
        topPadding: 6
        bottomPadding: 2
        textFormat: Text.PlainText
        // The menu draws in its own palette, whatever the window's theme.
        opacity: 0.65
        font.pointSize: Theme.captionPointSize
        font.weight: Font.DemiBold
    }
}
