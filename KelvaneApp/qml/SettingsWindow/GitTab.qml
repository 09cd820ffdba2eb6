import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The Git tab. Secrets are typed into their fields and handed to the model only when saved;
// after a save the fields are emptied, and a stored secret shows as its stored row.
SettingsForm {
    id: page
    required property GitTabModel tab

    FileDialog {
        id: keyChooser
        objectName: "keyFileDialog"
        title: "Choose an OpenSSH private key"
        fileMode: FileDialog.OpenFile
        currentFolder: page.tab.keyFolder
        onAccepted: page.tab.loadKeyFile(selectedFile)
    }
    FileDialog {
        id: exportChooser
        objectName: "exportKeyDialog"
        title: "Export the public key"
        fileMode: FileDialog.SaveFile
        selectedFile: page.tab.exportProposal
        onAccepted: page.tab.exportPublicKey(selectedFile)
    }
    Connections {
        target: page.tab
        function onKeyLoaded(text) { keyEditor.text = text }
        function onSshKeySaved() {
            keyEditor.clear()
            passphraseField.clear()
        }
        function onTokenSaved() { tokenField.clear() }
    }

    // The name and email commits are made under, as git reads them.
    SettingsSection {
        objectName: "identitySection"
        title: "Your name and email"

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 10
            rowSpacing: 8
            Label {
                text: "Name"
                textFormat: Text.PlainText
                color: Theme.primaryText
            }
            TextField {
                objectName: "identityName"
                Layout.fillWidth: true
                text: page.tab.identity.name
                placeholderText: "Your Name"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: "Name"
                onTextEdited: page.tab.identity.name = text
                onAccepted: page.tab.identity.save()
            }
            Label {
                text: "Email"
                textFormat: Text.PlainText
                color: Theme.primaryText
            }
            TextField {
                objectName: "identityEmail"
                Layout.fillWidth: true
                text: page.tab.identity.email
                placeholderText: "you@example.com"
                placeholderTextColor: Theme.secondaryText
                color: Theme.primaryText
                Accessible.name: "Email"
                onTextEdited: page.tab.identity.email = text
                onAccepted: page.tab.identity.save()
            }
        }
        SettingWarning {
            objectName: "identityProblem"
            text: page.tab.identity.problem
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            SettingCaption {
                text: page.tab.identity.caption
            }
            Button {
                objectName: "identitySave"
                Layout.alignment: Qt.AlignTop
                text: "Save"
                enabled: page.tab.identity.canSave
                onClicked: page.tab.identity.save()
            }
        }
    }

    SettingsSection {
        objectName: "managedGitSection"
        title: "Managed Git"

        RowLayout {
            objectName: "secretsProblemRow"
            Layout.fillWidth: true
            visible: page.tab.secretsProblem.length > 0
            spacing: 8
            SettingWarning {
                objectName: "secretsProblem"
                text: page.tab.secretsProblem
            }
            Button {
                objectName: "secretsRetry"
                Layout.alignment: Qt.AlignTop
                text: "Try again"
                enabled: !page.tab.busy
                onClicked: page.tab.retrySecrets()
            }
        }

        SettingPicker {
            objectName: "authModePicker"
            choice: page.tab.mode
        }

        // The user's own key.
        ColumnLayout {
            objectName: "sshKeyEntry"
            Layout.fillWidth: true
            visible: page.tab.showsSSHKeyEntry
            spacing: 8

            StoredSecretRow {
                objectName: "sshKeyStoredRow"
                visible: page.tab.keyStored
                label: page.tab.keyStoredLabel
                clearEnabled: !page.tab.busy
                onClearClicked: page.tab.clearSSHKey()
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: !page.tab.keyStored
                spacing: 8

                MonospaceEditor {
                    id: keyEditor
                    objectName: "sshKeyEditor"
                    minimumHeight: 90
                    placeholderText: "-----BEGIN OPENSSH PRIVATE KEY-----"
                    Accessible.name: "SSH private key"
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Button {
                        objectName: "sshKeyChoose"
                        text: "Choose File\u2026"
                        onClicked: keyChooser.open()
                    }
                    TextField {
                        id: pathField
                        objectName: "sshKeyPath"
                        Layout.fillWidth: true
                        text: page.tab.pathDraft
                        placeholderText: "or type a key path"
                        placeholderTextColor: Theme.secondaryText
                        color: Theme.primaryText
                        Accessible.name: placeholderText
                        onTextEdited: page.tab.pathDraft = text
                        onAccepted: page.tab.loadKey(text)
                    }
                    Button {
                        objectName: "sshKeyLoad"
                        text: "Load"
                        enabled: page.tab.canLoad
                        onClicked: page.tab.loadKey(page.tab.pathDraft)
                    }
                }
                TextField {
                    id: passphraseField
                    objectName: "sshKeyPassphrase"
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    placeholderText: "Passphrase (only if the key is encrypted)"
                    placeholderTextColor: Theme.secondaryText
                    color: Theme.primaryText
                    Accessible.name: placeholderText
                }
                SettingWarning {
                    objectName: "sshKeyWarning"
                    text: page.tab.keyWarning
                }
                Button {
                    objectName: "sshKeySave"
                    text: "Save SSH key"
                    enabled: page.tab.hasText(keyEditor.text) && !page.tab.busy
                    onClicked: page.tab.saveSSHKey(keyEditor.text, passphraseField.text)
                }
            }
            SettingCaption { text: page.tab.sshKeyCaption }
        }

        // The key the application made.
        ColumnLayout {
            objectName: "managedKeyEntry"
            Layout.fillWidth: true
            visible: page.tab.showsManagedEntry
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                visible: page.tab.hasManagedKey
                spacing: 8

                RowLayout {
                    spacing: 6
                    IconGlyph {
                        name: "checkmark.seal.fill"
                        color: Theme.success
                        size: Theme.bodyPointSize
                    }
                    Label {
                        text: "Key generated"
                        textFormat: Text.PlainText
                        color: Theme.success
                    }
                }
                MonospaceBlock {
                    objectName: "managedPublicKey"
                    text: page.tab.managedPublicKey
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Button {
                        objectName: "managedCopy"
                        text: "Copy public key"
                        onClicked: page.tab.copyPublicKey()
                    }
                    Button {
                        objectName: "managedExport"
                        text: "Export\u2026"
                        onClicked: exportChooser.open()
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "managedRegenerate"
                        text: page.tab.generating ? page.tab.generateTitle : "Regenerate"
                        enabled: !page.tab.busy
                        palette.buttonText: Theme.danger
                        onClicked: page.tab.generateManagedKey()
                    }
                    Button {
                        objectName: "managedRemove"
                        text: "Remove"
                        enabled: !page.tab.busy
                        palette.buttonText: Theme.danger
                        onClicked: page.tab.removeManagedKey()
                    }
                }
                SettingWarning {
                    objectName: "exportWarning"
                    text: page.tab.exportWarning
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: !page.tab.hasManagedKey
                spacing: 8

                RowLayout {
                    spacing: 8
                    Button {
                        objectName: "managedGenerate"
                        text: page.tab.generateTitle
                        enabled: !page.tab.busy
                        onClicked: page.tab.generateManagedKey()
                    }
                    BusyIndicator {
                        visible: page.tab.generating
                        running: visible
                        implicitWidth: 20
                        implicitHeight: 20
                    }
                }
                SettingWarning {
                    objectName: "managedError"
                    text: page.tab.managedErrorShown
                }
            }
            SettingCaption { text: page.tab.managedCaption }
        }

        // The SSH switches, and the heading of the gh token that follows them.
        ColumnLayout {
            objectName: "sshOptions"
            Layout.fillWidth: true
            visible: page.tab.showsSSHOptions
            spacing: 8

            SettingSwitch { toggle: page.tab.signCommits }
            SettingSwitch { toggle: page.tab.ghForceSSH }
            SettingSwitch { toggle: page.tab.gitForceSSH }
            Label {
                Layout.fillWidth: true
                text: page.tab.ghTokenHeading
                textFormat: Text.PlainText
                font.weight: Font.Medium
                color: Theme.primaryText
            }
        }

        // One token entry for the token mode and the SSH modes: both edit the same stored token.
        ColumnLayout {
            objectName: "tokenEntry"
            Layout.fillWidth: true
            visible: page.tab.showsTokenEntry
            spacing: 8

            StoredSecretRow {
                objectName: "tokenStoredRow"
                visible: page.tab.tokenStored
                label: "Token saved"
                clearEnabled: !page.tab.busy
                onClearClicked: page.tab.clearToken()
            }
            RowLayout {
                Layout.fillWidth: true
                visible: !page.tab.tokenStored
                spacing: 8
                TextField {
                    id: tokenField
                    objectName: "tokenField"
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    placeholderText: "Personal access token"
                    placeholderTextColor: Theme.secondaryText
                    color: Theme.primaryText
                    Accessible.name: placeholderText
                }
                Button {
                    objectName: "tokenSave"
                    text: "Save token"
                    enabled: page.tab.hasText(tokenField.text) && !page.tab.busy
                    onClicked: page.tab.saveToken(tokenField.text)
                }
            }
            SettingCaption {
                objectName: "tokenCaption"
                text: page.tab.tokenCaption
            }
        }

        SettingSwitch { toggle: page.tab.sandbox }
    }

    SettingsSection {
        objectName: "sshConfigSection"
        title: "SSH config"

        MonospaceEditor {
            objectName: "sshConfigEditor"
            minimumHeight: 80
            text: page.tab.sshConfig
            Accessible.name: "Extra SSH config"
            onTextChanged: page.tab.setSshConfig(text)
        }
        SettingCaption { text: page.tab.sshConfigCaption }
        MonospaceBlock {
            objectName: "sshConfigExample"
            text: page.tab.sshConfigExample
        }
        SettingCaption { text: page.tab.sshConfigIdentityCaption }
    }
    Item { Layout.preferredHeight: 8 }
}
