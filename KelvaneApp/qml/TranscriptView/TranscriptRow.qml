import QtQuick
import QtQuick.Controls
import Kelvane

// One row of the transcript list: for now its kind and its plain text.
Item {
    id: row
    required property string itemId
    required property string kind
    required property var row
    implicitHeight: label.implicitHeight + 4

    Label {
        id: label
        width: parent.width
        text: row.kind + ": " + (row.row ? row.row.text : "")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primaryText
    }
}
