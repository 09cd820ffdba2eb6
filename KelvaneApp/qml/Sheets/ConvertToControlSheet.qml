import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// Brings a project under Kelvane Control by a clone ("Keep my copy") or a move ("Move it in");
// the store does the work after the sheet has closed.
Dialog {
    id: sheet
    property ConvertToControlSheetModel sheetModel
    readonly property bool shown: sheetModel ? sheetModel.shown : false

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(460, (parent ? parent.width : 460) - 48)
    padding: 20
    closePolicy: Popup.CloseOnEscape

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (shown) sheetModel.cancel()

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

    Shortcut {
        enabled: sheet.opened
        sequences: ["Return", "Enter"]
        onActivated: sheet.sheetModel.convert()
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: ColumnLayout {
            spacing: 10

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    text: "Convert to Kelvane Control"
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    font.pointSize: Theme.bodyPointSize + 5
                    font.bold: true
                }
                Label {
                    objectName: "convertExplanation"
                    Layout.fillWidth: true
                    text: sheet.sheetModel ? sheet.sheetModel.explanation : ""
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                    wrapMode: Text.Wrap
                }
            }

            // The two migration modes; the model holds the choice, the buttons only show it.
            RowLayout {
                id: modeBar
                objectName: "convertMode"
                Layout.fillWidth: true
                spacing: 16
                Accessible.name: "Migration mode"
                RadioButton {
                    id: keepCopy
                    objectName: "convertKeepCopy"
                    text: "Keep my copy"
                    checked: sheet.sheetModel ? sheet.sheetModel.keepOriginal : true
                    onClicked: {
                        sheet.sheetModel.keepOriginal = true
                        checked = Qt.binding(() => sheet.sheetModel ? sheet.sheetModel.keepOriginal : true)
                    }
                }
                RadioButton {
                    objectName: "convertMoveIn"
                    text: "Move it in"
                    checked: sheet.sheetModel ? !sheet.sheetModel.keepOriginal : false
                    onClicked: {
                        sheet.sheetModel.keepOriginal = false
                        checked = Qt.binding(() => sheet.sheetModel ? !sheet.sheetModel.keepOriginal : false)
                    }
                }
            }

            Label {
                objectName: "convertModeDescription"
                Layout.fillWidth: true
                text: sheet.sheetModel ? sheet.sheetModel.modeDescription : ""
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
                wrapMode: Text.Wrap
            }

            Label {
                objectName: "convertNewLocation"
                Layout.fillWidth: true
                text: sheet.sheetModel ? sheet.sheetModel.newLocationText : ""
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pointSize: Theme.captionPointSize
                // One line cut in the middle: both ends of a path say the most.
                elide: Text.ElideMiddle
                ToolTip.visible: truncated && locationHover.hovered
                ToolTip.text: text
                HoverHandler { id: locationHover }
            }

            Label {
                objectName: "convertServiceNotice"
                Layout.fillWidth: true
                visible: sheet.sheetModel ? !sheet.sheetModel.serviceEnabled : false
                text: "Kelvane Control needs the container service — turn it on in Settings → Sandbox."
                textFormat: Text.PlainText
                color: Theme.attention
                font.pointSize: Theme.captionPointSize
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 8
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "convertCancel"
                    text: "Cancel"
                    onClicked: sheet.sheetModel.cancel()
                }
                Button {
                    objectName: "convertConfirm"
                    text: "Convert"
                    highlighted: true
                    enabled: sheet.sheetModel ? sheet.sheetModel.convertEnabled : false
                    onClicked: sheet.sheetModel.convert()
                }
            }

            Connections {
                target: sheet
                function onOpened() {
                    keepCopy.forceActiveFocus(Qt.TabFocusReason)
                }
            }
        }
    }
}
