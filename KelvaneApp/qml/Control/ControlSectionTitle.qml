import QtQuick
import QtQuick.Controls
import Kelvane

// A section's upper-cased title; the gap above it separates the blocks.
Label {
    required property string title
    required property bool blockStart
    topPadding: blockStart ? 16 : 0
    bottomPadding: 2
    text: title
    textFormat: Text.PlainText
    color: Theme.secondaryText
    font.pointSize: Theme.captionPointSize - 1
    font.weight: Font.DemiBold
}
