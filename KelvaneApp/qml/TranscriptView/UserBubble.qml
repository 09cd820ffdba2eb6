import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The user's message at the trailing edge: attachments above it as thumbnails or file cards,
// the text collapsed to twelve lines while long, and a revert button on hover.
Item {
    id: bubble
    objectName: "userBubble"
    required property var row
    property TranscriptRowPresenter presenter
    property bool localExpanded: false
    readonly property bool expanded: presenter ? row.expanded === true : localExpanded
    readonly property bool hasText: (row.text || "") !== ""
    readonly property bool limited: row.isLong === true && !expanded
    // The chat's, from the presenter (a bubble drawn alone gets it in its row).
    readonly property bool canRevert: presenter ? presenter.revertAvailable : row.canRevert === true
    implicitHeight: stack.implicitHeight

    HoverHandler {
        id: hover
    }

    ColumnLayout {
        id: stack
        anchors.right: parent.right
        width: parent.width
        spacing: 3

        ColumnLayout {
            Layout.alignment: Qt.AlignRight
            Layout.bottomMargin: bubble.hasText ? 3 : 0
            visible: (bubble.row.attachments || []).length > 0
            spacing: 6
            Repeater {
                model: bubble.row.attachments || []
                delegate: AttachmentPreview {
                    required property var modelData
                    Layout.alignment: Qt.AlignRight
                    facts: modelData
                    worktreeRoot: bubble.row.worktreeRoot || ""
                }
            }
        }

        Rectangle {
            objectName: "bubbleBody"
            Layout.alignment: Qt.AlignRight
            visible: bubble.hasText
            readonly property real maxWidth: Math.max(0, bubble.width - 40)
            implicitWidth: Math.min(maxWidth, measure.implicitWidth + 20)
            implicitHeight: body.height + 12
            radius: 10
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.22)

            // Two copies laid out at the bubble's width but never drawn: limited to twelve lines
            // and unlimited; the toggle shows only when the limit hides something.
            Text {
                id: measure
                visible: false
                text: bubble.row.text || ""
                textFormat: Text.PlainText
            }
            Text {
                id: collapsedProbe
                visible: false
                width: body.width
                text: bubble.row.isLong === true ? (bubble.row.text || "") : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 12
            }
            Text {
                id: fullProbe
                visible: false
                width: body.width
                text: bubble.row.isLong === true ? (bubble.row.text || "") : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            TextEdit {
                id: body
                objectName: "bubbleText"
                x: 10
                y: 6
                width: parent.width - 20
                height: bubble.limited ? Math.min(implicitHeight, collapsedProbe.implicitHeight) : implicitHeight
                clip: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: bubble.row.text || ""
                color: Theme.primaryText
                selectionColor: Theme.selection
                selectedTextColor: Theme.selectedText
            }
        }

        Label {
            objectName: "bubbleToggle"
            Layout.alignment: Qt.AlignRight
            Layout.rightMargin: 2
            visible: bubble.row.isLong === true && fullProbe.implicitHeight > collapsedProbe.implicitHeight + 0.5
            text: bubble.expanded ? "Show less" : "Show more"
            font.pointSize: Theme.captionPointSize
            font.weight: Font.Medium
            color: Theme.accent
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    if (bubble.presenter)
                        bubble.presenter.toggle(bubble.row.itemId, "")
                    else
                        bubble.localExpanded = !bubble.localExpanded
                }
            }
        }

        TranscriptGlyph {
            objectName: "bubbleRevert"
            Layout.alignment: Qt.AlignRight
            Layout.rightMargin: 2
            visible: bubble.canRevert
            opacity: hover.hovered ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
            name: "arrow.uturn.backward"
            color: Theme.secondaryText
            ToolTip.visible: revertArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: "Revert to here: delete this and all later messages and put this message back in the composer to edit. The agent forgets the reverted turns; your files are left as-is."
            MouseArea {
                id: revertArea
                anchors.fill: parent
                anchors.margins: -4
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: if (bubble.presenter) bubble.presenter.requestRevert(bubble.row.seq)
            }
        }
    }

    // One attachment: a thumbnail decoded off the main thread, or a file card; a click opens
    // the file when it is really there (checked again in C++).
    component AttachmentPreview: Item {
        id: preview
        property var facts: ({})
        property string worktreeRoot
        readonly property bool showsImage: thumbnail.status === Image.Ready
        readonly property size shownSize: UserBubbleActions.thumbnailSize(thumbnail.implicitWidth, thumbnail.implicitHeight)
        implicitWidth: showsImage ? imageColumn.implicitWidth : card.implicitWidth
        implicitHeight: showsImage ? imageColumn.implicitHeight : card.implicitHeight

        Image {
            id: thumbnail
            visible: false
            asynchronous: true
            // Decoded at most at twice the thumbnail box, so a large photo never loads whole.
            sourceSize: Qt.size(520, 400)
            source: preview.facts.thumbnailSource || ""
        }
        ColumnLayout {
            id: imageColumn
            visible: preview.showsImage
            spacing: 3
            Rectangle {
                objectName: "attachmentThumbnail"
                implicitWidth: preview.shownSize.width
                implicitHeight: preview.shownSize.height
                radius: 10
                color: "transparent"
                border.width: 1
                border.color: Theme.hairline
                clip: true
                Image {
                    anchors.fill: parent
                    anchors.margins: 1
                    source: thumbnail.source
                    sourceSize: thumbnail.sourceSize
                    asynchronous: true
                    fillMode: Image.PreserveAspectFit
                }
            }
            NameAndType {
                Layout.maximumWidth: Math.min(190, preview.shownSize.width)
                facts: preview.facts
            }
        }
        Rectangle {
            id: card
            objectName: "attachmentCard"
            visible: !preview.showsImage
            implicitWidth: cardRow.implicitWidth + 22
            implicitHeight: cardRow.implicitHeight + 16
            radius: 10
            color: Theme.surface
            border.width: 1
            border.color: Theme.hairline
            RowLayout {
                id: cardRow
                anchors.centerIn: parent
                spacing: 9
                TranscriptGlyph {
                    Layout.preferredWidth: 30
                    name: "doc"
                    size: Theme.bodyPointSize * 1.6
                    color: Theme.secondaryText
                }
                NameAndType {
                    Layout.maximumWidth: 190
                    facts: preview.facts
                }
            }
        }
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: preview.facts.fileExists ? Qt.PointingHandCursor : Qt.ArrowCursor
            ToolTip.visible: containsMouse
            ToolTip.delay: 600
            ToolTip.text: preview.facts.help || ""
            onClicked: if (preview.facts.fileExists) UserBubbleActions.openAttachment(preview.worktreeRoot, preview.facts.relativePath)
        }
    }

    component NameAndType: ColumnLayout {
        id: nameAndType
        property var facts: ({})
        spacing: 1
        Text {
            Layout.fillWidth: true
            text: nameAndType.facts.displayName || ""
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pointSize: Theme.captionPointSize
            font.weight: Font.Medium
            color: Theme.primaryText
        }
        Text {
            Layout.fillWidth: true
            text: nameAndType.facts.typeLabel || ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pointSize: Theme.captionPointSize * 0.9
            color: Theme.secondaryText
        }
    }
}
