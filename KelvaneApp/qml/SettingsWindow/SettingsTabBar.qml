import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The eight tabs in their order, each its symbol above its name.
Rectangle {
    id: bar
    required property SettingsWindowModel settingsModel

    implicitHeight: tabs.implicitHeight + 12
    color: Theme.sidebar

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.hairline
    }

    RowLayout {
        id: tabs
        anchors.fill: parent
        anchors.margins: 6
        spacing: 2

        Repeater {
            model: bar.settingsModel.tabs
            delegate: AbstractButton {
                id: tab
                required property var modelData
                readonly property bool current: bar.settingsModel.selection === modelData.tag
                objectName: "settingsTab_" + modelData.label
                // As wide as its name at least: an equal share cut the longest ("Intelligence").
                Layout.fillWidth: true
                Layout.minimumWidth: implicitWidth
                Layout.preferredWidth: implicitWidth
                leftPadding: 4
                rightPadding: 4
                focusPolicy: Qt.StrongFocus
                Accessible.name: modelData.label
                Accessible.role: Accessible.PageTab
                onClicked: bar.settingsModel.select(modelData.tag)

                background: Rectangle {
                    objectName: "tabBackground"
                    radius: 6
                    color: tab.current ? Theme.selection : (tab.hovered ? Theme.surface : "transparent")
                    border.color: tab.visualFocus ? Theme.accent : "transparent"
                    border.width: 2
                }
                contentItem: ColumnLayout {
                    spacing: 0
                    IconGlyph {
                        objectName: "tabSymbol"
                        Layout.alignment: Qt.AlignHCenter
                        name: tab.modelData.symbol
                        size: Theme.bodyPointSize + 2
                        // On the selection fill only the selected-text colour reads.
                        color: tab.current ? Theme.selectedText : Theme.secondaryText
                    }
                    Label {
                        objectName: "tabLabel"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: tab.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pointSize: Theme.captionPointSize
                        color: tab.current ? Theme.selectedText : Theme.secondaryText
                    }
                }
            }
        }
    }
}
