import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The console of one command: what runs where, the live output, the state, Stop and Close.
Dialog {
    id: sheet
    property BuildRunConsoleModel consoleModel
    signal closeRequested()

    readonly property bool shown: consoleModel !== null
    onShownChanged: shown ? open() : close()
    onClosed: if (shown) closeRequested()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: Math.min(660, (parent ? parent.width : 660) - 32)
    height: Math.min(460, (parent ? parent.height : 460) - 32)
    padding: 0
    closePolicy: Popup.CloseOnEscape

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }
    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            spacing: 10
            WorkspaceGlyph {
                name: sheet.consoleModel ? sheet.consoleModel.symbol : ""
                color: Theme.accent
                size: Theme.bodyPointSize + 2
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Label {
                    objectName: "consoleTitle"
                    Layout.fillWidth: true
                    text: sheet.consoleModel ? sheet.consoleModel.title : ""
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "consoleOrigin"
                    Layout.fillWidth: true
                    text: sheet.consoleModel ? sheet.consoleModel.origin : ""
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                    elide: Text.ElideMiddle
                }
            }
            RowLayout {
                objectName: "consoleBadge"
                spacing: 6
                BusyIndicator {
                    visible: sheet.consoleModel ? sheet.consoleModel.running : false
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                }
                WorkspaceGlyph {
                    name: sheet.consoleModel ? sheet.consoleModel.badgeSymbol : ""
                    color: sheet.consoleModel ? Theme[sheet.consoleModel.badgeRole] : Theme.secondaryText
                }
                Label {
                    objectName: "consoleBadgeText"
                    Layout.maximumWidth: 300
                    text: sheet.consoleModel ? sheet.consoleModel.badgeText : ""
                    textFormat: Text.PlainText
                    color: sheet.consoleModel ? Theme[sheet.consoleModel.badgeRole] : Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    ToolTip.visible: truncated && badgeHover.hovered
                    ToolTip.text: text
                    HoverHandler { id: badgeHover }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Theme.background
            ListView {
                id: output
                objectName: "consoleOutput"
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                model: sheet.consoleModel ? sheet.consoleModel.lines : null
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                delegate: TextEdit {
                    required property string lineText
                    required property bool isError
                    objectName: "consoleLine"
                    width: output.width
                    text: lineText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.NoWrap
                    color: isError ? Theme.danger : Theme.primaryText
                    selectionColor: Theme.selection
                    font.family: "DejaVu Sans Mono"
                    font.pointSize: Theme.captionPointSize
                }
                Connections {
                    target: sheet.consoleModel
                    function onLineAdded() { followEnd.restart() }
                }
                // Follows the end as lines arrive, at most every 0.1 s.
                Timer {
                    id: followEnd
                    interval: 100
                    onTriggered: output.positionViewAtEnd()
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 14
            spacing: 8
            Label {
                objectName: "consoleCommand"
                Layout.fillWidth: true
                text: sheet.consoleModel ? sheet.consoleModel.commandText : ""
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.family: "DejaVu Sans Mono"
                font.pointSize: Theme.captionPointSize - 1
                elide: Text.ElideMiddle
            }
            Button {
                objectName: "consoleStop"
                visible: sheet.consoleModel ? sheet.consoleModel.showsStop : false
                text: "Stop"
                onClicked: sheet.consoleModel.stop()
            }
            Button {
                id: closeButton
                objectName: "consoleClose"
                text: "Close"
                highlighted: true
                onClicked: sheet.close()
            }
        }
    }

    onOpened: closeButton.forceActiveFocus()
    Shortcut {
        enabled: sheet.opened
        sequences: ["Return", "Enter"]
        onActivated: sheet.close()
    }
}
