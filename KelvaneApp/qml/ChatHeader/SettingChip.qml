import QtQuick
import QtQuick.Controls
import Kelvane

// The rounded, lightly filled frame the composer's setting controls sit in.
Rectangle {
    property bool orchestraBorder: false
    radius: 6
    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.08)
    border.width: 1
    border.color: orchestraBorder ? Qt.rgba(Theme.orchestra.r, Theme.orchestra.g, Theme.orchestra.b, 0.6) : Theme.hairline
}
