import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// Remote access: the switch, and while it runs the pairing button and the paired phones. The
// switch shows only what the store reports; the pairing sheet opens over the tab.
SettingsForm {
    id: page
    required property RemoteTabModel tab

    SettingsSection {
        objectName: "remoteSection"
        title: page.tab.sectionTitle

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: page.tab.toggleTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.primaryText
            }
            ThemedSwitch {
                objectName: "remoteSwitch"
                checked: page.tab.running
                Accessible.name: page.tab.toggleTitle
                onToggled: {
                    page.tab.setEnabled(checked)
                    checked = Qt.binding(() => page.tab.running)
                }
            }
        }

        SymbolButton {
            objectName: "addDevice"
            visible: page.tab.running
            symbol: "qrcode"
            text: page.tab.addTitle
            Accessible.name: page.tab.addTitle
            onClicked: page.tab.addDevice()
        }

        Repeater {
            model: page.tab.running ? page.tab.devices : null
            delegate: RowLayout {
                objectName: "deviceRow"
                required property string deviceID
                required property string label
                Layout.fillWidth: true
                spacing: 6
                IconGlyph {
                    name: "iphone"
                    size: Theme.captionPointSize
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "deviceLabel"
                    Layout.fillWidth: true
                    text: parent.label
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pointSize: Theme.captionPointSize + 1
                    color: Theme.primaryText
                }
                Button {
                    objectName: "revokeDevice"
                    flat: true
                    text: page.tab.revokeTitle
                    palette.buttonText: Theme.danger
                    font.pointSize: Theme.captionPointSize + 1
                    onClicked: page.tab.revoke(parent.deviceID)
                }
            }
        }

        SettingCaption {
            objectName: "noDevices"
            visible: page.tab.running && !page.tab.hasDevices
            text: page.tab.emptyText
        }
        SettingCaption {
            objectName: "remoteNote"
            text: page.tab.note
        }
        SettingCaption {
            objectName: "identityWarning"
            visible: text.length > 0
            text: page.tab.identityWarning
        }
    }
    Item { Layout.preferredHeight: 8 }

    PairingQRSheet {
        tab: page.tab
    }
}
