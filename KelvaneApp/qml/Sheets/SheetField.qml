import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A label and a text field bound to one working value.
RowLayout {
    id: field
    property string label
    property alias text: input.text
    property alias placeholder: input.placeholderText
    property alias input: input
    signal edited(string text)
    signal submitted()
    spacing: 10

    Label {
        text: field.label
        textFormat: Text.PlainText
        color: Theme.primaryText
    }
    TextField {
        id: input
        Layout.fillWidth: true
        selectByMouse: true
        Accessible.name: field.label
        onTextEdited: field.edited(text)
        onAccepted: field.submitted()
    }
}
