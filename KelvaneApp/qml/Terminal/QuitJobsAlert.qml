import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// Asks before the window closes while a terminal runs a job; only Quit closes it.
Dialog {
    id: alert
    property TerminalQuitGuard guard

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(440, (parent ? parent.width : 440) - 48)
    padding: 20
    title: guard ? guard.title : ""

    readonly property bool shown: guard ? guard.asking : false
    onShownChanged: shown ? open() : close()
    onAccepted: guard.confirm()
    onClosed: if (guard && guard.asking) guard.cancel()
    // The keyboard starts on the safe answer; Tab reaches Quit.
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)

    palette.window: Theme.surface
    palette.button: Theme.background

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: alert.visible
        sourceComponent: ColumnLayout {
            Label {
                objectName: "quitJobsMessage"
                Layout.fillWidth: true
                text: alert.guard ? alert.guard.message : ""
                textFormat: Text.PlainText
                color: Theme.primaryText
                wrapMode: Text.Wrap
            }
        }
    }

    footer: Item {
        implicitHeight: buttons.implicitHeight + 20
        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.top: parent.top
            spacing: 8
            Button {
                id: cancelButton
                objectName: "quitJobsCancel"
                text: "Cancel"
                onClicked: alert.reject()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                KeyNavigation.tab: quitButton
                FocusRing {}
            }
            Button {
                id: quitButton
                objectName: "quitJobsConfirm"
                text: "Quit"
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                KeyNavigation.tab: cancelButton
                FocusRing {}
                palette.button: Theme.danger
                palette.buttonText: Theme.onAccent
                font.weight: Font.DemiBold
                onClicked: alert.accept()
            }
        }
    }
}
