import QtQuick
import Kelvane

// "Show command" / "Hide command" over the raw command line. The open state belongs to the
// owner (the presenter, by item id): `open` in, `toggled()` out.
Column {
    id: disclosure
    objectName: "commandDisclosure"
    property string command
    property color accent: Theme.accent
    property bool open: false
    signal toggled()
    spacing: 6

    Row {
        spacing: 5
        TranscriptGlyph {
            name: "chevron.right"
            color: disclosure.accent
            size: Theme.captionPointSize - 1
            rotation: disclosure.open ? 90 : 0
            anchors.verticalCenter: parent.verticalCenter
            Behavior on rotation { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
        }
        Text {
            text: disclosure.open ? "Hide command" : "Show command"
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize
            font.weight: Font.Medium
            color: disclosure.accent
        }
        TapHandler { onTapped: disclosure.toggled() }
    }
    Rectangle {
        visible: disclosure.open
        width: disclosure.width
        height: visible ? commandText.implicitHeight + 16 : 0
        radius: 6
        color: Qt.rgba(disclosure.accent.r, disclosure.accent.g, disclosure.accent.b, 0.05)
        TextEdit {
            id: commandText
            x: 8
            y: 8
            width: parent.width - 16
            text: disclosure.command
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
        }
    }
}
