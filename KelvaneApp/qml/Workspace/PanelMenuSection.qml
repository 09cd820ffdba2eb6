import QtQuick
import QtQuick.Controls
import Kelvane

// The title of a section of a menu: not an entry, so it takes no click and no keyboard focus.
MenuItem {
    enabled: false
    contentItem: Label {
        text: parent ? parent.text : ""
        textFormat: Text.PlainText
        font.pointSize: Theme.captionPointSize
        font.weight: Font.DemiBold
        color: Theme.secondaryText
    }
}
