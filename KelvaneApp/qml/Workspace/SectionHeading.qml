import QtQuick
import QtQuick.Controls
import Kelvane

// A heading of the page's lists.
Label {
    textFormat: Text.PlainText
    color: Theme.primaryText
    font.weight: Font.DemiBold
    font.pointSize: Theme.bodyPointSize + 1
}
