import QtQuick
import Kelvane

// Placeholder until its own piece lands.
Item {
    id: root
    objectName: "chatHeader"
    required property ChatScreenModel screen
}
