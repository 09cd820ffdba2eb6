import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The modal conflict question: up exactly while the store holds a prompt. Escape and clicks
// outside do nothing; Return answers "Add to To-Do". The matches scroll, so the buttons stay in
// the window however many there are.
Popup {
    id: sheet
    required property ConflictSheetModel sheetModel
    objectName: "conflictSheet"
    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: sheet.sheetModel.presented
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 24 : 480)
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 20
    focus: true
    background: Rectangle {
        radius: 10
        color: Theme.background
        border.color: Theme.hairline
    }

    function answer(choice) { sheet.sheetModel.choose(choice) }

    // Made only while the sheet shows (and while it closes, for its exit): closed, what it
    // holds would stay alive in the window and be marked by every collection.
    contentItem: Loader {
        active: sheet.visible
        focus: true
        sourceComponent: FocusScope {
            id: scope
            focus: true
            implicitHeight: layout.implicitHeight
            Keys.onReturnPressed: sheet.answer(ConflictSheetModel.Defer)
            Keys.onEnterPressed: sheet.answer(ConflictSheetModel.Defer)
            Keys.onEscapePressed: (event) => { event.accepted = true }

            ColumnLayout {
                id: layout
                anchors.fill: parent
                spacing: 16

                RowLayout {
                    spacing: 10
                    Layout.fillWidth: true
                    IconGlyph {
                        name: "exclamationmark.triangle.fill"
                        size: Theme.bodyPointSize + 6
                        color: Theme.attention
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            text: sheet.sheetModel.title
                            textFormat: Text.PlainText
                            font.pointSize: Theme.bodyPointSize + 4
                            font.bold: true
                        }
                        Label {
                            objectName: "conflictHeadline"
                            Layout.fillWidth: true
                            text: sheet.sheetModel.headline
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.secondaryText
                        }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: taskColumn.implicitHeight + 24
                    radius: 10
                    color: Theme.surface
                    border.color: Theme.hairline
                    ColumnLayout {
                        id: taskColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 6
                        Label {
                            text: sheet.sheetModel.taskLabel
                            textFormat: Text.PlainText
                            color: Theme.secondaryText
                            font.pointSize: Theme.captionPointSize
                        }
                        Label {
                            objectName: "conflictTask"
                            Layout.fillWidth: true
                            text: sheet.sheetModel.task
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            maximumLineCount: 6
                            elide: Text.ElideRight
                        }
                    }
                }

                Label {
                    text: sheet.sheetModel.matchesLabel
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
                ListView {
                    id: matches
                    objectName: "conflictMatches"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: contentHeight
                    Layout.minimumHeight: Math.min(contentHeight, 40)
                    Layout.topMargin: -8
                    clip: true
                    spacing: 8
                    boundsBehavior: Flickable.StopAtBounds
                    model: sheet.sheetModel.matches
                    ScrollBar.vertical: ScrollBar {}
                    delegate: ColumnLayout {
                        required property string title
                        required property string reason
                        width: ListView.view.width
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: title
                            textFormat: Text.PlainText
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            text: reason
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.secondaryText
                            font.pointSize: Theme.captionPointSize
                        }
                    }
                }

                Label {
                    Layout.fillWidth: true
                    text: sheet.sheetModel.note
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.hairline
                }
                RowLayout {
                    objectName: "conflictButtons"
                    Layout.fillWidth: true
                    spacing: 10
                    Button {
                        objectName: "cancelTaskButton"
                        text: sheet.sheetModel.cancelLabel
                        enabled: !sheet.sheetModel.answered
                        palette.buttonText: Theme.danger
                        onClicked: sheet.answer(ConflictSheetModel.Cancel)
                    }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "proceedButton"
                        text: sheet.sheetModel.proceedLabel
                        enabled: !sheet.sheetModel.answered
                        onClicked: sheet.answer(ConflictSheetModel.Proceed)
                    }
                    Button {
                        objectName: "waitButton"
                        text: sheet.sheetModel.waitLabel
                        enabled: !sheet.sheetModel.answered
                        onClicked: sheet.answer(ConflictSheetModel.WaitForAccess)
                    }
                    Button {
                        objectName: "deferButton"
                        text: sheet.sheetModel.deferLabel
                        enabled: !sheet.sheetModel.answered
                        highlighted: true
                        onClicked: sheet.answer(ConflictSheetModel.Defer)
                    }
                }
            }
        }
    }
}
