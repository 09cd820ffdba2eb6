import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A modal sheet over the window, shown while `shown` holds. Closing it any other way only
// asks the owner (closeRequested); the sheet goes when `shown` turns false.
Dialog {
    id: sheet
    property bool shown: false
    property string heading
    property string detailText

    signal closeRequested()

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(460, (parent ? parent.width : 460) - 48)
    padding: 20
    title: heading
    standardButtons: Dialog.Close

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (shown) { closeRequested(); if (shown) open() }
    // No field yet: the keyboard starts on the sheet's button.
    onOpened: {
        const close = standardButton(Dialog.Close)
        if (close)
            close.forceActiveFocus(Qt.TabFocusReason)
    }

    // The title bar and the button row draw with the window colour: the sheet's own.
    palette.window: Theme.surface
    palette.button: Theme.background
    // A popup does not take the window's disabled colours.
    palette.disabled.windowText: Theme.disabledText
    palette.disabled.text: Theme.disabledText
    palette.disabled.buttonText: Theme.disabledText
    palette.disabled.highlightedText: Theme.disabledText
    palette.disabled.highlight: Theme.hairline

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }

    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    contentItem: ColumnLayout {
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: "This sheet is not built yet."
            textFormat: Text.PlainText
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        ElidedLabel {
            Layout.fillWidth: true
            visible: text.length > 0
            text: sheet.detailText
            textFormat: Text.PlainText
            color: Theme.primaryText
            elide: Text.ElideRight
        }
    }
}
