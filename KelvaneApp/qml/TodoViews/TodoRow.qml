import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One idea: its badge (while sorted by impact) or a light bulb, its summary and text, the
// Dispatch control and the overflow menu. The idea block is the drag source; a drag carries
// the to-do's id as plain text and nothing else.
Item {
    id: row
    objectName: "todoRow"
    required property TodoSectionModel section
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

    implicitHeight: layout.implicitHeight + 16
    implicitWidth: layout.implicitWidth + 24

    RowLayout {
        id: layout
        x: 12
        y: 8
        width: row.width - 24
        spacing: 10

        Item {
            id: idea
            objectName: "todoIdea"
            Layout.fillWidth: true
            implicitHeight: ideaRow.implicitHeight
            implicitWidth: ideaRow.implicitWidth

            RowLayout {
                id: ideaRow
                width: parent.width
                spacing: 10
                TriageLabelCell {
                    visible: row.badged
                    Layout.alignment: Qt.AlignTop
                    labels: row.section.levelLabels
                    label: row.badgeLabel
                    tint: row.badgeColor
                    help: row.badgeHelp
                }
                IconGlyph {
                    objectName: "lightbulb"
                    visible: !row.badged
                    Layout.alignment: Qt.AlignTop
                    name: "lightbulb"
                    color: Theme.secondaryText
                    size: Theme.bodyPointSize
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    RowLayout {
                        visible: row.summary.length > 0
                        Layout.fillWidth: true
                        spacing: 4
                        IconGlyph {
                            name: "sparkles"
                            color: Theme.accent
                            size: Theme.captionPointSize - 1
                            Layout.alignment: Qt.AlignTop
                            HoverHandler { id: sparkleHover }
                            ToolTip.visible: sparkleHover.hovered
                            ToolTip.text: "Summarized — the full text below is used as the prompt"
                        }
                        Label {
                            objectName: "todoSummary"
                            Layout.fillWidth: true
                            text: row.summary
                            textFormat: Text.PlainText
                            color: Theme.primaryText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                    Label {
                        objectName: "todoText"
                        Layout.fillWidth: true
                        text: row.text
                        textFormat: Text.PlainText
                        color: row.summary.length > 0 ? Theme.secondaryText : Theme.primaryText
                        font.pointSize: row.summary.length > 0 ? Theme.captionPointSize : Theme.bodyPointSize
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
            }

            // What moves under the pointer while the idea is dragged.
            Rectangle {
                id: dragProxy
                objectName: "todoDragProxy"
                readonly property string dragText: row.todoID
                visible: grab.drag.active
                width: Math.min(ideaRow.width, 280)
                height: proxyText.implicitHeight + 12
                radius: 8
                color: Theme.surface
                border.color: Theme.accent
                opacity: 0.92
                Drag.active: grab.drag.active
                Drag.hotSpot.x: 12
                Drag.hotSpot.y: height / 2
                Drag.keys: ["text/plain"]
                Drag.mimeData: ({"text/plain": row.todoID})
                Text {
                    id: proxyText
                    x: 8
                    y: 6
                    width: parent.width - 16
                    text: row.summary.length > 0 ? row.summary : row.text
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    elide: Text.ElideRight
                }
            }

            MouseArea {
                id: grab
                objectName: "todoGrab"
                anchors.fill: parent
                cursorShape: drag.active ? Qt.ClosedHandCursor : Qt.OpenHandCursor
                drag.target: dragProxy
                drag.threshold: 6
                onPressed: mouse => {
                    dragProxy.x = mouse.x - dragProxy.Drag.hotSpot.x
                    dragProxy.y = mouse.y - dragProxy.Drag.hotSpot.y
                }
                onReleased: {
                    if (drag.active)
                        dragProxy.Drag.drop()
                    dragProxy.x = 0
                    dragProxy.y = 0
                }
            }
        }

        // Dispatch: into the idea's project, or a project picked from the menu, or not at all.
        Button {
            id: dispatch
            objectName: "dispatchButton"
            Layout.alignment: Qt.AlignVCenter
            enabled: row.dispatchForm !== "unavailable"
            text: "Dispatch"
            Accessible.name: "Dispatch"
            Accessible.description: row.dispatchHelp
            hoverEnabled: true
            ToolTip.visible: hovered && !MenuWatch.menuOpen
            ToolTip.delay: 600
            ToolTip.text: row.dispatchHelp
            contentItem: RowLayout {
                spacing: 4
                IconGlyph {
                    name: "paperplane.fill"
                    color: Theme.primaryText
                    size: Theme.captionPointSize
                }
                Label {
                    text: "Dispatch"
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                }
                IconGlyph {
                    visible: row.dispatchForm === "menu"
                    name: "chevron.down"
                    color: Theme.secondaryText
                    size: Theme.captionPointSize - 2
                }
            }
            onClicked: row.dispatchForm === "direct" ? row.section.dispatch(row.todoID) : dispatchMenu.popup(dispatch, 0, dispatch.height)
            // The direct form is the prominent one: a grey fill; the others only a border.
            background: Rectangle {
                implicitWidth: 80
                implicitHeight: 26
                radius: 6
                color: row.dispatchForm === "direct"
                       ? Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, dispatch.down ? 0.32 : 0.2)
                       : (dispatch.down ? Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.12) : "transparent")
                border.width: dispatch.visualFocus ? 2 : 1
                border.color: dispatch.visualFocus ? Theme.accent : Theme.hairline
            }
            // A disabled button takes no hover: its reason shows from an overlay.
            Item {
                anchors.fill: parent
                visible: !dispatch.enabled
                HoverHandler { id: unavailableHover }
                ToolTip.visible: unavailableHover.hovered
                ToolTip.delay: 600
                ToolTip.text: row.dispatchHelp
            }
            TodoMenu {
                id: dispatchMenu
                objectName: "dispatchMenu"
                entries: row.dispatchProjects
                onChosen: entry => row.section.dispatchTo(row.todoID, entry.projectID)
            }
        }

        ToolButton {
            id: more
            objectName: "todoMoreButton"
            Layout.alignment: Qt.AlignVCenter
            Accessible.name: "More actions"
            hoverEnabled: true
            ToolTip.visible: hovered && !MenuWatch.menuOpen
            ToolTip.delay: 600
            ToolTip.text: "More actions"
            contentItem: IconGlyph {
                name: "ellipsis"
                color: Theme.secondaryText
                size: Theme.bodyPointSize
            }
            onClicked: moreMenu.popup(more, 0, more.height)

            ThemedMenu {
                id: moreMenu
                objectName: "todoMoreMenu"
                MenuItem {
                    objectName: "editItem"
                    text: "Edit…"
                    onTriggered: row.section.edit(row.todoID)
                }
                TodoMenu {
                    id: moveMenu
                    objectName: "moveMenu"
                    title: "Move to"
                    entries: row.moveEntries
                    onChosen: entry => row.section.moveTo(row.todoID, entry.projectID)
                }
                MenuItem {
                    objectName: "doneItem"
                    text: "Mark done"
                    onTriggered: row.section.markDone(row.todoID)
                }
                MenuSeparator {}
                MenuItem {
                    objectName: "deleteItem"
                    text: "Delete"
                    contentItem: Text {
                        text: "Delete"
                        textFormat: Text.PlainText
                        color: Theme.danger
                        verticalAlignment: Text.AlignVCenter
                    }
                    onTriggered: row.section.remove(row.todoID)
                }
            }
        }
    }
}
