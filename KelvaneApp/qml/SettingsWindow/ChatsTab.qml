import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

SettingsForm {
    id: page
    required property ChatsTabModel tab

    SettingsSection {
        title: "Transcript"
        SettingSwitch { toggle: page.tab.showDebugLines }
        SettingSwitch { toggle: page.tab.showLockEvents }
    }
    SettingsSection {
        title: "Composer"
        SettingPicker { choice: page.tab.sendWith }
    }
    SettingsSection {
        title: "Archiving"
        SettingPicker { choice: page.tab.autoArchive }
        SettingPicker { choice: page.tab.worktreeCleanup }
    }
    Item { Layout.preferredHeight: 8 }
}
