import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A pane's header line over a divider.
Item {
    id: header
    property string icon
    property string summary
    property real bottomSpace: 10
    // A control at the trailing end of the line, when given.
    property Component trailing: null
    implicitHeight: row.implicitHeight + 20 + 1 + bottomSpace

    RowLayout {
        id: row
        x: 8
        y: 10
        width: header.width - 16
        spacing: 8
        Glyph {
            name: header.icon
            color: Theme.accent
        }
        Label {
            objectName: "paneSummary"
            Layout.fillWidth: true
            Layout.minimumWidth: 8
            text: header.summary
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        Loader {
            active: header.trailing !== null
            visible: active
            sourceComponent: header.trailing
        }
    }
    Rectangle {
        y: row.y + row.implicitHeight + 10
        width: header.width
        height: 1
        color: Theme.hairline
    }
}
