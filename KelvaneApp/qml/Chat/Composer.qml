import QtQuick
import Kelvane

// Placeholder until its own piece lands.
Item {
    id: root
    objectName: "composer"
    required property ChatScreenModel screen
}
