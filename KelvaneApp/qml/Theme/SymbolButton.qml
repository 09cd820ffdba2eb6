import QtQuick
import QtQuick.Controls
import Kelvane

// A push button with a symbol of the icon table before its text, both in the button's text
// colour.
Button {
    id: control
    property string symbol
    // The style draws a highlighted button's text in the button text colour too. Disabled, the
    // theme's disabled colour: the palette read here does not follow `enabled`.
    readonly property color foreground: control.enabled ? control.palette.buttonText : Theme.disabledText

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
