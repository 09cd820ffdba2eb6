import QtQuick
import Kelvane

// Placeholder until its own piece lands.
Item {
    id: root
    objectName: "approvalBarArea"
    required property ChatScreenModel screen
}
