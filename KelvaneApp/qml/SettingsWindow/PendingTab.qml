import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A tab that is not built yet: one line saying what it will hold.
Item {
    id: page
    property string text

    Label {
        objectName: "pendingText"
        anchors.centerIn: parent
        width: parent.width - 80
        horizontalAlignment: Text.AlignHCenter
        text: page.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.secondaryText
    }
}
