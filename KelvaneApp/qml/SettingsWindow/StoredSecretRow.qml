import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A credential that is stored: only what it is, never its text, and a Clear that removes it at once.
RowLayout {
    id: row
    property string label
    property bool clearEnabled: true
    signal clearClicked()

    Layout.fillWidth: true
    spacing: 6

    IconGlyph {
        name: "checkmark.seal.fill"
        color: Theme.success
        size: Theme.bodyPointSize
    }
    Label {
        objectName: "storedSecretLabel"
        text: row.label
        textFormat: Text.PlainText
        color: Theme.success
    }
    Item { Layout.fillWidth: true }
    Button {
        objectName: row.objectName + "Clear"
        text: "Clear"
        enabled: row.clearEnabled
        palette.buttonText: Theme.danger
        Accessible.name: "Clear " + row.label
        onClicked: row.clearClicked()
    }
}
