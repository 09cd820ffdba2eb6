import QtQuick
import QtQuick.Controls
import Kelvane

// The settings window: shown while the window state says so; closing it tells the state.
ApplicationWindow {
    id: settings
    required property MainWindowState windowState

    title: "Settings"
    width: 640
    height: 480
    minimumWidth: 480
    minimumHeight: 360
    visible: windowState.showingSettings
    color: Theme.background
    font.pointSize: Theme.bodyPointSize
    palette.window: Theme.background
    palette.windowText: Theme.primaryText
    palette.text: Theme.primaryText

    onClosing: windowState.closeSettings()

    Placeholder {
        anchors.fill: parent
        heading: "Settings"
        detailText: "The settings tabs appear here."
    }
}
