import QtQuick
import QtQuick.Controls
import Kelvane

// A push button with a symbol of the icon table before its text, both in the button's text
// colour.
Button {
    id: control
    property string symbol
    // The style draws a highlighted button's text in the button text colour too.
    readonly property color foreground: control.palette.buttonText

    contentItem: Row {
        spacing: 6
        IconGlyph {
            visible: control.symbol.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: control.symbol
            size: Theme.captionPointSize
            color: control.foreground
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.foreground
        }
    }
}
