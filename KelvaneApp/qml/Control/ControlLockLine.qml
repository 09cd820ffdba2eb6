import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One line of a file-lock card or a waiter card; holders carry a Release button, which Tab
// reaches after the line.
ControlOpenable {
    id: row
    required property string symbol
    required property string tint
    required property string title
    required property string subtitle
    required property string releaseID
    required property int indent
    required tooltip
    implicitHeight: line.implicitHeight + 12

    RowLayout {
        id: line
        x: row.indent
        y: 6
        width: row.width - row.indent
        spacing: 6
        IconGlyph {
            Layout.preferredWidth: 10
            name: row.symbol
            color: row.pane.roleColor(row.tint)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Label {
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
            }
            Label {
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize - 1
            }
        }
        AbstractButton {
            id: release
            objectName: "releaseButton"
            visible: row.releaseID !== ""
            activeFocusOnTab: visible
            Layout.leftMargin: 8
            implicitWidth: releaseLabel.implicitWidth + 8
            implicitHeight: releaseLabel.implicitHeight + 4
            Accessible.name: row.pane.panel.releaseLabel
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: row.pane.panel.releaseHelp
            onClicked: row.pane.panel.release(row.releaseID)
            Keys.onReturnPressed: row.pane.panel.release(row.releaseID)
            Keys.onEnterPressed: row.pane.panel.release(row.releaseID)
            FocusRing { inset: 1 }
            contentItem: Label {
                id: releaseLabel
                text: row.pane.panel.releaseLabel
                textFormat: Text.PlainText
                color: Theme.accent
                font.pointSize: Theme.captionPointSize
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
