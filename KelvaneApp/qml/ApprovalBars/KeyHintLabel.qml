import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// The keys that reach a bar's buttons, in small print beside them.
Label {
    objectName: "keyHint"
    textFormat: Text.PlainText
    elide: Text.ElideRight
    font.pointSize: Theme.captionPointSize
    color: Theme.secondaryText
    horizontalAlignment: Text.AlignRight
    verticalAlignment: Text.AlignVCenter
}
