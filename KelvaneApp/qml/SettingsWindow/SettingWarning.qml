import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A warning under a control: the warning symbol and the text, tinted, at caption size.
RowLayout {
    id: warning
    property string text

    Layout.fillWidth: true
    visible: text.length > 0
    spacing: 6

    IconGlyph {
        Layout.alignment: Qt.AlignTop
        name: "exclamationmark.triangle.fill"
        color: Theme.attention
    }
    Label {
        Layout.fillWidth: true
        text: warning.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pointSize: Theme.captionPointSize
        color: Theme.attention
    }
}
