import QtQuick
import Kelvane

// A piece of a chat row's meta line.
Text {
    textFormat: Text.PlainText
    color: Theme.secondaryText
    font.pointSize: Theme.captionPointSize - 1
}
