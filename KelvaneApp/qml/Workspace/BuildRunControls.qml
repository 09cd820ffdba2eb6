import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The Build and Run controls of one folder, Build first, and the console of the chosen command.
RowLayout {
    id: root
    property BuildRunControlsModel controls
    spacing: 8

    BuildRunButton {
        objectName: "buildControl"
        visible: root.controls && root.controls.hasBuild
        controls: root.controls
        symbol: "hammer"
        label: "Build"
        commands: root.controls ? root.controls.buildCommands : []
        isMenu: root.controls ? root.controls.buildIsMenu : false
        help: root.controls ? root.controls.buildHelp : ""
    }
    BuildRunButton {
        objectName: "runControl"
        visible: root.controls && root.controls.hasRun
        controls: root.controls
        symbol: "play.fill"
        label: "Run"
        commands: root.controls ? root.controls.runCommands : []
        isMenu: root.controls ? root.controls.runIsMenu : false
        help: root.controls ? root.controls.runHelp : ""
    }

    BuildRunConsole {
        objectName: "buildRunConsole"
        consoleModel: root.controls ? root.controls.console : null
        onCloseRequested: root.controls.closeConsole()
    }
}
