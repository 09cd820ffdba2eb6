import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../ChatHeader"

// The top band of the chat screen: the title with its rename, and the status line of the open
// chat (dot and word, tokens, turn clock, diff, autoship and lock-wait pills).
Item {
    id: root
    objectName: "chatHeader"
    required property ChatScreenModel screen
    implicitHeight: row.implicitHeight + 24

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

        ColumnLayout {
            Layout.fillWidth: true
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
            }

            RowLayout {
                objectName: "statusLine"
                visible: header.hasChat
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
                Label {
                    objectName: "diffSummary"
                    visible: header.diffText.length > 0
                    text: header.diffText
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.family: "monospace"
                    font.pointSize: Theme.captionPointSize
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

        ToolButton {
            objectName: "renameButton"
            Layout.alignment: Qt.AlignVCenter
            text: ChatHeaderGlyphs.glyph("pencil")
            font.pointSize: Theme.bodyPointSize + 1
            palette.buttonText: Theme.secondaryText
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
