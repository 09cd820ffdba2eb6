import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The saved layouts: apply one, make it the default, rename or delete it, and save the current
// arrangement under a new name. Every change goes straight to the store.
Popup {
    id: sheet
    objectName: "manageLayoutsSheet"
    property ManageLayoutsSheetModel sheetModel

    modal: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, (parent ? parent.width : 460) - 24)
    height: Math.min(420, (parent ? parent.height : 420) - 24)
    padding: 0
    closePolicy: Popup.CloseOnEscape

    readonly property bool shown: sheetModel ? sheetModel.shown : false
    onShownChanged: shown ? open() : close()
    onClosed: if (sheetModel && sheetModel.shown) sheetModel.done()

    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.color: Theme.hairline
    }
    Overlay.modal: Rectangle {
        color: Theme.dark ? "#99000000" : "#55000000"
    }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: ColumnLayout {
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                Label {
                    text: "Layouts"
                    textFormat: Text.PlainText
                    font.pointSize: Theme.bodyPointSize * 1.25
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "layoutsDone"
                    text: "Done"
                    highlighted: true
                    onClicked: sheet.sheetModel.done()
                    FocusRing {}
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }

            ColumnLayout {
                objectName: "layoutsEmpty"
                visible: !sheet.sheetModel || !sheet.sheetModel.hasLayouts
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 24
                spacing: 6
                Item { Layout.fillHeight: true }
                IconGlyph {
                    Layout.alignment: Qt.AlignHCenter
                    name: "rectangle.split.3x1"
                    size: Theme.bodyPointSize * 2.2
                    color: Theme.tertiaryText
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No saved layouts yet"
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Arrange panels, then use “Save Current Layout” in the Panels menu."
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    color: Theme.tertiaryText
                }
                Item { Layout.fillHeight: true }
            }

            ListView {
                id: list
                objectName: "layoutsList"
                visible: sheet.sheetModel && sheet.sheetModel.hasLayouts
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: sheet.sheetModel ? sheet.sheetModel.layouts : null
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: ColumnLayout {
                    id: row
                    objectName: "layoutRow"
                    required property string layoutID
                    required property string name
                    required property string summary
                    required property bool isDefault
                    required property string defaultSymbol
                    required property string defaultHelp
                    required property bool renaming
                    width: ListView.view.width
                    spacing: 0

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        Layout.topMargin: 10
                        Layout.bottomMargin: 10
                        spacing: 10
                        ToolButton {
                            objectName: "defaultMarker"
                            flat: true
                            implicitWidth: 28
                            implicitHeight: 28
                            Accessible.name: row.defaultHelp
                            ToolTip.visible: hovered
                            ToolTip.delay: 600
                            ToolTip.text: row.defaultHelp
                            contentItem: IconGlyph {
                                name: row.defaultSymbol
                                size: Theme.bodyPointSize
                                color: row.isDefault ? Theme.accent : Theme.secondaryText
                            }
                            onClicked: sheet.sheetModel.toggleDefault(row.layoutID)
                            FocusRing {}
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            TextField {
                                id: renameField
                                objectName: "renameLayoutField"
                                visible: row.renaming
                                Layout.fillWidth: true
                                placeholderText: "Name"
                                text: sheet.sheetModel ? sheet.sheetModel.renameDraft : ""
                                selectByMouse: true
                                onTextEdited: sheet.sheetModel.renameDraft = text
                                onAccepted: sheet.sheetModel.commitRename()
                                Keys.onEscapePressed: (event) => {
                                    sheet.sheetModel.leaveRename()
                                    event.accepted = true
                                }
                                onVisibleChanged: if (visible) { forceActiveFocus(Qt.TabFocusReason); selectAll() }
                            }
                            ElidedLabel {
                                objectName: "layoutName"
                                visible: !row.renaming
                                Layout.fillWidth: true
                                text: row.name
                                font.weight: Font.Medium
                                color: Theme.primaryText
                            }
                            Label {
                                objectName: "layoutSummary"
                                text: row.summary
                                textFormat: Text.PlainText
                                font.pointSize: Theme.captionPointSize
                                color: Theme.secondaryText
                            }
                        }
                        Button {
                            objectName: "applyLayout"
                            text: "Apply"
                            onClicked: sheet.sheetModel.apply(row.layoutID)
                            FocusRing {}
                        }
                        ToolButton {
                            id: more
                            objectName: "layoutActions"
                            flat: true
                            implicitWidth: 28
                            implicitHeight: 28
                            Accessible.name: "Layout actions"
                            contentItem: IconGlyph {
                                name: "ellipsis.circle"
                                size: Theme.bodyPointSize
                                color: Theme.secondaryText
                            }
                            onClicked: actions.popup(more, 0, more.height)
                            FocusRing {}
                            ThemedMenu {
                                id: actions
                                objectName: "layoutActionsMenu"
                                PanelMenuItem {
                                    objectName: "renameLayoutEntry"
                                    text: "Rename"
                                    symbol: "pencil"
                                    onTriggered: sheet.sheetModel.startRename(row.layoutID)
                                }
                                PanelMenuItem {
                                    objectName: "deleteLayoutEntry"
                                    text: "Delete"
                                    symbol: "trash"
                                    destructive: true
                                    onTriggered: sheet.sheetModel.deleteLayout(row.layoutID)
                                }
                            }
                        }
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
                }
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                spacing: 8
                TextField {
                    id: newName
                    objectName: "saveAsField"
                    Layout.fillWidth: true
                    placeholderText: "Save current arrangement as…"
                    text: sheet.sheetModel ? sheet.sheetModel.newName : ""
                    selectByMouse: true
                    onTextEdited: sheet.sheetModel.newName = text
                    onAccepted: sheet.sheetModel.saveCurrent()
                }
                Button {
                    objectName: "saveAsButton"
                    text: "Save"
                    enabled: sheet.sheetModel && sheet.sheetModel.canSave
                    onClicked: sheet.sheetModel.saveCurrent()
                    FocusRing {}
                }
            }

            Connections {
                target: sheet
                function onOpened() {
                    newName.forceActiveFocus(Qt.TabFocusReason)
                }
            }
        }
    }
}
