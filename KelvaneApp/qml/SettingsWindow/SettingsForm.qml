import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// One settings tab: its sections in a column that scrolls when the window is too short.
ScrollView {
    id: form
    default property alias sections: column.data

    clip: true
    contentWidth: availableWidth

    ColumnLayout {
        id: column
        width: form.availableWidth - 40
        x: 20
        spacing: 16

        Item { Layout.preferredHeight: 4 }
    }
}
