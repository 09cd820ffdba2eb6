import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../ChatHeader"

// The top band of the chat screen: the title with its rename, where the chat works (project,
// branch, worktree), and the status line of the open
// chat (dot and word, tokens, turn clock, diff, autoship and lock-wait pills).
Item {
    id: root
    objectName: "chatHeader"
    required property ChatScreenModel screen
    // Clipped, the header is passed over by the hover the window delivers again at every frame
    // while the pointer is elsewhere; nothing in it draws outside it.
    clip: true
    implicitHeight: row.implicitHeight + 24

    // A caption of the chat's place; cut text, and the worktree, show all of it on hover.
    component PlaceText: Label {
        id: placeText
        property string hint
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        color: Theme.secondaryText
        font.pointSize: Theme.captionPointSize
        HoverHandler { id: placeHover }
        ToolTip.visible: placeHover.hovered && (placeText.truncated || placeText.hint.length > 0)
        ToolTip.delay: 600
        ToolTip.text: placeText.hint.length > 0 ? placeText.hint : placeText.text
    }

    ChatHeaderModel {
        id: header
        objectName: "chatHeaderModel"
        screen: root.screen
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        // The texts give way to the buttons: each place text elides down to nothing, and the
        // status line is cut at the header's edge, so the buttons stay inside the chat.
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 2

            Label {
                objectName: "chatTitle"
                Layout.fillWidth: true
                text: header.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.primaryText
                font.pointSize: Theme.bodyPointSize + 1
                font.weight: Font.DemiBold
                HoverHandler { id: titleHover }
                ToolTip.visible: titleHover.hovered && truncated
                ToolTip.delay: 600
                ToolTip.text: header.title
            }

            // Where the chat works: project, branch and worktree.
            // A row of fixed widths, not a layout: the widths change while the header is laid
            // out, and a layout then kept a caption at its earlier width, past the buttons.
            Row {
                id: workPlace
                objectName: "workPlace"
                visible: header.hasChat
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 4

                // Whole while the row has room; full, the worktree gives way first, then the
                // branch; where not even their stubs fit, the worktree goes, then the project.
                HeaderPlaces {
                    id: places
                    // The column's width. Each piece takes its separator or glyph and a gap after
                    // each item beside its caption.
                    room: texts.width
                    projectChrome: projectDot.implicitWidth + 2 * workPlace.spacing
                    branchChrome: branchGlyph.implicitWidth + workPlace.spacing
                    worktreeChrome: worktreeDot.implicitWidth + folderGlyph.implicitWidth + 3 * workPlace.spacing
                    projectNatural: header.projectText.length > 0 ? projectMetrics.advanceWidth : 0
                    branchNatural: branch.implicitWidth
                    worktreeNatural: header.worktreeText.length > 0 ? worktreeMetrics.advanceWidth : 0
                }
                // Measured apart: a caption hidden for lack of room has no size of its own.
                TextMetrics {
                    id: projectMetrics
                    font: project.font
                    text: header.projectText
                }
                TextMetrics {
                    id: worktreeMetrics
                    font: worktree.font
                    text: header.worktreeText
                }
                PlaceText {
                    id: project
                    objectName: "headerProject"
                    visible: places.projectShown
                    anchors.verticalCenter: parent.verticalCenter
                    width: places.projectWidth
                    text: header.projectText
                }
                Label {
                    id: projectDot
                    anchors.verticalCenter: parent.verticalCenter
                    visible: places.projectShown
                    text: "\u00B7"
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
                HeaderGlyph {
                    id: branchGlyph
                    anchors.verticalCenter: parent.verticalCenter
                    name: "arrow.triangle.branch"
                    color: Theme.secondaryText
                }
                PlaceText {
                    id: branch
                    objectName: "headerBranch"
                    anchors.verticalCenter: parent.verticalCenter
                    width: places.branchWidth
                    text: header.branchText
                    hint: header.branchHint
                }
                Label {
                    id: worktreeDot
                    anchors.verticalCenter: parent.verticalCenter
                    visible: places.worktreeShown
                    text: "\u00B7"
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
                HeaderGlyph {
                    id: folderGlyph
                    anchors.verticalCenter: parent.verticalCenter
                    visible: places.worktreeShown
                    name: "folder"
                    color: Theme.secondaryText
                }
                PlaceText {
                    id: worktree
                    objectName: "headerWorktree"
                    visible: places.worktreeShown
                    anchors.verticalCenter: parent.verticalCenter
                    width: places.worktreeWidth
                    text: header.worktreeText
                    hint: header.worktreeHint
                }
            }

            RowLayout {
                objectName: "statusLine"
                visible: header.hasChat
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                clip: true
                spacing: 6

                Rectangle {
                    objectName: "statusDot"
                    implicitWidth: 7
                    implicitHeight: 7
                    radius: 3.5
                    color: header.statusColor
                }
                Label {
                    objectName: "statusWord"
                    text: header.statusWord
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
                Label {
                    objectName: "tokenCounter"
                    visible: header.tokensText.length > 0
                    text: header.tokensText
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.family: "monospace"
                    font.pointSize: Theme.captionPointSize
                    HoverHandler { id: tokensHover }
                    ToolTip.visible: tokensHover.hovered
                    ToolTip.delay: 600
                    ToolTip.text: header.tokensHint
                }
                RowLayout {
                    objectName: "turnTimer"
                    visible: header.timerText.length > 0
                    spacing: 3
                    HeaderGlyph {
                        name: "clock"
                        color: Theme.secondaryText
                    }
                    Label {
                        text: header.timerText
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                        font.family: "monospace"
                        font.pointSize: Theme.captionPointSize
                    }
                    HoverHandler { id: timerHover }
                    ToolTip.visible: timerHover.hovered
                    ToolTip.delay: 600
                    ToolTip.text: header.timerHint
                }
                // The counts give way first, to an ellipsis, before the line is cut at the
                // header's buttons.
                Label {
                    objectName: "diffSummary"
                    visible: header.diffText.length > 0
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.maximumWidth: implicitWidth
                    text: header.diffText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.secondaryText
                    font.family: "monospace"
                    font.pointSize: Theme.captionPointSize
                    HoverHandler { id: diffHover }
                    ToolTip.visible: diffHover.hovered && truncated
                    ToolTip.delay: 600
                    ToolTip.text: header.diffText
                }
                HeaderPill {
                    objectName: "shipPill"
                    visible: header.shipPillShown
                    icon: header.shipPillIcon
                    text: header.shipPillTitle
                    hint: header.shipPillHint
                    tint: header.shipPillAttention ? Theme.attention : Theme.secondaryText
                }
                HeaderPill {
                    objectName: "waitingPill"
                    visible: header.waitingShown
                    icon: "hourglass"
                    text: header.waitingTitle
                    hint: header.waitingHint
                }
            }
        }

        ChatToolbarActions {
            Layout.alignment: Qt.AlignVCenter
            visible: header.hasChat
            screen: root.screen
        }

        ToolButton {
            objectName: "renameButton"
            Layout.alignment: Qt.AlignVCenter
            contentItem: HeaderGlyph {
                name: "pencil"
                size: Theme.bodyPointSize + 1
                color: Theme.secondaryText
            }
            flat: true
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: header.renameHint
            Accessible.name: header.renameHint
            onClicked: root.screen.beginRename()
            FocusRing {}
        }
    }
}
