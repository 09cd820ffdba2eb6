import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The offer to move the default model off a provider with an incident, or the notice while
// the switch stands. Takes no space when there is nothing to say.
Rectangle {
    id: root
    objectName: "failoverBanner"
    required property FailoverBannerModel model
    readonly property color tint: model.role === "accent" ? Theme.accent : Theme.attention

    visible: model.mode !== "none"
    implicitHeight: visible ? row.implicitHeight + 24 : 0
    radius: 12
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.10)
    border.width: 1
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.35)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        IconGlyph {
            Layout.alignment: Qt.AlignTop
            name: root.model.icon
            size: Theme.bodyPointSize
            color: root.tint
        }
        Label {
            objectName: "failoverMessage"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: root.model.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.primaryText
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            spacing: 6
            // Plain text: it names a model, which may come from a provider.
            SymbolButton {
                objectName: "failoverAction"
                Layout.alignment: Qt.AlignRight
                text: root.model.actionTitle
                highlighted: true
                onClicked: root.model.mode === "engaged" ? root.model.switchBack() : root.model.accept()
            }
            Button {
                objectName: "failoverDismiss"
                Layout.alignment: Qt.AlignRight
                visible: root.model.mode === "offer"
                text: "Dismiss"
                flat: true
                font.pointSize: Theme.captionPointSize
                onClicked: root.model.dismiss()
            }
        }
    }
}
