import QtQuick
import QtQuick.Layouts
import Kelvane

// The open chat, top to bottom: header, transcript, the first pending request's bar, composer.
Item {
    id: chat
    required property ChatScreenModel screen

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ChatHeader {
            Layout.fillWidth: true
            screen: chat.screen
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }
        TranscriptPane {
            Layout.fillWidth: true
            Layout.fillHeight: true
            screen: chat.screen
        }
        ApprovalBarArea {
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            screen: chat.screen
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            implicitHeight: 1
            color: Theme.hairline
        }
        Composer {
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            screen: chat.screen
        }
    }
}
