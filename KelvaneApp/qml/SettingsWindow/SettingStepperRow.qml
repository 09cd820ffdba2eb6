import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A number with buttons that step it within its range.
RowLayout {
    id: row
    required property SettingStepper stepper

    Layout.fillWidth: true
    spacing: 6

    Label {
        Layout.fillWidth: true
        text: row.stepper.text
        textFormat: Text.PlainText
        color: Theme.primaryText
    }
    Button {
        text: "\u2212"
        implicitWidth: 32
        enabled: row.enabled && row.stepper.canDecrease
        Accessible.name: "Decrease " + row.stepper.text
        onClicked: row.stepper.decrease()
    }
    Button {
        text: "+"
        implicitWidth: 32
        enabled: row.enabled && row.stepper.canIncrease
        Accessible.name: "Increase " + row.stepper.text
        onClicked: row.stepper.increase()
    }
}
