import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt.labs.qmlmodels
import Kelvane
import "../Theme"
import "../Sidebar"

// The sidebar's Control mode: the summary and Release All over the panel's keyed items. Only
// draws; the panel decides every text, order and colour role.
Item {
    id: controlPane
    required property ControlPanel panel
    property real maxBodyHeight: 352
    readonly property real measured: content.implicitHeight
    readonly property bool scrollable: controlPane.panel.paneScrollable(controlPane.maxBodyHeight, controlPane.measured)
    objectName: "controlPane"
    implicitHeight: header.implicitHeight + body.height

    function roleColor(role) {
        switch (role) {
        case "accent": return Theme.accent
        case "attention": return Theme.attention
        case "success": return Theme.success
        case "danger": return Theme.danger
        default: return Theme.secondaryText
        }
    }

    PaneHeader {
        id: header
        width: controlPane.width
        icon: "atom"
        summary: controlPane.panel.summary
        bottomSpace: 0
        trailing: controlPane.panel.releaseAllVisible ? releaseAllButton : null
    }
    Component {
        id: releaseAllButton
        AbstractButton {
            objectName: "releaseAllButton"
            implicitWidth: releaseRow.implicitWidth + 8
            implicitHeight: releaseRow.implicitHeight + 4
            activeFocusOnTab: true
            Accessible.name: controlPane.panel.releaseAllLabel
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: controlPane.panel.releaseAllHelp
            onClicked: confirm.open()
            Keys.onReturnPressed: confirm.open()
            Keys.onEnterPressed: confirm.open()
            FocusRing { inset: 1 }
            contentItem: Item {
                RowLayout {
                    id: releaseRow
                    anchors.centerIn: parent
                    spacing: 3
                    IconGlyph { name: "lock.open"; color: Theme.accent }
                    Label {
                        text: controlPane.panel.releaseAllLabel
                        textFormat: Text.PlainText
                        color: Theme.accent
                        font.pointSize: Theme.captionPointSize
                    }
                }
            }
        }
    }

    Dialog {
        id: confirm
        objectName: "releaseAllDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 360
        title: controlPane.panel.releaseAllTitle
        onOpened: cancelButton.forceActiveFocus()
        contentItem: Label {
            text: controlPane.panel.releaseAllMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                id: cancelButton
                objectName: "releaseAllCancel"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                Keys.onReturnPressed: confirm.reject()
                Keys.onEnterPressed: confirm.reject()
            }
            Button {
                objectName: "releaseAllConfirm"
                text: controlPane.panel.releaseAllConfirm
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                palette.buttonText: Theme.danger
                onClicked: { confirm.close(); controlPane.panel.releaseAll() }
                Keys.onReturnPressed: { confirm.close(); controlPane.panel.releaseAll() }
                Keys.onEnterPressed: { confirm.close(); controlPane.panel.releaseAll() }
            }
        }
    }

    Flickable {
        id: body
        anchors.top: header.bottom
        width: controlPane.width
        height: controlPane.panel.paneBodyHeight(controlPane.maxBodyHeight, controlPane.measured)
        contentHeight: content.implicitHeight
        clip: true
        interactive: controlPane.scrollable
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: controlPane.scrollable ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Item {
            id: content
            width: body.width
            implicitHeight: controlPane.panel.loaded ? column.implicitHeight + 12 : spinner.implicitHeight + 40

            BusyIndicator {
                id: spinner
                objectName: "controlSpinner"
                visible: !controlPane.panel.loaded
                running: visible
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                implicitWidth: 24
                implicitHeight: 24
            }

            Column {
                id: column
                objectName: "controlItems"
                visible: controlPane.panel.loaded
                x: 8
                width: content.width - 16
                Repeater {
                    model: controlPane.panel.items
                    delegate: DelegateChooser {
                        role: "kind"
                        DelegateChoice { roleValue: "title"; ControlSectionTitle { width: column.width } }
                        DelegateChoice { roleValue: "container"; ControlContainerLine { width: column.width; pane: controlPane } }
                        DelegateChoice { roleValue: "download"; ControlDownloadBar { width: column.width } }
                        DelegateChoice { roleValue: "meter"; ControlResourceMeter { width: column.width; pane: controlPane } }
                        DelegateChoice { roleValue: "note"; ControlNote { width: column.width } }
                        DelegateChoice { roleValue: "quiet"; ControlNote { width: column.width; topSpace: 16 + 2 } }
                        DelegateChoice { roleValue: "banner"; ControlDeadlockBanner { width: column.width } }
                        DelegateChoice { roleValue: "row"; ControlInfoRow { width: column.width; pane: controlPane } }
                        DelegateChoice { roleValue: "lockLine"; ControlLockLine { width: column.width; pane: controlPane } }
                    }
                }
            }
        }
    }
    Rectangle {
        visible: controlPane.scrollable
        anchors.bottom: body.bottom
        width: controlPane.width
        height: 22
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Theme.sidebar }
        }
    }
}
