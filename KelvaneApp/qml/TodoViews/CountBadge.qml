import QtQuick
import Kelvane

// A number on a small capsule.
Rectangle {
    property int count: 0
    implicitWidth: number.implicitWidth + 12
    implicitHeight: number.implicitHeight + 2
    radius: height / 2
    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.16)
    Text {
        id: number
        anchors.centerIn: parent
        text: parent.count
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pointSize: Theme.captionPointSize - 1
    }
}
