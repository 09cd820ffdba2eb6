import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The project's tovrix options and the promote button; shown for Control projects only. The
// options are working values that Save writes; promotion acts at once on the saved project.
SheetCard {
    id: card
    property ProjectSettingsModel settings
    readonly property TrunkCardModel model: settings ? settings.trunkCard : null
    visible: model ? model.shown : false

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        ThemedSwitch {
            id: toggle
            objectName: "tovrixToggle"
            Layout.alignment: Qt.AlignTop
            Accessible.name: card.model ? card.model.title : ""
            checked: card.settings ? card.settings.tovrixEnabled : false
            enabled: card.model ? card.model.toggleEnabled : false
            onToggled: card.settings.tovrixEnabled = checked
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                spacing: 6
                Label {
                    text: card.model ? card.model.title : ""
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    opacity: toggle.enabled ? 1 : 0.6
                }
                Label {
                    objectName: "tovrixBadge"
                    text: card.model ? card.model.badge : ""
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pointSize: Theme.captionPointSize - 1
                    font.weight: Font.Bold
                    leftPadding: 5
                    rightPadding: 5
                    topPadding: 1
                    bottomPadding: 1
                    background: Rectangle {
                        color: Theme.hairline
                        radius: height / 2
                    }
                }
            }
            SheetCaption { text: card.model ? card.model.caption : "" }
        }
    }
    SheetCaption {
        objectName: "tovrixUnavailableNote"
        visible: text.length > 0
        text: card.model ? card.model.unavailableNote : ""
    }
    ColumnLayout {
        objectName: "tovrixOptions"
        visible: card.model ? card.model.showsOptions : false
        Layout.fillWidth: true
        spacing: 10
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                Layout.fillWidth: true
                text: card.settings ? card.settings.tovrixKeepWarmLabel : ""
                textFormat: Text.PlainText
                color: Theme.primaryText
            }
            SpinBox {
                objectName: "keepWarmStepper"
                from: Math.min(1, value)
                to: Math.max(60, value)
                value: card.settings ? card.settings.tovrixKeepWarm : 4
                Accessible.name: "Keep-warm seconds"
                onValueModified: card.settings.tovrixKeepWarm = Math.max(1, Math.min(60, value))
            }
        }
        SheetCaption { text: card.model ? card.model.keepWarmCaption : "" }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                text: card.model ? card.model.prelandLabel : ""
                textFormat: Text.PlainText
                color: Theme.primaryText
            }
            TextField {
                objectName: "prelandField"
                Layout.fillWidth: true
                placeholderText: card.model ? card.model.prelandPlaceholder : ""
                text: card.settings ? card.settings.tovrixPrelandHook : ""
                Accessible.name: card.model ? card.model.prelandLabel : ""
                onTextEdited: card.settings.tovrixPrelandHook = text
            }
        }
        SheetCaption { text: card.model ? card.model.prelandCaption : "" }
    }
    ColumnLayout {
        objectName: "tovrixPromote"
        visible: card.model ? card.model.showsPromote : false
        Layout.fillWidth: true
        spacing: 10
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.hairline }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "promoteTrunkButton"
                enabled: card.model ? card.model.promoteEnabled : false
                text: card.model && !card.model.promoting ? card.model.promoteTitle : ""
                Accessible.name: card.model ? card.model.promoteTitle : ""
                onClicked: card.model.promote()
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    running: card.model ? card.model.promoting : false
                    visible: running
                }
            }
            Item { Layout.fillWidth: true }
        }
        SheetCaption {
            objectName: "promoteCaption"
            text: card.model ? card.model.promoteCaption : ""
        }
    }
}
