import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../SettingsWindow"

// The settings window: shown while the window state says so; closing it tells the state. It
// floats above the other windows, keeps its width and grows only in height.
ApplicationWindow {
    id: settings
    required property MainWindowState windowState
    readonly property SettingsWindowModel settingsModel: windowState.settingsWindow

    title: settingsModel.title
    flags: Qt.Window | Qt.WindowStaysOnTopHint
    width: settingsModel.contentWidth
    minimumWidth: settingsModel.contentWidth
    maximumWidth: settingsModel.contentWidth
    height: 700
    minimumHeight: settingsModel.minimumHeight
    visible: windowState.showingSettings
    color: Theme.background
    font.pointSize: Theme.bodyPointSize

    palette.window: Theme.background
    palette.windowText: Theme.primaryText
    palette.base: Theme.surface
    palette.alternateBase: Theme.sidebar
    palette.text: Theme.primaryText
    palette.button: Theme.surface
    palette.buttonText: Theme.primaryText
    palette.highlight: Theme.accent
    palette.highlightedText: "white"
    palette.toolTipBase: Theme.surface
    palette.toolTipText: Theme.primaryText
    palette.placeholderText: Theme.secondaryText
    palette.mid: Theme.hairline
    palette.dark: Theme.hairline
    palette.light: Theme.surface

    onVisibleChanged: settingsModel.setWindowVisible(visible)
    onClosing: windowState.closeSettings()

    Shortcut {
        sequences: [StandardKey.Cancel, StandardKey.Close]
        onActivated: settings.close()
    }

    header: SettingsTabBar {
        settingsModel: settings.settingsModel
    }

    StackLayout {
        objectName: "settingsPages"
        // The content is always 520 wide; only the height follows the window.
        width: settings.settingsModel.contentWidth
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        currentIndex: Math.max(0, settings.settingsModel.currentPosition)

        GeneralTab { tab: settings.settingsModel.general }
        ChatsTab { tab: settings.settingsModel.chats }
        AgentsTab { tab: settings.settingsModel.agents }
        SandboxTab { tab: settings.settingsModel.sandbox }
        ControlTab { tab: settings.settingsModel.control }
        GitTab { tab: settings.settingsModel.git }
        IntelligenceTab { tab: settings.settingsModel.intelligence }
        RemoteTab { tab: settings.settingsModel.remote }
    }
}
