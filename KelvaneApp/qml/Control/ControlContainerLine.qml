import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The Control container's line, or one shared container's with its name below the kind.
Item {
    id: line
    required property Item pane
    required property string tint
    required property string title
    required property string detail
    required property string trailing
    implicitHeight: row.implicitHeight + 8

    RowLayout {
        id: row
        y: 4
        width: line.width
        spacing: 6
        Rectangle {
            implicitWidth: 8
            implicitHeight: 8
            radius: 4
            color: line.pane.roleColor(line.tint)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Label {
                Layout.fillWidth: true
                text: line.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
            Label {
                visible: line.detail !== ""
                Layout.fillWidth: true
                text: line.detail
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize - 1
            }
        }
        Label {
            Layout.leftMargin: 8
            text: line.trailing
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize - 1
        }
    }
}
