import QtQuick
import QtQuick.Controls
import Kelvane

// A subagent call: its type, task and state; opened, the subagent's own transcript or report.
TintedCard {
    id: card
    objectName: "subagentCard"
    required property var row
    property TranscriptRowPresenter presenter
    tint: Theme.orchestra
    fillOpacity: 0.08
    borderOpacity: 0.22
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: card.width

        Item {
            objectName: "subagentHeader"
            width: parent.width
            implicitHeight: headerColumn.implicitHeight + 20
            Column {
                id: headerColumn
                x: 12
                y: 10
                width: parent.width - 24
                spacing: 6
                Row {
                    width: parent.width
                    spacing: 10
                    TranscriptGlyph {
                        name: "person.2.fill"
                        size: Theme.bodyPointSize
                        color: Theme.orchestra
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        id: title
                        objectName: "subagentTitle"
                        width: Math.min(implicitWidth, parent.width - 28 - chip.width - chevron.width - 40)
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.row.title + (card.row.subagentType !== "" ? " \u00B7 " + card.row.subagentType : "")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pointSize: Theme.bodyPointSize
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                    Item { width: Math.max(6, parent.width - 28 - title.width - chip.width - chevron.width - 30); height: 1 }
                    SubagentChip {
                        id: chip
                        objectName: "subagentChip"
                        runState: card.row.state
                        label: card.row.stateLabel
                        icon: card.row.stateIcon
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    TranscriptGlyph {
                        id: chevron
                        visible: card.row.hasDetail
                        width: visible ? implicitWidth : 0
                        name: card.row.expanded ? "chevron.up" : "chevron.down"
                        color: Theme.secondaryText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                Text {
                    objectName: "subagentTask"
                    width: parent.width
                    text: card.row.task
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: card.row.expanded ? 100000 : 2
                    elide: Text.ElideRight
                    font.pointSize: Theme.captionPointSize + 1
                    color: Theme.primaryText
                }
            }
            TapHandler {
                enabled: card.row.hasDetail
                onTapped: if (card.presenter) card.presenter.toggle(card.row.itemId, "")
            }
        }
        Rectangle {
            visible: card.row.expanded
            width: parent.width
            height: 1
            color: Qt.rgba(Theme.orchestra.r, Theme.orchestra.g, Theme.orchestra.b, 0.2)
        }
        SubagentActivity {
            objectName: "subagentActivity"
            visible: card.row.expanded
            width: parent.width
            stream: card.row.stream
            report: card.row.report
        }
    }
}
