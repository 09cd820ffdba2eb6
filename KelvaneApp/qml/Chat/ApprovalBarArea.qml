import QtQuick
import QtQuick.Layouts
import Kelvane
import "../ApprovalBars"

// The slot between transcript and composer: nothing while the open chat has no pending
// approval, else a divider and one bar for the oldest request. The bars' buttons never take
// keyboard focus and none is a default button, so Return in the composer never answers.
Item {
    id: root
    objectName: "approvalBarArea"
    required property ChatScreenModel screen
    visible: slot.kind !== "none"
    implicitHeight: visible ? column.implicitHeight : 0

    ApprovalSlotModel {
        id: slot
        objectName: "approvalSlot"
        screen: root.screen
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 8

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }
        // One delegate per bar object: a new request builds a new bar.
        Repeater {
            model: slot.approvalBar ? [slot.approvalBar] : []
            delegate: ApprovalBar {
                required property var modelData
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                bar: modelData
            }
        }
        Repeater {
            model: slot.questionBar ? [slot.questionBar] : []
            delegate: QuestionBar {
                required property var modelData
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                bar: modelData
            }
        }
    }
}
