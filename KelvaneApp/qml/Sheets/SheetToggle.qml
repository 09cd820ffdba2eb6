import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A switch whose label is a title with a caption under it.
RowLayout {
    id: toggle
    property string title
    property string caption
    property alias checked: control.checked
    property alias toggleEnabled: control.enabled
    signal toggled(bool on)
    spacing: 10

    ThemedSwitch {
        id: control
        Layout.alignment: Qt.AlignTop
        Accessible.name: toggle.title
        onToggled: toggle.toggled(checked)
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            Layout.fillWidth: true
            text: toggle.title
            textFormat: Text.PlainText
            color: Theme.primaryText
            opacity: control.enabled ? 1 : 0.6
            wrapMode: Text.Wrap
        }
        SheetCaption { text: toggle.caption }
    }
}
