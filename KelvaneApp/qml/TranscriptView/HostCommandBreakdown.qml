import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A host command explained: purpose and risk (approval card only), working folder, and the one
// invocation in detail or one line per invocation.
ColumnLayout {
    id: breakdown
    objectName: "hostCommandBreakdown"
    property var facts: ({})
    property color accent: Theme.accent
    spacing: 9

    Rectangle {
        objectName: "purposePanel"
        Layout.fillWidth: true
        visible: breakdown.facts.showsPurpose === true
        implicitHeight: purposeRow.implicitHeight + 18
        radius: 8
        color: Qt.rgba(breakdown.accent.r, breakdown.accent.g, breakdown.accent.b, 0.12)
        border.width: 1
        border.color: Qt.rgba(breakdown.accent.r, breakdown.accent.g, breakdown.accent.b, 0.22)
        RowLayout {
            id: purposeRow
            anchors.fill: parent
            anchors.leftMargin: 11
            anchors.rightMargin: 11
            anchors.topMargin: 9
            anchors.bottomMargin: 9
            spacing: 10
            TranscriptGlyph {
                Layout.preferredWidth: 22
                Layout.alignment: Qt.AlignTop
                name: "sparkles"
                size: Theme.bodyPointSize * 1.4
                color: breakdown.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                TextEdit {
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    text: breakdown.facts.purpose || ""
                    font.pointSize: Theme.bodyPointSize * 1.25
                    font.bold: true
                    color: Theme.primaryText
                }
                Text {
                    text: "Likely purpose \u00B7 inferred from the command"
                    font.pointSize: Theme.captionPointSize * 0.9
                    color: Theme.secondaryText
                }
            }
        }
        ToolTipArea {
            anchors.fill: parent
            tip: "Inferred by Kelvane from the command itself \u2014 not from anything the agent said."
        }
    }
    Rectangle {
        objectName: "riskBanner"
        Layout.fillWidth: true
        visible: breakdown.facts.showsPurpose === true && breakdown.facts.hasBanner === true
        implicitHeight: bannerRow.implicitHeight + 10
        radius: 6
        color: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.08)
        RowLayout {
            id: bannerRow
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 7
            TranscriptGlyph {
                Layout.preferredWidth: 16
                name: breakdown.facts.bannerSymbol || ""
                color: Theme.danger
            }
            Text {
                Layout.fillWidth: true
                text: breakdown.facts.bannerText || ""
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize
                color: Theme.danger
            }
        }
    }
    DetailLines {
        visible: (breakdown.facts.workingDirectoryLine || "") !== ""
        symbol: "folder"
        lines: [breakdown.facts.workingDirectoryLine || ""]
    }
    // One invocation in detail.
    Flow {
        Layout.fillWidth: true
        visible: breakdown.facts.singleInvocation === true
        spacing: 6
        Repeater {
            model: breakdown.facts.chips || []
            delegate: Rectangle {
                required property var modelData
                readonly property color chipColor: modelData.danger ? Theme.danger : breakdown.accent
                implicitWidth: chipText.implicitWidth + 12
                implicitHeight: chipText.implicitHeight + 4
                radius: height / 2
                color: modelData.filled ? Qt.rgba(chipColor.r, chipColor.g, chipColor.b, 0.16) : "transparent"
                border.width: modelData.filled ? 0 : 0.75
                border.color: Qt.rgba(chipColor.r, chipColor.g, chipColor.b, 0.4)
                Text {
                    id: chipText
                    anchors.centerIn: parent
                    text: modelData.text
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pointSize: Theme.captionPointSize * 0.9
                    color: chipColor
                }
            }
        }
    }
    Repeater {
        model: breakdown.facts.singleInvocation === true ? (breakdown.facts.details || []) : []
        delegate: DetailLines {
            required property var modelData
            symbol: modelData.symbol
            lines: modelData.lines
        }
    }
    // Two or more: one line each, at most seven.
    Repeater {
        model: breakdown.facts.steps || []
        delegate: RowLayout {
            required property var modelData
            Layout.fillWidth: true
            spacing: 8
            TranscriptGlyph {
                Layout.preferredWidth: 14
                name: modelData.symbol
                size: Theme.captionPointSize * 0.9
                color: modelData.danger ? Theme.danger : breakdown.accent
            }
            Text {
                text: modelData.headline
                textFormat: Text.PlainText
                font.family: "monospace"
                font.pointSize: Theme.captionPointSize
                font.bold: true
                color: Theme.primaryText
            }
            Text {
                Layout.fillWidth: true
                text: modelData.tail
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.family: "monospace"
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
        }
    }
    Text {
        visible: (breakdown.facts.overflow || "") !== ""
        Layout.leftMargin: 22
        text: breakdown.facts.overflow || ""
        textFormat: Text.PlainText
        font.pointSize: Theme.captionPointSize * 0.9
        color: Theme.secondaryText
        opacity: 0.7
    }

    component DetailLines: RowLayout {
        id: detail
        property string symbol
        property var lines: []
        Layout.fillWidth: true
        spacing: 7
        TranscriptGlyph {
            Layout.preferredWidth: 14
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            name: detail.symbol
            size: Theme.captionPointSize * 0.9
            color: Theme.secondaryText
            opacity: 0.7
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Repeater {
                model: detail.lines
                delegate: TextEdit {
                    required property string modelData
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    text: modelData
                    font.family: "monospace"
                    font.pointSize: Theme.captionPointSize
                    color: Theme.secondaryText
                }
            }
        }
    }
    component ToolTipArea: MouseArea {
        property string tip
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        ToolTip.visible: containsMouse
        ToolTip.text: tip
        ToolTip.delay: 600
    }
}
