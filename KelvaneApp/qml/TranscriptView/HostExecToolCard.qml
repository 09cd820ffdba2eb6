import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A command the agent ran on the host: "HOST", its purpose, the command line and a spinner
// while it runs; a click expands the breakdown and the output when there is something to show.
Rectangle {
    id: card
    objectName: "hostExecToolCard"
    required property var row
    property TranscriptRowPresenter presenter
    property bool localExpanded: false
    readonly property bool expanded: presenter ? row.expanded === true : localExpanded
    implicitHeight: column.implicitHeight
    radius: 8
    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.06)
    border.width: 1
    border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
    clip: true

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        Item {
            objectName: "hostExecHeader"
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 12
            RowLayout {
                id: header
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 8
                TranscriptGlyph {
                    Layout.preferredWidth: 15
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 1
                    name: "desktopcomputer"
                    size: Theme.captionPointSize
                    color: Theme.accent
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 3
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            text: "HOST"
                            font.pointSize: Theme.captionPointSize * 0.9
                            font.bold: true
                            color: Theme.accent
                        }
                        Text {
                            objectName: "hostExecTitle"
                            Layout.fillWidth: true
                            text: card.row.title || ""
                            textFormat: Text.PlainText
                            elide: card.row.titleIsPurpose ? Text.ElideRight : Text.ElideNone
                            maximumLineCount: card.row.titleIsPurpose ? 1 : 100
                            font.bold: true
                            color: Theme.primaryText
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            Layout.alignment: Qt.AlignTop
                            text: "$"
                            font.family: "monospace"
                            font.pointSize: Theme.captionPointSize
                            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.7)
                        }
                        Text {
                            Layout.fillWidth: true
                            text: card.row.command || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            elide: Text.ElideMiddle
                            maximumLineCount: card.expanded ? 6 : 1
                            font.family: "monospace"
                            font.pointSize: Theme.captionPointSize
                            color: Theme.secondaryText
                        }
                    }
                }
                BusyIndicator {
                    visible: card.row.finished !== true
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                    scale: 0.7
                }
                TranscriptGlyph {
                    visible: card.row.canExpand === true
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 2
                    name: "chevron.right"
                    rotation: card.expanded ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                    size: Theme.captionPointSize * 0.9
                    color: Theme.secondaryText
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: card.row.canExpand === true ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: {
                    if (card.row.canExpand !== true)
                        return
                    if (card.presenter)
                        card.presenter.toggle(card.row.itemId, "")
                    else
                        card.localExpanded = !card.localExpanded
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            visible: card.expanded && card.row.hasBreakdown === true
            implicitHeight: 1
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
        }
        HostCommandBreakdown {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            visible: card.expanded && card.row.hasBreakdown === true
            facts: card.row.breakdown || ({})
            accent: Theme.accent
        }
        Rectangle {
            Layout.fillWidth: true
            visible: card.expanded && card.row.hasOutput === true
            implicitHeight: 1
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
        }
        RowLayout {
            objectName: "hostExecOutput"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            visible: card.expanded && card.row.hasOutput === true
            spacing: 8
            TranscriptGlyph {
                Layout.preferredWidth: 15
                Layout.alignment: Qt.AlignTop
                name: card.row.outputSymbol || ""
                size: Theme.captionPointSize * 0.9
                color: card.row.isError ? Theme.danger : Theme.secondaryText
            }
            TextEdit {
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAnywhere
                text: card.row.output || ""
                font.family: "monospace"
                font.pointSize: Theme.captionPointSize
                color: card.row.isError ? Theme.danger : Theme.secondaryText
                selectionColor: Theme.selection
                selectedTextColor: Theme.selectedText
            }
        }
    }
}
