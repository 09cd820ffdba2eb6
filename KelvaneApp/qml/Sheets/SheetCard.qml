import QtQuick
import QtQuick.Layouts
import Kelvane

// A section of a sheet: a column on the surface colour in a rounded, hairline-bordered card.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing
    color: Theme.surface
    radius: 12
    border.width: 1
    border.color: Theme.hairline
    implicitHeight: column.implicitHeight + 28

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: card.width - 28
        spacing: 10
    }
}
