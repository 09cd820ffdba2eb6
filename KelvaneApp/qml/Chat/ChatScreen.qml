import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The open chat, top to bottom: header, transcript, the first pending request's bar, composer.
Item {
    id: chat
    required property ChatScreenModel screen
    property StatusSurfaces status: null
    // The height that shows every part whole, and the least that keeps the transcript, the
    // composer and a bar's buttons in sight: the panels under the chat give way to them.
    readonly property real wantedHeight: fit.wantedHeight
    readonly property real neededHeight: fit.neededHeight
    // Where the header ends: the window's banner shows below it, not over its buttons.
    readonly property real headerHeight: chatHeader.height

    ChatColumnFit {
        id: fit
        columnHeight: chat.height
        fixedHeight: chatHeader.implicitHeight + composer.implicitHeight + leftFiles.implicitHeight + 2
        barNatural: approvalArea.implicitHeight
        detailNatural: approvalArea.detailNatural
    }

    // Esc stops the open chat's run; an open popup (a dialog, a sheet, a menu) takes Esc first.
    // Only a popup holding the focus takes Esc: a tooltip never does.
    Shortcut {
        objectName: "interruptShortcut"
        sequence: "Esc"
        context: Qt.WindowShortcut
        enabled: chat.visible && chat.screen.isBusy && !chat.popupOpen
        onActivated: chat.screen.interrupt()
    }
    readonly property bool popupOpen: {
        const overlay = Overlay.overlay
        if (!overlay)
            return false
        for (let i = 0; i < overlay.children.length; ++i) {
            const item = overlay.children[i]
            if (item.visible && item.activeFocus)
                return true
        }
        return false
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ChatHeader {
            id: chatHeader
            Layout.fillWidth: true
            screen: chat.screen
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }
        TranscriptPane {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            screen: chat.screen
        }
        LeftFilesCardView {
            id: leftFiles
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.bottomMargin: visible ? 8 : 0
            Layout.preferredHeight: implicitHeight
            files: chat.screen.leftFiles
        }
        ApprovalBarArea {
            id: approvalArea
            Layout.fillWidth: true
            Layout.preferredHeight: fit.barHeight
            Layout.maximumHeight: fit.barHeight
            detailMinimum: fit.detailMinimum
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            screen: chat.screen
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            implicitHeight: 1
            color: Theme.hairline
        }
        Composer {
            id: composer
            status: chat.status
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            screen: chat.screen
        }
    }

    // The dialogs are made when first asked for and kept: until then what they hold is not in the
    // window, where every collection of a chat's stream would mark it.
    Loader {
        active: false
        sourceComponent: renameComponent
        readonly property bool asked: chat.screen.renaming
        onAskedChanged: if (asked) active = true
    }
    Loader {
        active: false
        sourceComponent: revertComponent
        readonly property bool asked: chat.screen.reverting
        onAskedChanged: if (asked) active = true
    }

    Component {
        id: renameComponent
        Dialog {
            id: renameDialog
            objectName: "renameDialog"
            parent: chat
            title: "Rename chat"
            modal: true
            anchors.centerIn: Overlay.overlay
            width: Math.min(400, (parent ? parent.width : 400) - 48)
            padding: 16
            // Opened and closed by the screen's state; a close from the dialog itself only reports.
            readonly property bool shown: chat.screen.renaming
            onShownChanged: shown ? open() : close()
            Component.onCompleted: if (shown) open()
            onRejected: chat.screen.cancelRename()
            onClosed: chat.screen.cancelRename()
            onOpened: {
                renameField.forceActiveFocus()
                renameField.selectAll()
            }
            palette.window: Theme.surface
            background: Rectangle { color: Theme.surface; radius: 10; border.color: Theme.hairline }

            contentItem: TextField {
                id: renameField
                objectName: "renameField"
                placeholderText: "Name"
                text: chat.screen.renameDraft
                onTextEdited: chat.screen.renameDraft = text
                onAccepted: chat.screen.confirmRename()
            }
            footer: DialogButtonBox {
                Button {
                    text: "Cancel"
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
                Button {
                    objectName: "renameConfirm"
                    text: "Rename"
                    onClicked: chat.screen.confirmRename()
                }
            }
        }

    }

    Component {
        id: revertComponent
        Dialog {
            id: revertDialog
            objectName: "revertDialog"
            parent: chat
            title: "Revert to this message?"
            modal: true
            anchors.centerIn: Overlay.overlay
            width: Math.min(440, (parent ? parent.width : 440) - 48)
            padding: 16
            readonly property bool shown: chat.screen.reverting
            onShownChanged: shown ? open() : close()
            Component.onCompleted: if (shown) open()
            onClosed: chat.screen.cancelRevert()
            // No field here: the harmless answer takes the keyboard.
            onOpened: revertCancel.forceActiveFocus(Qt.TabFocusReason)
            palette.window: Theme.surface
            background: Rectangle { color: Theme.surface; radius: 10; border.color: Theme.hairline }

            // The dialog's width decides where the message wraps, not the message's own width.
            contentItem: ColumnLayout {
                Label {
                    Layout.fillWidth: true
                    text: "This deletes this message and everything after it and rewinds the agent's memory to before it. Your files are left unchanged. The message goes back into the composer so you can edit and resend it."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.primaryText
                }
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "revertConfirm"
                    text: "Revert & Edit"
                    palette.buttonText: Theme.danger
                    onClicked: chat.screen.confirmRevert()
                }
                Button {
                    id: revertCancel
                    objectName: "revertCancel"
                    text: "Cancel"
                    DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                }
            }
        }
    }
}
