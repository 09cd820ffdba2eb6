import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The explanation under a control: caption size, secondary colour, wrapped onto as many lines as
// it needs.
Label {
    Layout.fillWidth: true
    visible: text.length > 0
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font.pointSize: Theme.captionPointSize
    color: Theme.secondaryText
}
