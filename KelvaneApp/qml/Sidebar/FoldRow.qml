import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A chevron and a caption: the collapse toggle and the two archive headers.
Item {
    id: fold
    required property string key
    required property string text
    required property bool expanded
    signal toggled()

    objectName: "fold-" + key
    implicitHeight: row.implicitHeight + 8
    activeFocusOnTab: true
    Keys.onReturnPressed: fold.toggled()
    Keys.onEnterPressed: fold.toggled()
    Keys.onSpacePressed: fold.toggled()
    Accessible.role: Accessible.Button
    Accessible.name: fold.text
    FocusRing { inset: 1 }
    MouseArea {
        anchors.fill: parent
        onClicked: fold.toggled()
    }
    Item {
        anchors.fill: parent
        Row {
            id: row
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Item {
                width: 8
                height: chevron.implicitHeight
                Glyph {
                    id: chevron
                    name: "chevron.right"
                    color: Theme.secondaryText
                    rotation: fold.expanded ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: 220; easing.type: Easing.InOutQuad } }
                }
            }
            Text {
                text: fold.text
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
            }
        }
    }
}
