import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

SettingsForm {
    id: page
    required property AgentsTabModel tab

    SettingsSection {
        title: "New chats"
        SettingPicker { choice: page.tab.model }
        SettingPicker { choice: page.tab.effort }
        SettingSwitch { toggle: page.tab.autoMode }
        SettingSwitch { toggle: page.tab.autoShip }
    }
    SettingsSection {
        title: "Backend"
        Repeater {
            model: page.tab.providers
            delegate: RowLayout {
                id: provider
                required property string name
                required property bool connected
                required property string statusText
                required property string toolTip
                required property string reason
                objectName: "providerRow"
                Layout.fillWidth: true
                spacing: 8

                Rectangle {
                    implicitWidth: 8
                    implicitHeight: 8
                    radius: 4
                    color: provider.connected ? Theme.success : Theme.danger
                }
                Label {
                    text: provider.name
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "providerStatus"
                    text: provider.statusText
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "providerReason"
                    visible: text !== ""
                    Layout.maximumWidth: 260
                    text: provider.reason
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                    wrapMode: Text.Wrap
                }
                HoverHandler { id: hover }
                ToolTip.visible: hover.hovered
                ToolTip.text: provider.toolTip
            }
        }
        SettingCaption { text: page.tab.backendCaption }
    }
    SettingsSection {
        title: "Service status"
        SettingPicker { choice: page.tab.statusVisibility }
        SettingSwitch { toggle: page.tab.incidentOverride }
        Repeater {
            model: page.tab.monitors
            delegate: SettingSwitch {
                required property var modelData
                toggle: modelData
            }
        }
        SettingCaption { text: page.tab.monitorsCaption }
    }
    Item { Layout.preferredHeight: 8 }
}
