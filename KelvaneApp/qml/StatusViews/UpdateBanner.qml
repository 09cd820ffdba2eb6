import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The card at the top of the sidebar for an update found in the background: the offer, the
// download, the restart. Takes no space while there is none.
Item {
    id: root
    objectName: "updateBanner"
    required property AppUpdater updater

    visible: updater.bannerForm !== "none"
    implicitHeight: visible ? card.implicitHeight + 8 : 0

    Rectangle {
        id: card
        x: 8
        y: 8
        width: parent.width - 16
        implicitHeight: row.implicitHeight + 14
        radius: 9
        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.1)
        border.width: 1
        border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.3)

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.topMargin: 7
            anchors.bottomMargin: 7
            spacing: 8
            BusyIndicator {
                visible: root.updater.bannerForm === "downloading"
                running: visible
                implicitWidth: 16
                implicitHeight: 16
            }
            IconGlyph {
                visible: root.updater.bannerForm !== "downloading"
                name: root.updater.bannerForm === "available" ? "arrow.down.circle.fill" : "arrow.triangle.2.circlepath"
                color: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Label {
                    objectName: "updateTitle"
                    text: root.updater.bannerTitle
                    textFormat: Text.PlainText
                    font.pointSize: Theme.captionPointSize
                    font.weight: Font.DemiBold
                    color: Theme.primaryText
                }
                Label {
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: root.updater.bannerDetail
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pointSize: Theme.captionPointSize - 1
                    color: Theme.secondaryText
                }
            }
            IconGlyph {
                visible: root.updater.bannerForm === "available"
                name: "chevron.right"
                color: Theme.secondaryText
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: root.updater.bannerForm === "available"
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: root.updater.installSidebarUpdate()
        }
    }
}
