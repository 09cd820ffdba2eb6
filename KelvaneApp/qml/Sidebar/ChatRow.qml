import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One chat: status dot or hourglass, star, title, second line, warning, approval mark, diff
// counts and unread dot, over its selection and attention or unseen fill. A drag to the right
// reveals the favourite action, which a full swipe performs; a drag to the left the archive
// (and, in a wide sidebar, the delete) buttons. A vertical drag scrolls the list.
SwipeDelegate {
    id: row
    required property SidebarModel sidebar
    required property string key
    required property string sessionID
    required text
    required property string projectName
    required property string statusLabel
    required property color statusColor
    required property color accentColor
    required property color attentionColor
    required property color successColor
    required property bool selected
    required property bool waitingForLock
    required property bool favorite
    required property bool unseen
    required property bool autoMode
    required property bool orchestra
    required property bool shippingBox
    required property string warning
    required property bool approvalMark
    required property string diffText
    required property string fill
    required property string menuActions
    required property var leadingSwipe
    required property var trailingSwipe
    required property real rowOpacity
    required property bool rowEnabled

    objectName: "chatRow-" + key
    // Reached with Tab; Return or Space opens the chat, the menu key its menu.
    activeFocusOnTab: true
    focusPolicy: Qt.TabFocus
    Keys.onReturnPressed: row.sidebar.openChatFromKeyboard(row.sessionID)
    Keys.onEnterPressed: row.sidebar.openChatFromKeyboard(row.sessionID)
    Keys.onSpacePressed: row.sidebar.openChatFromKeyboard(row.sessionID)
    Keys.onMenuPressed: menu.popup()
    Accessible.role: Accessible.Button
    Accessible.name: row.text
    opacity: rowOpacity
    enabled: rowEnabled
    padding: 0
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    implicitHeight: content.implicitHeight + 12
    onImplicitHeightChanged: sidebar.sessionCardHeight = implicitHeight
    Component.onCompleted: sidebar.sessionCardHeight = implicitHeight

    // A click opens the chat. On a row that stands open the delegate ends the click as canceled
    // instead, with the swipe still complete (a drag has made it incomplete by then): that closes it.
    onClicked: {
        if (row.swipe.position !== 0)
            row.swipe.close()
        else
            row.sidebar.openChat(row.sessionID)
    }
    onCanceled: {
        if (row.swipe.complete)
            row.swipe.close()
    }
    // Only the leading side acts on a full swipe; the trailing side stays open on its buttons.
    swipe.onCompleted: {
        if (row.swipe.position > 0 && row.leadingSwipe.length > 0)
            row.sidebar.triggerChatAction(row.sessionID, row.leadingSwipe[0].action)
        if (row.swipe.position > 0)
            row.swipe.close()
    }

    component SwipeButton: AbstractButton {
        id: action
        required property var modelData
        objectName: "swipe_" + modelData.action
        implicitWidth: Math.max(64, label.implicitWidth + 16)
        height: parent ? parent.height : implicitHeight
        Accessible.role: Accessible.Button
        Accessible.name: modelData.title
        background: Rectangle {
            color: action.modelData.destructive ? Theme.danger
                 : action.modelData.tint === "yellow" ? Theme.swipeFavouriteFill : Theme.swipeNeutralFill
        }
        contentItem: Column {
            spacing: 2
            topPadding: 4
            Glyph {
                anchors.horizontalCenter: parent.horizontalCenter
                name: action.modelData.icon
                color: "white"
                size: Theme.captionPointSize + 1
            }
            Label {
                id: label
                anchors.horizontalCenter: parent.horizontalCenter
                text: action.modelData.title
                textFormat: Text.PlainText
                color: "white"
                font.pointSize: Theme.captionPointSize - 1
            }
        }
        onClicked: {
            row.swipe.close()
            row.sidebar.triggerChatAction(row.sessionID, action.modelData.action)
        }
    }

    // The favourite strip runs the row's whole width: a full swipe performs it.
    swipe.left: Rectangle {
        objectName: "leadingSwipe"
        visible: row.swipe.position > 0
        width: row.width
        height: row.height
        radius: 6
        color: Theme.swipeFavouriteFill
        Row {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Glyph {
                anchors.verticalCenter: parent.verticalCenter
                name: row.leadingSwipe.length > 0 ? row.leadingSwipe[0].icon : ""
                color: "white"
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: row.leadingSwipe.length > 0 ? row.leadingSwipe[0].title : ""
                textFormat: Text.PlainText
                color: "white"
            }
        }
    }
    // In front of the row: the side items' own place is behind the delegate, and a press there
    // reaches the delegate first, which keeps it, so the buttons would never see a click.
    swipe.right: Row {
        objectName: "trailingSwipe"
        z: 1
        visible: row.swipe.position < 0
        anchors.right: parent.right
        height: row.height
        Repeater {
            model: row.trailingSwipe
            delegate: SwipeButton {}
        }
    }

    background: Item {
        // Opaque while the row is moved aside: the revealed action shows beside it, not through it.
        Rectangle {
            anchors.fill: parent
            visible: row.swipe.position !== 0
            color: Theme.sidebar
        }
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.bottomMargin: 1
            radius: 6
            visible: row.selected
            color: Theme.selection
        }
        Rectangle {
            id: attentionFill
            property bool pulsing: false
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.bottomMargin: 1
            radius: 6
            visible: row.fill === "attention"
            color: row.attentionColor
            opacity: pulsing ? row.sidebar.attentionHigh : row.sidebar.attentionLow
            Behavior on opacity {
                enabled: !row.sidebar.reduceMotion
                NumberAnimation { duration: 1300; easing.type: Easing.InOutQuad }
            }
            Timer {
                running: attentionFill.visible && !row.sidebar.reduceMotion
                interval: 1300
                repeat: true
                triggeredOnStart: true
                onTriggered: attentionFill.pulsing = !attentionFill.pulsing
            }
        }
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 1
            anchors.bottomMargin: 1
            radius: 6
            visible: row.fill === "unseen"
            color: row.successColor
            opacity: 0.18
        }
    }

    contentItem: Item {
        RowLayout {
            id: content
            x: 8
            width: row.width - 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6

            Item {
                Layout.preferredWidth: 8
                Layout.preferredHeight: 8
                Glyph {
                    visible: row.waitingForLock
                    anchors.centerIn: parent
                    name: "hourglass"
                    color: row.attentionColor
                    size: 7
                    Accessible.name: "Waiting for file access"
                }
                Rectangle {
                    visible: !row.waitingForLock
                    anchors.fill: parent
                    radius: 4
                    color: row.statusColor
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                RowLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Glyph {
                        visible: row.favorite
                        name: "star.fill"
                        color: "#f5c400"
                        size: Theme.captionPointSize - 1
                    }
                    ElidedLabel {
                        objectName: "chatTitle"
                        Layout.fillWidth: true
                        text: row.text
                        textFormat: Text.PlainText
                        color: row.selected ? Theme.selectedText : Theme.primaryText
                        font.weight: row.unseen ? Font.DemiBold : Font.Normal
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                RowLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    ElidedLabel {
                        visible: row.projectName.length > 0
                        Layout.maximumWidth: 120
                        text: row.projectName
                        textFormat: Text.PlainText
                        color: row.selected ? Theme.selectedSecondaryText : Theme.secondaryText
                        font.pointSize: Theme.captionPointSize - 1
                        elide: Text.ElideRight
                    }
                    Label {
                        visible: row.projectName.length > 0
                        text: "\u00B7"
                        textFormat: Text.PlainText
                        color: row.selected ? Theme.selectedSecondaryText : Theme.secondaryText
                        font.pointSize: Theme.captionPointSize - 1
                    }
                    Label {
                        text: row.statusLabel
                        textFormat: Text.PlainText
                        color: row.selected ? Theme.selectedSecondaryText : Theme.secondaryText
                        font.pointSize: Theme.captionPointSize - 1
                    }
                    Glyph {
                        visible: row.autoMode
                        name: "bolt.fill"
                        color: row.selected ? Theme.selectedText : row.accentColor
                        size: 6
                    }
                    Glyph {
                        visible: row.orchestra
                        name: "music.note.list"
                        color: Theme.orchestra
                        size: 6
                        Accessible.name: "Zezariruv"
                    }
                    Glyph {
                        visible: row.shippingBox
                        name: "shippingbox.fill"
                        color: row.selected ? Theme.selectedText : row.accentColor
                        size: 6
                        Accessible.name: "Autoship ran"
                    }
                    Item { Layout.fillWidth: true }
                }
            }
            Glyph {
                visible: row.warning.length > 0
                name: "exclamationmark.triangle.fill"
                color: row.attentionColor
                Accessible.name: row.warning
            }
            Glyph {
                visible: row.approvalMark
                name: "pause.circle.fill"
                color: row.attentionColor
                size: Theme.bodyPointSize
            }
            Label {
                visible: row.diffText.length > 0
                text: row.diffText
                textFormat: Text.PlainText
                color: row.selected ? Theme.selectedSecondaryText : Theme.secondaryText
                font.family: "monospace"
                font.pointSize: Theme.captionPointSize - 1
            }
            Rectangle {
                visible: row.unseen
                Layout.preferredWidth: 7
                Layout.preferredHeight: 7
                radius: 3.5
                color: row.selected ? Theme.selectedText : row.accentColor
                Accessible.name: "Unread \u2014 completed"
            }
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
    FocusRing { inset: 1 }
    SidebarMenu {
        id: menu
        // Built when it opens, and again while open when the row's actions change: a menu held
        // by every row would be taken into script at each change of its row (a turn's end).
        items: visible && row.menuActions !== "" ? row.sidebar.chatMenu(row.sessionID) : []
        onTriggered: (action) => row.sidebar.triggerChatAction(row.sessionID, action)
    }
}
