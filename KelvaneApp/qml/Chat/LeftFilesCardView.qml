import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// After the open chat's sandbox was stopped for a full disk: the largest files the run left,
// each with its remove button, and one for all. What it says and allows is the card model's.
Rectangle {
    id: card
    objectName: "leftFilesCard"
    required property LeftFilesCard files
    visible: files.shown
    implicitHeight: visible ? column.implicitHeight + 20 : 0
    radius: 8
    color: Theme.surface
    border.width: 1
    border.color: Theme.attention

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: card.files.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.bold: true
                color: Theme.primaryText
            }
            Button {
                objectName: "leftFilesDismiss"
                text: "Dismiss"
                flat: true
                onClicked: card.files.dismiss()
            }
        }
        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: card.files.detail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize
        }
        Repeater {
            model: card.files
            delegate: ColumnLayout {
                id: row
                objectName: "leftFileRow"
                required property int fileID
                required property string name
                required property string size
                required property string where
                required property string note
                required property bool removable
                required property bool busy
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: row.name
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        color: Theme.primaryText
                    }
                    Label {
                        text: row.where.length > 0 ? row.size + ", " + row.where : row.size
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                    }
                    Button {
                        objectName: "leftFileRemove"
                        text: row.busy ? "Removing…" : "Remove"
                        enabled: row.removable
                        onClicked: card.files.remove(row.fileID)
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: row.note
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.danger
                    font.pointSize: Theme.captionPointSize
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "leftFilesSummary"
                Layout.fillWidth: true
                text: card.files.summary
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.success
            }
            Button {
                objectName: "leftFilesRemoveAll"
                visible: card.files.removeAllShown
                text: card.files.removeAllText
                enabled: card.files.removeAllEnabled
                onClicked: card.files.removeAll()
            }
        }
    }
}
