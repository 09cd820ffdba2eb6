import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One line of news about the open file, over or under the editor.
Rectangle {
    id: strip
    property string symbol
    property string text
    property color fill
    property color foreground
    color: fill
    implicitHeight: row.implicitHeight + 12

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 6
        spacing: 6
        IconGlyph {
            name: strip.symbol
            size: Theme.captionPointSize
            color: strip.foreground
        }
        Label {
            Layout.fillWidth: true
            text: strip.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: Theme.captionPointSize
            color: strip.foreground
        }
    }
}
