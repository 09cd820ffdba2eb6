import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

SettingsForm {
    id: page
    required property ControlTabModel tab

    SettingsSection {
        title: "Kelvane Control"
        SettingCaption { text: page.tab.controlCaption }
        SettingWarning {
            objectName: "controlWarning"
            text: page.tab.controlWarning
        }
        SettingSwitch { toggle: page.tab.controlByDefault }
    }
    SettingsSection {
        title: "tovrix"
        badge: "BETA"
        SettingCaption { text: page.tab.tovrixCaption }
        SettingWarning {
            objectName: "tovrixWarning"
            text: page.tab.tovrixWarning
        }
        SettingSwitch { toggle: page.tab.tovrixByDefault }
    }
    SettingsSection {
        title: "Container authentication"
        SettingPicker {
            objectName: "authModePicker"
            choice: page.tab.authMode
        }
        TextField {
            id: keyField
            objectName: "controlKeyField"
            Layout.fillWidth: true
            visible: page.tab.keyRowsShown
            enabled: page.tab.serviceOn
            echoMode: TextInput.Password
            placeholderText: page.tab.keyFieldTitle
            placeholderTextColor: Theme.secondaryText
            color: Theme.primaryText
            Accessible.name: "Anthropic API key"
        }
        RowLayout {
            Layout.fillWidth: true
            visible: page.tab.keyRowsShown
            spacing: 10
            Button {
                objectName: "controlKeySave"
                text: "Save Key"
                enabled: page.tab.canSaveKey(keyField.text)
                onClicked: {
                    page.tab.saveKey(keyField.text)
                    keyField.clear()
                }
            }
            StoredSecretRow {
                objectName: "controlKeyStored"
                visible: page.tab.keySaved
                label: "Key saved"
                onClearClicked: page.tab.clearKey()
            }
            Item {
                visible: !page.tab.keySaved
                Layout.fillWidth: true
            }
        }
        SettingCaption {
            objectName: "controlKeyCaption"
            visible: page.tab.keyRowsShown
            text: page.tab.keyCaption
        }
    }
    SettingsSection {
        title: "Kelvane Control container"
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: "CPUs"
                textFormat: Text.PlainText
                color: Theme.primaryText
            }
            Label {
                objectName: "controlCPUs"
                text: "Auto"
                textFormat: Text.PlainText
                color: Theme.secondaryText
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: "Memory"
                textFormat: Text.PlainText
                color: Theme.primaryText
            }
            Label {
                objectName: "controlMemory"
                text: "Auto"
                textFormat: Text.PlainText
                color: Theme.secondaryText
            }
        }
        SettingCaption { text: page.tab.resourcesCaption }
        SettingPicker {
            objectName: "memoryPicker"
            choice: page.tab.memoryManagement
        }
        SettingCaption {
            objectName: "memoryNote"
            visible: text.length > 0
            text: page.tab.memoryNote
        }
        SettingCaption {
            objectName: "folderNote"
            visible: text.length > 0
            text: page.tab.folderNote
        }
        SettingCaption {
            objectName: "boundsNote"
            visible: text.length > 0
            text: page.tab.boundsNote
        }
        SettingSwitch { toggle: page.tab.splitByBackend }
        SettingSwitch { toggle: page.tab.vsockControlPlane }
        SettingSwitch { toggle: page.tab.commandTracing }
    }
    SettingsSection {
        title: "Maintenance"
        Repeater {
            model: [page.tab.reclaim, page.tab.restart, page.tab.recreate]
            delegate: ColumnLayout {
                id: action
                required property ControlAction modelData
                required property int index
                Layout.fillWidth: true
                spacing: 2
                Button {
                    objectName: ["reclaimButton", "restartButton", "recreateButton"][action.index]
                    enabled: action.modelData.enabled
                    palette.buttonText: action.modelData.destructive ? Theme.danger : Theme.primaryText
                    Accessible.name: action.modelData.label
                    onClicked: action.modelData.run()
                    contentItem: RowLayout {
                        spacing: 6
                        BusyIndicator {
                            visible: action.modelData.busy
                            running: visible
                            Layout.preferredWidth: 14
                            Layout.preferredHeight: 14
                        }
                        Label {
                            text: action.modelData.label
                            textFormat: Text.PlainText
                            color: action.modelData.destructive ? Theme.danger : Theme.primaryText
                            opacity: action.modelData.enabled ? 1 : 0.5
                        }
                    }
                }
                SettingCaption { text: action.modelData.caption }
            }
        }
    }
    Item { Layout.preferredHeight: 8 }
}
