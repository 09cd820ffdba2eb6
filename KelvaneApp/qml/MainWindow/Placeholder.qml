import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

Item {
    id: placeholder
    property string heading
    property string detailText

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        spacing: 6

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: placeholder.heading
            textFormat: Text.PlainText
            color: Theme.primaryText
            font.pointSize: Theme.bodyPointSize + 5
            font.weight: Font.DemiBold
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: placeholder.width - 32
            visible: text.length > 0
            text: placeholder.detailText
            textFormat: Text.PlainText
            color: Theme.secondaryText
            elide: Text.ElideRight
        }
    }
}
