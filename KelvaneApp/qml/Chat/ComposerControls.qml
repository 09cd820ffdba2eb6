import QtQuick
import Kelvane

// Placeholder until its own piece lands.
Item {
    id: root
    objectName: "composerControls"
    required property ChatScreenModel screen
}
