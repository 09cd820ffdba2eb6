import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One clickable line: autoship entries, git and shell activity. Enter opens the chat too.
ControlOpenable {
    id: row
    required property string symbol
    required property string tint
    required property string title
    required property string subtitle
    required property string trailing
    implicitHeight: line.implicitHeight + 10

    RowLayout {
        id: line
        y: 5
        width: row.width
        spacing: 6
        IconGlyph {
            Layout.preferredWidth: 12
            name: row.symbol
            color: row.pane.roleColor(row.tint)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Label {
                objectName: "rowTitle"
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
        Label {
            objectName: "rowTrailing"
            visible: row.trailing !== ""
            Layout.leftMargin: 8
            text: row.trailing
            textFormat: Text.PlainText
            color: Theme.tertiaryText
            font.pointSize: Theme.captionPointSize - 1
        }
    }
}
