import QtQuick
import QtQuick.Controls
import Kelvane

Label {
    required property string title
    property real topSpace: 4
    topPadding: topSpace
    bottomPadding: 4
    text: title
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    color: Theme.secondaryText
    font.pointSize: Theme.captionPointSize
}
