import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One chat: status dot or hourglass, star, title, second line, warning, approval mark, diff
// counts and unread dot, over its selection and attention or unseen fill.
Item {
    id: row
    required property SidebarModel sidebar
    required property string key
    required property string sessionID
    required property string text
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
    required property var menu
    required property real rowOpacity
    required property bool rowEnabled

    objectName: "chatRow-" + key
    // Reached with Tab; Return or Space opens the chat, the menu key its menu.
    activeFocusOnTab: true
    Keys.onReturnPressed: row.sidebar.openChatFromKeyboard(row.sessionID)
    Keys.onEnterPressed: row.sidebar.openChatFromKeyboard(row.sessionID)
    Keys.onSpacePressed: row.sidebar.openChatFromKeyboard(row.sessionID)
    Keys.onMenuPressed: menu.popup()
    Accessible.role: Accessible.Button
    Accessible.name: row.text
    opacity: rowOpacity
    enabled: rowEnabled
    implicitHeight: content.implicitHeight + 12
    onImplicitHeightChanged: sidebar.sessionCardHeight = implicitHeight
    Component.onCompleted: sidebar.sessionCardHeight = implicitHeight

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

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => {
            if (mouse.button === Qt.RightButton)
                menu.popup()
            else
                row.sidebar.openChat(row.sessionID)
        }
    }
    FocusRing { inset: 1 }
    SidebarMenu {
        id: menu
        items: row.menu
        onTriggered: (action) => row.sidebar.triggerChatAction(row.sessionID, action)
    }
}
