import QtQuick
import QtQuick.Layouts
import Kelvane
import "../ApprovalBars"

// The slot between transcript and composer: nothing while the open chat has no pending
// approval, else a divider and one bar for the oldest request. Return in the empty composer
// presses a permission bar's default button; the slot's shortcut (or Tab) takes the keyboard
// to the bar's buttons.
Item {
    id: root
    objectName: "approvalBarArea"
    required property ChatScreenModel screen
    visible: slot.kind !== "none"
    implicitHeight: visible ? column.implicitHeight : 0
    // The bar's detail: how tall it is whole, and the least it is cut to when the column is short.
    property real detailNatural: 0
    property real detailMinimum: 0

    ApprovalSlotModel {
        id: slot
        objectName: "approvalSlot"
        screen: root.screen
    }

    Connections {
        target: root.screen
        function onApprovalAcceptRequested() {
            if (slot.approvalBar)
                slot.approvalBar.pressDefault()
        }
    }

    Shortcut {
        objectName: "approvalBarShortcut"
        sequence: slot.shortcut
        context: Qt.ApplicationShortcut
        enabled: root.visible
        onActivated: {
            const bar = approvalRepeater.count > 0 ? approvalRepeater.itemAt(0)
                                                   : questionRepeater.count > 0 ? questionRepeater.itemAt(0) : null
            if (bar)
                bar.focusButtons()
        }
    }

    // Given less than its natural height, the bar's detail gives way.
    ColumnLayout {
        id: column
        width: parent.width
        height: parent.height
        spacing: 8

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }
        // One delegate per bar object: a new request builds a new bar.
        Repeater {
            id: approvalRepeater
            model: slot.approvalBar ? [slot.approvalBar] : []
            delegate: ApprovalBar {
                id: approvalBar
                required property var modelData
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.bottomMargin: 8
                bar: modelData
                keyHint: slot.keyHint
                detailMinimum: root.detailMinimum
                Binding { target: root; property: "detailNatural"; value: approvalBar.detailNatural }
                Connections {
                    target: modelData
                    function onAnswered() { root.screen.requestComposerFocus() }
                }
            }
        }
        Repeater {
            id: questionRepeater
            model: slot.questionBar ? [slot.questionBar] : []
            delegate: QuestionBar {
                required property var modelData
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                bar: modelData
                keyHint: slot.keyHint
                Connections {
                    target: modelData
                    function onAnswered() { root.screen.requestComposerFocus() }
                }
            }
        }
    }
}
