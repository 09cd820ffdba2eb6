import QtQuick
import QtQuick.Controls
import Kelvane

Rectangle {
    color: Theme.sidebar

    Placeholder {
        anchors.fill: parent
        heading: "Sidebar"
        detailText: "Recent chats and projects appear here."
    }
}
