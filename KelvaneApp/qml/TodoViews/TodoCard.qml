import QtQuick
import QtQuick.Controls
import Kelvane

// The rows of one group on a card, a divider between rows; rows that come, go or change place
// (the impact sort) move with a short spring.
Rectangle {
    id: card
    objectName: "todoCard"
    required property TodoSectionModel section
    property var rows
    property bool highlighted: false

    color: Theme.surface
    radius: 12
    border.width: highlighted ? 2 : 1
    border.color: highlighted ? Theme.accent : Theme.hairline
    implicitHeight: column.implicitHeight

    Column {
        id: column
        width: card.width
        Repeater {
            model: card.rows
            delegate: Column {
                id: entry
                required property string todoID
                required property string text
                required property string summary
                required property bool badged
                required property string badgeLabel
                required property color badgeColor
                required property string badgeHelp
                required property string dispatchForm
                required property string dispatchHelp
                required property var dispatchProjects
                required property var moveEntries
                required property bool last
                width: column.width
                TodoRow {
                    width: entry.width
                    section: card.section
                    todoID: entry.todoID
                    text: entry.text
                    summary: entry.summary
                    badged: entry.badged
                    badgeLabel: entry.badgeLabel
                    badgeColor: entry.badgeColor
                    badgeHelp: entry.badgeHelp
                    dispatchForm: entry.dispatchForm
                    dispatchHelp: entry.dispatchHelp
                    dispatchProjects: entry.dispatchProjects
                    moveEntries: entry.moveEntries
                }
                Rectangle {
                    objectName: "rowDivider"
                    visible: !entry.last
                    x: 12
                    width: entry.width - 24
                    height: 1
                    color: Theme.hairline
                }
            }
        }
        move: Transition {
            NumberAnimation { properties: "y"; duration: 380; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
        }
    }
}
