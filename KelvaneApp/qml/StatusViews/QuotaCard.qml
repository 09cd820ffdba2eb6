import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The home page's Usage card: the 5-hour and weekly allowances as bars with their resets, the
// last rate-limit report when no usage is known, else a waiting line.
Rectangle {
    id: root
    objectName: "quotaCard"
    required property QuotaModel model
    // The activity column's height while the two stand side by side; 0: natural height.
    property real matchHeight: 0

    function roleColor(role) {
        return role === "usageBar" ? Theme.usageBar : role === "attention" ? Theme.attention
             : role === "danger" ? Theme.danger : role === "accent" ? Theme.accent : Theme.secondaryText
    }

    implicitHeight: Math.max(column.implicitHeight + 32, matchHeight > 0 ? matchHeight : 0)
    radius: 12
    color: Theme.surface
    border.width: 1
    border.color: Theme.hairline

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 12

        RowLayout {
            spacing: 6
            IconGlyph { name: "gauge.with.dots.needle.67percent"; size: Theme.bodyPointSize; color: Theme.secondaryText }
            Label {
                text: "Usage"
                textFormat: Text.PlainText
                font.pointSize: Theme.bodyPointSize + 1
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
        }

        ColumnLayout {
            objectName: "quotaRows"
            Layout.fillWidth: true
            visible: root.model.cardBody === "windows"
            spacing: 14
            Repeater {
                model: root.model.cardRows
                ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        IconGlyph { name: modelData.icon; size: Theme.captionPointSize; color: Theme.secondaryText }
                        Label {
                            text: modelData.title
                            textFormat: Text.PlainText
                            color: Theme.primaryText
                        }
                        Item { Layout.fillWidth: true }
                        Label {
                            objectName: "quotaPercent_" + modelData.id
                            text: modelData.percent
                            textFormat: Text.PlainText
                            font.weight: Font.DemiBold
                            color: root.roleColor(modelData.role)
                        }
                    }
                    Rectangle {
                        id: track
                        Layout.fillWidth: true
                        implicitHeight: 6
                        radius: 3
                        color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.18)
                        Rectangle {
                            objectName: "quotaBar_" + modelData.id
                            height: parent.height
                            radius: 3
                            width: Math.max(3, track.width * modelData.fraction)
                            color: root.roleColor(modelData.role)
                        }
                    }
                    Label {
                        visible: modelData.resetText.length > 0
                        text: modelData.resetText
                        textFormat: Text.PlainText
                        font.pointSize: Theme.captionPointSize - 1
                        color: Theme.secondaryText
                    }
                }
            }
        }

        RowLayout {
            visible: root.model.cardBody === "rateLimit"
            spacing: 6
            IconGlyph { name: root.model.cardStatusIcon; size: Theme.bodyPointSize; color: root.roleColor(root.model.cardStatusRole) }
            Label {
                objectName: "quotaStatus"
                text: root.model.cardStatusText
                textFormat: Text.PlainText
                color: Theme.secondaryText
            }
        }

        Label {
            objectName: "quotaWaiting"
            visible: root.model.cardBody === "waiting"
            text: "Checking subscription usage…"
            textFormat: Text.PlainText
            color: Theme.secondaryText
        }
        RowLayout {
            visible: root.model.cardBody === "failed"
            spacing: 8
            Label {
                objectName: "quotaFailed"
                Layout.fillWidth: true
                text: root.model.failureText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.secondaryText
            }
            Button {
                objectName: "quotaRetry"
                text: "Try Again"
                onClicked: root.model.retry()
            }
        }
    }
}
