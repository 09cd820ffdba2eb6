import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Kelvane"
    width: 1200
    height: 760
    minimumWidth: 900
    minimumHeight: 560
    visible: true

    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: Qt.quit()
    }

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal

        Rectangle {
            objectName: "sidebar"
            SplitView.preferredWidth: 260
            SplitView.minimumWidth: 200
            color: palette.alternateBase
            Label {
                anchors.centerIn: parent
                text: "Chats"
                opacity: 0.6
            }
        }

        Rectangle {
            objectName: "detail"
            SplitView.fillWidth: true
            color: palette.base
            Label {
                anchors.centerIn: parent
                text: "Start a chat from the sidebar"
                opacity: 0.6
            }
        }
    }
}
