import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

SettingsForm {
    id: page
    required property IntelligenceTabModel tab

    Connections {
        target: page.tab
        function onKeySaved() { keyField.clear() }
    }

    SettingsSection {
        title: "Model"
        Label {
            text: "Model"
            color: Theme.primaryText
        }
        ColumnLayout {
            objectName: "modelChoices"
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                model: page.tab.modelOptions
                delegate: RadioButton {
                    required property int index
                    required property var modelData
                    objectName: "modelChoice"
                    text: modelData.label
                    enabled: modelData.enabled
                    checked: index === page.tab.modelIndex
                    Accessible.name: "Model " + modelData.label
                    onClicked: {
                        page.tab.chooseModel(index)
                        checked = Qt.binding(() => index === page.tab.modelIndex)
                    }
                }
            }
        }
        SettingCaption {
            objectName: "modelCaption"
            text: page.tab.modelCaption
        }
    }

    SettingsSection {
        title: "Endpoints"
        Label {
            text: "Local server"
            color: Theme.primaryText
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                objectName: "localAddress"
                Layout.fillWidth: true
                text: page.tab.localAddress
                placeholderText: page.tab.localAddressPlaceholder
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: "Local server address"
                onEditingFinished: page.tab.setLocalAddress(text)
            }
            TextField {
                objectName: "localModel"
                Layout.preferredWidth: 150
                text: page.tab.localModel
                placeholderText: "Model (first listed)"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: "Local model name"
                onEditingFinished: page.tab.setLocalModel(text)
            }
        }
        SettingWarning {
            objectName: "localError"
            text: page.tab.localError
        }
        SettingCaption { text: page.tab.localCaption }

        Label {
            Layout.topMargin: 6
            text: "Remote endpoint"
            color: Theme.primaryText
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                objectName: "remoteAddress"
                Layout.fillWidth: true
                text: page.tab.remoteAddress
                placeholderText: page.tab.remoteAddressPlaceholder
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: "Remote endpoint address"
                onEditingFinished: page.tab.setRemoteAddress(text)
            }
            TextField {
                objectName: "remoteModel"
                Layout.preferredWidth: 150
                text: page.tab.remoteModel
                placeholderText: "Model (first listed)"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: "Remote model name"
                onEditingFinished: page.tab.setRemoteModel(text)
            }
        }
        SettingWarning {
            objectName: "remoteError"
            text: page.tab.remoteError
        }
        StoredSecretRow {
            objectName: "keyStoredRow"
            visible: page.tab.keyStored
            label: "API key saved"
            clearEnabled: !page.tab.busy
            onClearClicked: page.tab.clearKey()
        }
        RowLayout {
            Layout.fillWidth: true
            visible: !page.tab.keyStored
            spacing: 8
            TextField {
                id: keyField
                objectName: "keyField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                placeholderText: "API key"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: placeholderText
            }
            Button {
                objectName: "keySave"
                text: "Save key"
                enabled: page.tab.hasText(keyField.text) && !page.tab.busy && page.tab.secretsProblem.length === 0
                onClicked: page.tab.saveKey(keyField.text)
            }
        }
        SettingWarning {
            objectName: "secretsProblem"
            text: page.tab.secretsProblem
        }
        SettingCaption { text: page.tab.remoteCaption }
    }

    SettingsSection {
        title: "Tool call summaries"
        SettingSwitch { toggle: page.tab.summarize }
        SettingPicker {
            visible: page.tab.showsScope
            choice: page.tab.scope
        }
        SettingCaption {
            visible: page.tab.showsScope
            text: page.tab.scopeCaption
        }
        RowLayout {
            objectName: "capabilityNote"
            visible: page.tab.showsCapabilityNote
            Layout.fillWidth: true
            spacing: 6
            IconGlyph {
                Layout.alignment: Qt.AlignTop
                name: page.tab.capabilityIcon
                color: page.tab.capabilityWarning ? Theme.attention : Theme.secondaryText
            }
            Label {
                Layout.fillWidth: true
                text: page.tab.capabilityNote
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pointSize: Theme.captionPointSize
                color: page.tab.capabilityWarning ? Theme.attention : Theme.secondaryText
            }
        }
    }

    SettingsSection {
        title: "Status"
        Repeater {
            model: page.tab.statusRows
            delegate: ColumnLayout {
                required property var modelData
                objectName: "statusRow"
                Layout.fillWidth: true
                spacing: 0
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: modelData.title
                        textFormat: Text.PlainText
                        color: Theme.primaryText
                    }
                    Label {
                        objectName: "statusValue"
                        text: modelData.value
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                    }
                }
                SettingCaption { text: modelData.detail }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            BusyIndicator {
                visible: page.tab.checking
                running: visible
                implicitWidth: 20
                implicitHeight: 20
            }
            Button {
                objectName: "checkAgain"
                text: "Check again"
                enabled: !page.tab.checking
                onClicked: page.tab.checkAgain()
            }
        }
    }
    Item { Layout.preferredHeight: 8 }
}
