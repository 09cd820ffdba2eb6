import QtQuick
import QtQuick.Controls
import Kelvane
import "MainWindow"
import "Sheets"
import "TodoViews"
import "Workspace"
import "Terminal"
import "Control"

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    required property MainWindowState windowState

    title: windowState.windowTitle
    width: 1200
    height: 760
    minimumWidth: windowState.minimumSize.width
    minimumHeight: windowState.minimumSize.height
    visible: true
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
    palette.highlightedText: Theme.onAccent
    palette.toolTipBase: Theme.surface
    palette.toolTipText: Theme.primaryText
    palette.placeholderText: Theme.secondaryText
    palette.mid: Theme.hairline
    palette.dark: Theme.hairline
    palette.light: Theme.surface
    // A disabled control reads as disabled: faded text on a flat fill.
    palette.disabled.windowText: Theme.disabledText
    palette.disabled.text: Theme.disabledText
    palette.disabled.buttonText: Theme.disabledText
    palette.disabled.highlightedText: Theme.disabledText
    palette.disabled.button: Theme.background
    palette.disabled.highlight: Theme.hairline

    ReturnKeyFilter {}
    FrameStartCalls { window: window }

    // A focused item that went away (a removed panel, a button that hid) leaves the keyboard
    // with the window itself, where typed keys are lost: the open chat's message field takes it.
    // The keyboard lent to another window (the settings) comes back to the item that had it.
    FocusHome {
        window: window
        content: window.contentItem
        onFocusLost: window.rehomeFocus()
    }
    function rehomeFocus() {
        if (window.windowState.detail !== MainWindowState.Chat)
            return
        const field = shownItemNamed(window.contentItem, "composerText")
        if (field !== null && field.enabled)
            field.forceActiveFocus(Qt.OtherFocusReason)
    }
    function shownItemNamed(item, name) {
        if (!item.visible)
            return null
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = shownItemNamed(item.children[i], name)
            if (found !== null)
                return found
        }
        return null
    }

    // The window's tooltips are one shared popup, made by the style with a text that reads
    // markup; what they show is outside text (titles, names, paths), so it stays text.
    Item {
        Component.onCompleted: ToolTip.toolTip.contentItem.textFormat = Text.PlainText
    }

    // The window's shortcuts work wherever the focus is: in the composer, a menu or a sheet.
    Shortcut {
        sequences: [StandardKey.Quit]
        context: Qt.ApplicationShortcut
        // Quitting closes no window: the window's size and place are kept here too.
        onActivated: {
            window.windowState.rememberGeometry(Qt.rect(window.x, window.y, window.width, window.height))
            Qt.quit()
        }
    }
    Shortcut {
        objectName: "newChatShortcut"
        context: Qt.ApplicationShortcut
        sequence: "Ctrl+N"
        onActivated: window.windowState.goHome()
    }
    Shortcut {
        objectName: "newTodoShortcut"
        context: Qt.ApplicationShortcut
        sequence: "Ctrl+T"
        onActivated: window.windowState.newTodo()
    }

    Shortcut {
        objectName: "settingsShortcut"
        context: Qt.ApplicationShortcut
        sequences: ["Ctrl+,", StandardKey.Preferences]
        onActivated: window.windowState.openSettings()
    }

    SettingsWindow {
        objectName: "settingsWindow"
        windowState: window.windowState
    }

    onWidthChanged: window.windowState.windowWidth = width
    // The size and place the window had at its last close, when a screen still shows it.
    Component.onCompleted: {
        const kept = window.windowState.restoredGeometry(Qt.size(window.minimumWidth, window.minimumHeight))
        if (kept.width > 0) {
            window.x = kept.x
            window.y = kept.y
            window.width = kept.width
            window.height = kept.height
        }
        window.windowState.windowWidth = width
    }

    header: MainToolBar {
        windowState: window.windowState
    }

    SplitView {
        id: split
        anchors.fill: parent
        orientation: Qt.Horizontal

        SidebarColumn {
            objectName: "sidebar"
            windowState: window.windowState
            visible: window.windowState.sidebarVisible
            SplitView.minimumWidth: 320
            SplitView.preferredWidth: 320
            onWidthChanged: window.windowState.sidebarWidth = width
            Component.onCompleted: window.windowState.sidebarWidth = width
        }

        DetailColumn {
            objectName: "detail"
            windowState: window.windowState
            SplitView.fillWidth: true
            SplitView.minimumWidth: 320
        }
    }

    // The Control panel polls only while it can be seen.
    onVisibilityChanged: window.windowState.controlPanel.windowMinimised = window.visibility === Window.Minimized

    ConflictSheet {
        sheetModel: window.windowState.conflictSheet
    }
    AddProjectSheet {
        objectName: "addProjectSheet"
        windowState: window.windowState
    }
    IdeaSheet {
        objectName: "quickTodoSheet"
        sheet: window.windowState.quickTodoSheet
    }
    IdeaSheet {
        objectName: "editTodoSheet"
        sheet: window.windowState.editTodoSheet
    }
    ConvertToControlSheet {
        objectName: "convertSheet"
        sheetModel: window.windowState.convertSheet
    }
    ProjectSettingsSheet {
        objectName: "projectSettingsSheet"
        settings: window.windowState.projectSettings
    }
    RenameProjectSheet {
        objectName: "renameSheet"
        windowState: window.windowState
    }
    DeleteProjectAlert {
        objectName: "deleteAlert"
        windowState: window.windowState
    }
    EditorPrompt {
        editor: window.windowState.editor
    }
    QuitJobsAlert {
        objectName: "quitJobsAlert"
        guard: window.windowState.quitGuard
    }

    // Unsaved edits are asked about first, then a running job in a terminal (closing ends every
    // shell); each answer that lets the window go closes it again, and the next question comes.
    onClosing: close => {
        close.accepted = window.windowState.editor.mayClose() && window.windowState.quitGuard.mayClose()
        if (close.accepted)
            window.windowState.rememberGeometry(Qt.rect(window.x, window.y, window.width, window.height))
    }
    Connections {
        target: window.windowState.editor
        function onQuitApproved() { window.close() }
    }
    Connections {
        target: window.windowState.quitGuard
        function onCloseConfirmed() { window.close() }
    }
}
