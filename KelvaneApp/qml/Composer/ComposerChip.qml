import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// One attachment: its picture (or a document glyph), its name, and a remove button when removable.
Rectangle {
    id: chip
    objectName: "composerChip"
    required property var attachment // {id, filename, thumbnail}
    property bool removable: true
    signal removeRequested(string id)

    implicitWidth: row.implicitWidth + 11
    implicitHeight: row.implicitHeight + 8
    radius: 8
    color: Theme.surface
    border.width: 1
    border.color: Theme.hairline
    opacity: hover.hovered ? 0.85 : 1

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: chip.attachment.filename

    Row {
        id: row
        x: 5
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        Rectangle {
            width: 26
            height: 26
            radius: 4
            clip: true
            color: Theme.background
            border.width: 0.5
            border.color: Theme.hairline
            Image {
                id: picture
                objectName: "chipPicture"
                anchors.fill: parent
                anchors.margins: 0.5
                source: chip.attachment.thumbnail
                sourceSize: Qt.size(52, 52)
                asynchronous: true
                fillMode: Image.PreserveAspectCrop
                visible: status === Image.Ready
            }
            IconGlyph {
                anchors.centerIn: parent
                visible: picture.status !== Image.Ready
                name: "doc.text"
                color: Theme.secondaryText
                size: Theme.bodyPointSize
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, 130)
            text: chip.attachment.filename
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: Theme.primaryText
            font.pointSize: Theme.captionPointSize
        }
        ToolButton {
            objectName: "removeAttachment"
            visible: chip.removable
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 18
            implicitHeight: 18
            padding: 0
            contentItem: IconGlyph { name: "xmark"; color: Theme.secondaryText }
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Remove attachment"
            onClicked: chip.removeRequested(chip.attachment.id)
            FocusRing {}
        }
    }
}
