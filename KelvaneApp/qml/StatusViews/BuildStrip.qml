import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The strip across the top of the detail column on every build but a release, which gives
// it no space at all.
Rectangle {
    id: root
    objectName: "buildStrip"
    required property BuildBannerModel model
    readonly property color ink: model.ink

    visible: model.shown
    implicitHeight: visible ? row.implicitHeight + 10 : 0
    color: model.fill

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 5
        anchors.bottomMargin: 5
        spacing: 8
        Item { Layout.fillWidth: true }
        IconGlyph { name: root.model.icon; size: Theme.bodyPointSize + 2; color: root.ink }
        Label {
            text: root.model.title
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            color: root.ink
        }
        Item { Layout.minimumWidth: 12; Layout.preferredWidth: 24 }
        Label {
            objectName: "buildLabel"
            text: root.model.buildLabel
            textFormat: Text.PlainText
            font.family: "monospace"
            font.pointSize: Theme.captionPointSize
            color: root.ink
        }
        Label {
            text: "EXPERIMENTAL"
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize - 1
            font.weight: Font.Black
            font.letterSpacing: 0.9
            color: root.ink
            leftPadding: 6
            rightPadding: 6
            topPadding: 2
            bottomPadding: 2
            background: Rectangle { radius: height / 2; color: root.model.pill }
        }
        Item { Layout.fillWidth: true }
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 500
    ToolTip.text: root.model.tooltip
}
