import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The terminal panel of the open chat: the placeholder until the chat has a worktree, then the
// shell's screen, with a line over it once the shell has ended or could not start.
Rectangle {
    id: panel
    objectName: "terminalPanel"
    required property TerminalPanelModel terminal
    // The place keeps its delegate when another chat opens and hands it that chat's terminal:
    // its shell starts (or the one it left is shown) then, not only when the view was made.
    onTerminalChanged: if (terminal) terminal.ensureStarted()
    color: Theme.dark ? Qt.rgba(0.06, 0.065, 0.08, 1) : Qt.rgba(0.99, 0.99, 0.99, 1)

    ColumnLayout {
        objectName: "terminalPlaceholder"
        visible: !panel.terminal || !panel.terminal.hasWorktree
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 320)
        spacing: 8
        IconGlyph {
            Layout.alignment: Qt.AlignHCenter
            name: "terminal"
            size: Theme.bodyPointSize * 2.4
            color: Theme.tertiaryText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "No worktree yet"
            textFormat: Text.PlainText
            color: Theme.secondaryText
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: "The terminal opens once this chat has provisioned its worktree."
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize
            color: Theme.tertiaryText
        }
    }

    TerminalView {
        id: view
        objectName: "terminalView"
        visible: panel.terminal && panel.terminal.hasWorktree
        anchors.fill: parent
        anchors.margins: 4
        anchors.bottomMargin: status.visible ? status.height + 4 : 4
        session: panel.terminal ? panel.terminal.session : null
        dark: Theme.dark
        fontPointSize: 10
        Accessible.role: Accessible.Terminal
        Accessible.name: "Terminal"
        Accessible.description: "Tab goes to the shell; Ctrl+Tab moves to the next control"
        Accessible.focusable: true
        Accessible.focused: view.activeFocus
        onLeaveRequested: forward => {
            const next = view.nextItemInFocusChain(forward)
            if (next && next !== view)
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        }
        onRestartRequested: panel.terminal.restart()
        onLinkActivated: target => panel.terminal.openLink(target)
        Component.onCompleted: if (panel.terminal) panel.terminal.ensureStarted()

        // A link's target as the program wrote it, never as markup.
        ToolTip {
            id: linkTip
            objectName: "terminalLinkTip"
            visible: view.hoveredLink !== ""
            delay: 500
            contentItem: Text {
                text: view.hoveredLink + "\nCtrl+click to open"
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pointSize: Theme.captionPointSize
            }
        }
    }

    Rectangle {
        id: status
        objectName: "terminalStatus"
        visible: panel.terminal && panel.terminal.statusText !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: statusLabel.implicitHeight + 12
        color: Theme.dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(0, 0, 0, 0.05)
        ElidedLabel {
            id: statusLabel
            objectName: "terminalStatusText"
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            verticalAlignment: Text.AlignVCenter
            text: panel.terminal ? panel.terminal.statusText : ""
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
        }
    }
}
