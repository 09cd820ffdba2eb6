import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../TranscriptView"

// The conversation summary card of the open chat: collapsed to its heading, expanded to the
// summary text.
Rectangle {
    id: card
    required property ChatScreenModel screen
    implicitWidth: 240
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Theme.surface
    border.color: Theme.hairline
    activeFocusOnTab: true
    Keys.onReturnPressed: card.screen.summaryExpanded = !card.screen.summaryExpanded
    Keys.onEnterPressed: card.screen.summaryExpanded = !card.screen.summaryExpanded
    Keys.onSpacePressed: card.screen.summaryExpanded = !card.screen.summaryExpanded
    Accessible.role: Accessible.Button
    Accessible.name: card.screen.summaryExpanded ? "Fold the summary" : "Show the summary"
    FocusRing { radius: 10 }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: "Summary"
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Label {
                text: card.screen.summaryExpanded ? "\u25B4" : "\u25BE"
                color: Theme.secondaryText
            }
        }
        // The summary is short Markdown; its links stay inert here (no presenter).
        MarkdownView {
            Layout.fillWidth: true
            visible: card.screen.summaryExpanded
            markdown: card.screen.summaryText
            spacing: 4
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: card.screen.summaryExpanded = !card.screen.summaryExpanded
    }
}
