import QtQuick
import Kelvane

// A row of attachment chips that scrolls sideways.
Flickable {
    id: bar
    property var attachments: []
    property bool removable: true
    signal removeRequested(string id)

    implicitHeight: chips.implicitHeight + 4
    contentWidth: chips.implicitWidth
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    clip: true

    Row {
        id: chips
        y: 2
        spacing: 8
        Repeater {
            model: bar.attachments
            ComposerChip {
                required property var modelData
                attachment: modelData
                removable: bar.removable
                onRemoveRequested: (id) => bar.removeRequested(id)
            }
        }
    }
}
