import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The pairing code for the phone to scan: a spinner until the store has published a code. It
// opens and closes with the tab's showPairing; however it goes away, pairing ends.
Dialog {
    id: sheet
    required property RemoteTabModel tab
    objectName: "pairingSheet"

    parent: Overlay.overlay
    modal: true
    anchors.centerIn: parent
    width: 320
    padding: 24
    closePolicy: Popup.CloseOnEscape

    readonly property bool shown: tab.showPairing
    onShownChanged: shown ? open() : close()
    onClosed: tab.dismissPairing()
    Component.onDestruction: tab.dismissPairing()

    // Closing the window only hides it, with the sheet still open in it: pairing ends then too.
    Connections {
        target: sheet.parent ? sheet.parent.Window.window : null
        function onVisibleChanged() {
            if (!target.visible)
                sheet.tab.dismissPairing()
        }
    }

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }
    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    contentItem: ColumnLayout {
        spacing: 16

        Label {
            objectName: "pairingTitle"
            Layout.alignment: Qt.AlignHCenter
            text: sheet.tab.sheetTitle
            textFormat: Text.PlainText
            color: Theme.primaryText
            font.pointSize: Theme.bodyPointSize + 1
            font.weight: Font.DemiBold
        }

        // The code on white with a white margin, or a spinner in the same place.
        Rectangle {
            objectName: "pairingCodePlate"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 256
            implicitHeight: 256
            radius: 12
            color: sheet.tab.pairingCodeReady ? "white" : "transparent"

            QRCodeItem {
                objectName: "pairingCode"
                anchors.centerIn: parent
                width: 240
                height: 240
                visible: sheet.tab.pairingCodeReady
                image: sheet.tab.pairingCode
            }
            BusyIndicator {
                objectName: "pairingSpinner"
                anchors.centerIn: parent
                width: 240
                height: 240
                visible: !sheet.tab.pairingCodeReady
                running: visible
            }
        }

        Label {
            objectName: "pairingInstruction"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: sheet.tab.sheetInstruction
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
        }

        Button {
            objectName: "pairingDone"
            Layout.alignment: Qt.AlignHCenter
            text: sheet.tab.doneTitle
            highlighted: true
            onClicked: sheet.close()
        }
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.visible
        onActivated: sheet.close()
    }
}
