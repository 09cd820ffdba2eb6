import QtQuick
import QtQuick.Controls
import Kelvane

// Where a model-written summary line will appear: a faint bar and a small spinner.
Row {
    objectName: "pendingPlaceholder"
    spacing: 7
    Rectangle {
        width: 150
        height: 10
        radius: 4
        anchors.verticalCenter: parent.verticalCenter
        color: Theme.secondaryText
        opacity: 0.45 * 0.6
    }
    BusyIndicator {
        width: 14
        height: 14
        running: visible
        anchors.verticalCenter: parent.verticalCenter
    }
}
