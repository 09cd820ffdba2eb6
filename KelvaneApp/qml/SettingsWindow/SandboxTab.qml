import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

SettingsForm {
    id: page
    required property SandboxTabModel tab

    SettingsSection {
        title: "Sandbox containers"
        SettingSwitch { toggle: page.tab.serviceEnabled }
        SettingWarning {
            objectName: "serviceUnavailableWarning"
            text: page.tab.serviceUnavailableText
        }
        SettingWarning {
            objectName: "identityNote"
            text: page.tab.identityNote
        }
    }
    SettingsSection {
        title: "New projects"
        SettingSwitch { toggle: page.tab.sandboxByDefault }
    }
    SettingsSection {
        objectName: "perSessionSection"
        title: page.tab.perSessionTitle
        enabled: page.tab.perSessionEnabled
        opacity: enabled ? 1 : 0.5
        SettingStepperRow { stepper: page.tab.sessionCPUs }
        SettingStepperRow { stepper: page.tab.sessionMemory }
        SettingCaption { text: page.tab.perSessionCaption }
    }
    Item { Layout.preferredHeight: 8 }
}
