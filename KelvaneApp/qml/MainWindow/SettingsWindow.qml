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

    property bool pagesMade: false
    onVisibleChanged: {
        if (visible)
            pagesMade = true
        settingsModel.setWindowVisible(visible)
    }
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

        // The pages are made when the window first shows: never opened, their thousands of
        // script objects would be marked by every collection the main window's stream causes.
        // Once made they stay, so that a field being edited when the window closes keeps its
        // text until it reports it.
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: GeneralTab { tab: settings.settingsModel.general }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: ChatsTab { tab: settings.settingsModel.chats }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: AgentsTab { tab: settings.settingsModel.agents }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: SandboxTab { tab: settings.settingsModel.sandbox }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: ControlTab { tab: settings.settingsModel.control }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: GitTab { tab: settings.settingsModel.git }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: IntelligenceTab { tab: settings.settingsModel.intelligence }
        }
        Loader {
            active: settings.visible || settings.pagesMade
            sourceComponent: RemoteTab { tab: settings.settingsModel.remote }
        }
    }
}
