import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

SettingsForm {
    id: page
    required property GeneralTabModel tab

    SettingsSection {
        title: "Appearance"
        SettingPicker { choice: page.tab.appearance; segmented: true }
        SettingPicker { choice: page.tab.textSize }
        SettingPicker { choice: page.tab.colorVision }
        SettingCaption { text: page.tab.colorVisionCaption }
    }
    SettingsSection {
        title: "Home"
        SettingSwitch { toggle: page.tab.showStreak }
    }
    SettingsSection {
        title: "Sounds"
        SettingSwitch { toggle: page.tab.doneSound }
        SettingSwitch { toggle: page.tab.blockedSound }
        SettingSwitch { toggle: page.tab.alarm }
    }
    SettingsSection {
        title: "To-dos"
        SettingSwitch { toggle: page.tab.encouragingLabels }
    }
    SettingsSection {
        title: "Diagnostics"
        SettingSwitch { toggle: page.tab.moveLogging }
        Button {
            objectName: "revealLogButton"
            text: page.tab.revealLogTitle
            font.pointSize: Theme.captionPointSize
            onClicked: page.tab.revealLog()
        }
    }
    SettingsSection {
        title: "Privacy"
        SettingSwitch { toggle: page.tab.shareUsage }
    }
    SettingsSection {
        title: "Singularity preparation"
        SettingSwitch { toggle: page.tab.singularity }
    }
    TextEdit {
        objectName: "versionLine"
        Layout.fillWidth: true
        Layout.bottomMargin: 12
        horizontalAlignment: TextEdit.AlignHCenter
        text: page.tab.versionText
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        font.pointSize: Theme.captionPointSize
        color: Theme.secondaryText
        selectionColor: Theme.accent
    }
}
