import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../TodoViews"
import "../ChatHeader"
import "../MainWindow"

// The page of the open project: header with build and run controls, the four figures, the chats
// that need the user, the to-do section and the recent work.
ScrollView {
    id: scroller
    property ProjectPageModel page
    property TodoSectionModel todoSection
    readonly property color controlViolet: Qt.rgba(0.62, 0.51, 0.93, 1)

    contentWidth: availableWidth
    contentHeight: content.implicitHeight + 64
    clip: true
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    ScrollPlace {
        flickable: scroller.contentItem as Flickable
        position: scroller.page ? scroller.page.scrollY : 0
        onMoved: y => { if (scroller.page) scroller.page.scrollY = y }
    }

    ColumnLayout {
        id: content
        x: 32
        y: 32
        width: scroller.availableWidth - 64
        spacing: 28

        // Header: title row and location row.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Label {
                    objectName: "projectName"
                    // Whole, in whole pixels up (a width rounded down elides the name); the
                    // row, when full, cuts it before the buttons, down to a stub.
                    Layout.fillWidth: true
                    Layout.preferredWidth: Math.ceil(implicitWidth)
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.minimumWidth: Math.min(Math.ceil(implicitWidth), 120)
                    text: scroller.page ? scroller.page.name : ""
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    font.pointSize: Theme.bodyPointSize * 2.3
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                    HoverHandler { id: nameHover }
                    ToolTip.visible: truncated && nameHover.hovered
                    ToolTip.text: text
                }
                WorkspaceGlyph {
                    objectName: "projectBadge"
                    name: scroller.page ? scroller.page.badge : ""
                    color: scroller.page && scroller.page.controlled ? scroller.controlViolet : Theme.accent
                    size: Theme.bodyPointSize + 5
                    Layout.topMargin: scroller.page && scroller.page.controlled ? 2 : 0
                    HoverHandler { id: badgeHover }
                    ToolTip.visible: badgeHover.hovered
                    ToolTip.text: scroller.page ? scroller.page.badgeHelp : ""
                    Accessible.name: scroller.page ? scroller.page.badgeHelp : ""
                }
                Item { Layout.fillWidth: true }
                RowLayout {
                    id: actions
                    // A layout fills by default: beside the filler it took the name's room.
                    Layout.fillWidth: false
                    spacing: 8
                BuildRunControls {
                    objectName: "buildRunControls"
                    controls: scroller.page ? scroller.page.buildRun : null
                }
                SymbolButton {
                    objectName: "projectSettingsButton"
                    symbol: "gearshape"
                    text: "Settings"
                    Accessible.name: "Settings"
                    enabled: scroller.page ? scroller.page.lockedHint.length === 0 : false
                    onClicked: scroller.page.openSettings()
                    DisabledHintOverlay {
                        anchors.fill: parent
                        hint: scroller.page ? scroller.page.lockedHint : ""
                    }
                }
                SymbolButton {
                    objectName: "newChatButton"
                    symbol: "plus"
                    text: "New chat"
                    Accessible.name: "New chat"
                    highlighted: true
                    enabled: scroller.page ? scroller.page.lockedHint.length === 0 : false
                    onClicked: scroller.page.newChat()
                    DisabledHintOverlay {
                        anchors.fill: parent
                        hint: scroller.page ? scroller.page.lockedHint : ""
                    }
                }
                }
            }
            // A positioner, not a layout: it follows its items' visibility at once, also when
            // the page was out of sight while the project changed.
            Row {
                spacing: 6
                Label {
                    objectName: "controlActive"
                    visible: scroller.page ? scroller.page.controlled : false
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Kelvane Control active"
                    textFormat: Text.PlainText
                    color: scroller.controlViolet
                    font.weight: Font.DemiBold
                }
                WorkspaceGlyph {
                    visible: scroller.page ? !scroller.page.controlled : false
                    anchors.verticalCenter: parent.verticalCenter
                    name: "folder"
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "projectPath"
                    visible: scroller.page ? !scroller.page.controlled : false
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, content.width * 0.6)
                    text: scroller.page ? scroller.page.rootPath : ""
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                    elide: Text.ElideMiddle
                    HoverHandler { id: pathHover }
                    ToolTip.visible: truncated && pathHover.hovered
                    ToolTip.text: text
                }
                MetaText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u00B7"
                    font.pointSize: Theme.captionPointSize
                }
                WorkspaceGlyph {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "arrow.triangle.branch"
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "projectBranch"
                    anchors.verticalCenter: parent.verticalCenter
                    text: scroller.page ? scroller.page.defaultBranch : ""
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize
                }
            }
        }

        // The figures.
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            StatTile {
                objectName: "chatsTile"
                Layout.fillWidth: true
                value: scroller.page ? scroller.page.chatCount : 0
                label: "Chats"
                icon: "bubble.left.and.bubble.right"
            }
            StatTile {
                objectName: "activeTile"
                Layout.fillWidth: true
                value: scroller.page ? scroller.page.activeCount : 0
                label: "Active"
                icon: "bolt"
            }
            StatTile {
                objectName: "needsYouTile"
                Layout.fillWidth: true
                value: scroller.page ? scroller.page.needsYouCount : 0
                label: "Needs you"
                icon: "hand.raised"
                tinted: value > 0
            }
            StatTile {
                objectName: "changedFilesTile"
                Layout.fillWidth: true
                value: scroller.page ? scroller.page.changedFiles : 0
                label: "Changed files"
                icon: "doc.on.doc"
            }
        }

        // The chats that need the user.
        ColumnLayout {
            objectName: "attentionSection"
            Layout.fillWidth: true
            visible: scroller.page ? scroller.page.hasAttention : false
            spacing: 12
            SectionHeading { text: "Needs your attention" }
            PageCard {
                Layout.fillWidth: true
                implicitHeight: attentionColumn.implicitHeight
                border.color: Qt.rgba(Theme.attention.r, Theme.attention.g, Theme.attention.b, 0.28)
                ColumnLayout {
                    id: attentionColumn
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: scroller.page ? scroller.page.attention : null
                        delegate: ColumnLayout {
                            required property int index
                            required property string chatID
                            required property string title
                            required property string statusLabel
                            required property string dotRole
                            required property string ago
                            required property string branch
                            required property string diffText
                            Layout.fillWidth: true
                            spacing: 0
                            Rectangle {
                                visible: parent.index > 0
                                Layout.fillWidth: true
                                implicitHeight: 1
                                color: Theme.hairline
                            }
                            AttentionRow {
                                Layout.fillWidth: true
                                chatID: parent.chatID
                                title: parent.title
                                statusLabel: parent.statusLabel
                                dotRole: parent.dotRole
                                ago: parent.ago
                                branch: parent.branch
                                diffText: parent.diffText
                                onOpenRequested: id => scroller.page.openChat(id)
                            }
                        }
                    }
                }
            }
        }

        // The to-do section of the project goes here.
        Item {
            objectName: "projectTodoSlot"
            Layout.fillWidth: true
            visible: children.length > 0
            implicitHeight: childrenRect.height
            Loader {
                width: parent.width
                active: scroller.todoSection !== null
                sourceComponent: ProjectTodoSection { section: scroller.todoSection }
            }
        }

        // Recent work.
        ColumnLayout {
            objectName: "recentSection"
            Layout.fillWidth: true
            spacing: 12
            SectionHeading { text: "Recent work" }
            PageCard {
                objectName: "recentCard"
                visible: scroller.page ? !scroller.page.recentEmpty : false
                Layout.fillWidth: true
                implicitHeight: recentColumn.implicitHeight
                ColumnLayout {
                    id: recentColumn
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: scroller.page ? scroller.page.recent : null
                        delegate: ColumnLayout {
                            required property int index
                            required property string chatID
                            required property string title
                            required property string dotRole
                            required property string ago
                            required property var digest
                            Layout.fillWidth: true
                            spacing: 0
                            Rectangle {
                                visible: parent.index > 0
                                Layout.fillWidth: true
                                implicitHeight: 1
                                color: Theme.hairline
                            }
                            RecentWorkEntry {
                                Layout.fillWidth: true
                                chatID: parent.chatID
                                title: parent.title
                                dotRole: parent.dotRole
                                ago: parent.ago
                                digest: parent.digest
                                onOpenRequested: id => scroller.page.openChat(id)
                            }
                        }
                    }
                }
            }
            PageCard {
                objectName: "recentEmpty"
                visible: scroller.page ? scroller.page.recentEmpty : true
                Layout.fillWidth: true
                radius: 14
                implicitHeight: emptyColumn.implicitHeight + 36
                ColumnLayout {
                    id: emptyColumn
                    x: 18
                    y: 18
                    width: parent.width - 36
                    spacing: 6
                    Label {
                        text: "No chats yet"
                        textFormat: Text.PlainText
                        color: Theme.primaryText
                        font.weight: Font.Medium
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Start one with the New chat button above, or the + next to this project in the sidebar."
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                        font.pointSize: Theme.captionPointSize
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
        Item { Layout.preferredHeight: 4 }
    }
}
