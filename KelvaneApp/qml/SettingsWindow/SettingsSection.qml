import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A section of a settings tab: a plain header above a rounded plate that holds its rows.
ColumnLayout {
    id: section
    property string title
    // A small capsule after the title ("BETA"); none when empty.
    property string badge
    default property alias rows: plate.data

    Layout.fillWidth: true
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 4
        visible: section.title.length > 0
        spacing: 6

        Label {
            Layout.fillWidth: section.badge.length === 0
            text: section.title
            textFormat: Text.PlainText
            font.pointSize: Theme.bodyPointSize
            font.weight: Font.DemiBold
            color: Theme.primaryText
            elide: Text.ElideRight
        }
        Rectangle {
            objectName: "sectionBadge"
            visible: section.badge.length > 0
            implicitWidth: badgeText.implicitWidth + 10
            implicitHeight: badgeText.implicitHeight + 2
            radius: height / 2
            color: Theme.hairline
            Label {
                id: badgeText
                anchors.centerIn: parent
                text: section.badge
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize - 1
                font.weight: Font.Bold
                color: Theme.primaryText
            }
        }
        Item {
            visible: section.badge.length > 0
            Layout.fillWidth: true
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: plate.implicitHeight + 20
        radius: 8
        color: Theme.surface
        border.color: Theme.hairline
        border.width: 1

        ColumnLayout {
            id: plate
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 10
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
        }
    }
}
