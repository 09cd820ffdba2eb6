import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../ChatHeader"

// A switch with its title and caption; flipping it writes its setting at once.
ColumnLayout {
    id: row
    required property SettingToggle toggle

    Layout.fillWidth: true
    spacing: 2

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Label {
            Layout.fillWidth: true
            text: row.toggle.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.primaryText
            opacity: row.toggle.enabled ? 1 : 0.5
        }
        ThemedSwitch {
            id: control
            objectName: "settingSwitch"
            checked: row.toggle.checked
            enabled: row.toggle.enabled
            Accessible.name: row.toggle.accessibleName
            Accessible.description: row.toggle.disabledReason
            DisabledHintOverlay {
                anchors.fill: parent
                hint: row.toggle.disabledReason
            }
            onToggled: {
                row.toggle.set(checked)
                checked = Qt.binding(() => row.toggle.checked)
            }
        }
    }
    SettingCaption {
        text: row.toggle.caption
    }
}
