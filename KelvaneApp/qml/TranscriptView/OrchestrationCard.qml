import QtQuick
import QtQuick.Controls
import Kelvane

// Several subagents launched together: how many, how many reported back, one state for all,
// and a row per subagent that opens to its own transcript.
TintedCard {
    id: card
    objectName: "orchestrationCard"
    required property var row
    property TranscriptRowPresenter presenter
    tint: Theme.orchestra
    fillOpacity: 0.08
    borderOpacity: 0.22
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: card.width

        Row {
            x: 12
            width: parent.width - 24
            height: heading.implicitHeight + 20
            spacing: 10
            TranscriptGlyph {
                name: "rectangle.3.group.fill"
                size: Theme.bodyPointSize
                color: Theme.orchestra
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                id: heading
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 28 - overallChip.width - 20
                spacing: 1
                Text {
                    objectName: "orchestrationTitle"
                    text: card.row.title
                    textFormat: Text.PlainText
                    font.pointSize: Theme.bodyPointSize
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                Text {
                    objectName: "orchestrationCount"
                    text: card.row.countLine
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    color: Theme.secondaryText
                }
            }
            SubagentChip {
                id: overallChip
                objectName: "orchestrationChip"
                runState: card.row.state
                label: card.row.stateLabel
                icon: card.row.stateIcon
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        VariantListModel {
            id: agents
            values: card.row.agents
        }
        Repeater {
            model: agents
            delegate: Column {
                id: agent
                required property var modelData
                width: column.width
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Qt.rgba(Theme.orchestra.r, Theme.orchestra.g, Theme.orchestra.b, 0.18)
                }
                Item {
                    objectName: "orchestrationAgent-" + agent.modelData.callId
                    width: parent.width
                    implicitHeight: agentLine.implicitHeight + 16
                    Row {
                        id: agentLine
                        x: 12
                        y: 8
                        width: parent.width - 24
                        spacing: 9
                        SubagentGlyph {
                            runState: agent.modelData.state
                            icon: agent.modelData.stateIcon
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            width: parent.width - 16 - 18 - 30
                            anchors.verticalCenter: parent.verticalCenter
                            text: agent.modelData.label
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pointSize: Theme.captionPointSize + 1
                            color: Theme.primaryText
                        }
                        TranscriptGlyph {
                            visible: agent.modelData.hasDetail
                            name: agent.modelData.expanded ? "chevron.up" : "chevron.down"
                            color: Theme.secondaryText
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    TapHandler {
                        enabled: agent.modelData.hasDetail
                        onTapped: if (card.presenter) card.presenter.toggle(card.row.itemId, agent.modelData.part)
                    }
                }
                SubagentActivity {
                    visible: agent.modelData.expanded
                    width: parent.width
                    stream: agent.modelData.stream
                    report: agent.modelData.report
                }
            }
        }
    }
}
