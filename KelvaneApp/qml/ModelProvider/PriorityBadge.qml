import QtQuick
import QtQuick.Controls
import Kelvane

// The coloured pill that names a request's priority.
Rectangle {
    id: badge
    property string priority
    property string text
    readonly property color tint: badge.priority === "completion" ? Theme.success
                                : badge.priority === "bashSummary" ? Theme.active
                                : badge.priority === "interactive" ? Theme.accent
                                : Theme.secondaryText
    implicitWidth: label.implicitWidth + 10
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(badge.tint.r, badge.tint.g, badge.tint.b, 0.18)

    Label {
        id: label
        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        color: badge.tint
        font.pointSize: Theme.captionPointSize - 1
        font.weight: Font.DemiBold
    }
}
