import QtQuick

// The badge at the start of a row, in a cell as wide as the widest of the four levels' badges
// in the current wording, so that the texts of all rows start at one line.
Item {
    id: cell
    property var labels: []
    property alias label: shown.label
    property alias tint: shown.tint
    property alias help: shown.help

    implicitWidth: Math.max(shown.implicitWidth, widest)
    implicitHeight: shown.implicitHeight
    property real widest: 0

    function measure() {
        let w = 0
        for (let i = 0; i < sizes.count; ++i) {
            const badge = sizes.itemAt(i)
            if (badge)
                w = Math.max(w, badge.implicitWidth)
        }
        widest = w
    }

    // Laid out but never drawn: they only give the cell its width.
    Repeater {
        id: sizes
        model: cell.labels
        TriageBadge {
            required property string modelData
            label: modelData
            visible: false
            onImplicitWidthChanged: cell.measure()
        }
        onItemAdded: cell.measure()
        onItemRemoved: cell.measure()
    }

    TriageBadge {
        id: shown
        objectName: "triageBadge"
    }
}
