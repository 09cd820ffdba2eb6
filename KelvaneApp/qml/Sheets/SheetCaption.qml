import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The secondary caption under a field or a toggle; it wraps instead of being cut.
Label {
    Layout.fillWidth: true
    textFormat: Text.PlainText
    color: Theme.secondaryText
    font.pointSize: Theme.captionPointSize
    wrapMode: Text.Wrap
}
