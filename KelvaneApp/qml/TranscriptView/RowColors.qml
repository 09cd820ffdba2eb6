import QtQuick
import Kelvane

// The theme colour of a row's colour role ("secondary", "attention", ...).
QtObject {
    function of(role) {
        switch (role) {
        case "accent": return Theme.accent
        case "attention": return Theme.attention
        case "success": return Theme.success
        case "paused": return Theme.paused
        case "danger": return Theme.danger
        case "tertiary": return Theme.secondaryText
        default: return Theme.secondaryText
        }
    }
}
