import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// A run of tool calls as one card of summary lines: an agent line when a subagent opens it,
// at most five lines with "See n more…", and the single calls with "Collapse" once expanded.
TintedCard {
    id: card
    objectName: "toolGroupCard"
    required property var row
    property TranscriptRowPresenter presenter
    implicitHeight: column.implicitHeight

    function toggle() {
        if (card.presenter)
            card.presenter.toggle(card.row.itemId)
    }

    component Trailing: Row {
        spacing: 6
        ApprovalBadge {
            row: card.row
            anchors.verticalCenter: parent.verticalCenter
        }
        TranscriptGlyph {
            visible: card.row.lockIcon !== ""
            name: card.row.lockIcon
            color: Theme.tertiaryText
            size: Theme.captionPointSize - 1
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "callCount"
            text: card.row.callCountText
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize - 1
            font.weight: Font.DemiBold
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        // Made once with the card and hidden when the calls are done (its animation stops with
        // it): made each time calls start, it was a good part of the garbage a stream leaves.
        BusyIndicator {
            visible: card.row.running === true
            running: visible
            width: 14
            height: 14
        }
        TranscriptGlyph {
            name: "chevron.right"
            color: Theme.tertiaryText
            rotation: card.row.expanded ? 90 : 0
            anchors.verticalCenter: parent.verticalCenter
            Behavior on rotation { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
        }
    }

    Component {
        id: trailing
        Trailing {}
    }

    Column {
        id: column
        width: card.width

        Item {
            id: header
            objectName: "toolGroupHeader"
            width: column.width
            implicitHeight: lines.implicitHeight + 20
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: card.row.expanded ? "Collapse tool calls" : "Expand tool calls"
            Keys.onSpacePressed: card.toggle()
            Keys.onReturnPressed: card.toggle()
            Keys.onEnterPressed: card.toggle()
            TapHandler { onTapped: card.toggle() }
            FocusRing { inset: 1 }
            Column {
                id: lines
                x: 12
                y: 10
                width: header.width - 24
                spacing: 7

                Row {
                    id: agentLine
                    visible: card.row.agentLine !== ""
                    width: lines.width
                    spacing: 10
                    TranscriptGlyph {
                        width: 18
                        name: card.row.agentIcon
                        color: Theme.accent
                        size: Theme.bodyPointSize
                        anchors.baseline: agentText.baseline
                    }
                    Text {
                        id: agentText
                        width: agentLine.width - 28 - agentTrailing.width - 6
                        text: card.row.agentLine
                        textFormat: Text.PlainText
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        font.pointSize: Theme.bodyPointSize
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                    // The trailing marks stand on one line only: made where they stand.
                    Loader {
                        id: agentTrailing
                        active: agentLine.visible
                        sourceComponent: trailing
                    }
                }

                VariantListModel {
                    id: summaryLines
                    roles: ["icon", "html", "text"]
                    values: card.row.lines
                }
                Repeater {
                    model: summaryLines
                    delegate: Row {
                        id: summaryLine
                        required property string icon
                        required property string html
                        required property string text
                        required property int index
                        width: lines.width
                        spacing: 9
                        TranscriptGlyph {
                            width: 16
                            name: summaryLine.icon
                            color: Theme.accent
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            id: lineText
                            objectName: "summaryLine"
                            width: summaryLine.width - 25 - (lineTrailing.visible ? lineTrailing.width + 6 : 0)
                            anchors.verticalCenter: parent.verticalCenter
                            text: summaryLine.html
                            textFormat: Text.RichText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            font.pointSize: Theme.captionPointSize + 1
                            color: Theme.primaryText
                            // Rich text cannot elide: a line cut at two rows shows all of it on hover.
                            HoverHandler { id: lineHover; enabled: lineText.truncated }
                            ToolTip.visible: lineHover.hovered && lineText.truncated
                            ToolTip.delay: 600
                            ToolTip.text: summaryLine.text
                        }
                        Loader {
                            id: lineTrailing
                            active: summaryLine.index === 0 && card.row.agentLine === ""
                            visible: active
                            anchors.verticalCenter: parent.verticalCenter
                            sourceComponent: trailing
                        }
                    }
                }

                Text {
                    objectName: "seeMore"
                    visible: card.row.hiddenCount > 0
                    leftPadding: 25
                    text: "See " + card.row.hiddenCount + " more\u2026"
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    font.weight: Font.Medium
                    color: Theme.accent
                    TapHandler {
                        onTapped: if (card.presenter) card.presenter.setExpanded(card.row.itemId, "", true)
                    }
                }
            }
        }

        VariantListModel {
            id: calls
            values: card.row.calls
        }
        Repeater {
            model: calls
            delegate: Column {
                required property var modelData
                width: column.width
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
                }
                ToolCallBody {
                    width: parent.width
                    row: modelData
                    itemId: card.row.itemId
                    presenter: card.presenter
                }
            }
        }

        Rectangle {
            visible: card.row.expanded
            width: column.width
            height: 1
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
        }
        Item {
            objectName: "collapse"
            visible: card.row.expanded
            width: column.width
            height: visible ? collapseRow.implicitHeight + 8 : 0
            Row {
                id: collapseRow
                x: 12
                y: 4
                spacing: 6
                TranscriptGlyph {
                    name: "chevron.up"
                    color: Theme.accent
                    size: Theme.captionPointSize - 1
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: "Collapse"
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    font.weight: Font.Medium
                    color: Theme.accent
                }
            }
            TapHandler { onTapped: if (card.presenter) card.presenter.setExpanded(card.row.itemId, "", false) }
        }
    }
}
