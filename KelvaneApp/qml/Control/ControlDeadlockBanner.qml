import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

Item {
    id: banner
    required property string symbol
    required property string title
    implicitHeight: fill.height + 16

    Rectangle {
        id: fill
        y: 16
        width: banner.width
        height: row.implicitHeight + 20
        color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.12)
        RowLayout {
            id: row
            x: 8
            y: 10
            width: fill.width - 16
            spacing: 8
            IconGlyph { name: banner.symbol; color: Theme.attention }
            Label {
                objectName: "deadlockText"
                Layout.fillWidth: true
                text: banner.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pointSize: Theme.captionPointSize
            }
        }
    }
}
