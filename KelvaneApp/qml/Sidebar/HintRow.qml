import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

Item {
    id: row
    required property string text
    property bool caption: false
    implicitHeight: label.implicitHeight + 12

    ElidedLabel {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        x: 8
        width: row.width - 16
        text: row.text
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pointSize: row.caption ? Theme.captionPointSize : Theme.bodyPointSize
        elide: Text.ElideRight
    }
}
