import QtQuick
import Kelvane

// What became of a tool call's approval, in the collapsed row: its mark and its word.
Row {
    id: badge
    objectName: "approvalBadge"
    required property var row
    readonly property color tone: colors.of(row.approvalColor || "")
    visible: (row.approval || "") !== ""
    spacing: 4
    RowColors { id: colors }

    TranscriptGlyph {
        name: badge.row.approvalIcon || ""
        color: badge.tone
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        objectName: "approvalBadgeText"
        text: badge.row.approvalText || ""
        textFormat: Text.PlainText
        color: badge.tone
        font.pointSize: Theme.captionPointSize
        font.weight: Font.Medium
        anchors.verticalCenter: parent.verticalCenter
    }
}
