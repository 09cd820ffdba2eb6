import QtQuick
import Kelvane

// The strip between a place and the chat that resizes the place. A drag moves the size with the
// pointer and writes it once at its end (Esc during the drag cancels it); with the keyboard the
// arrows step the size and the key's release writes it.
Item {
    id: handle
    required property PaneledChatModel panels
    required property string slot
    readonly property bool horizontal: slot !== "bottom"
    property point pressAt
    objectName: "resizeHandle_" + slot
    implicitWidth: horizontal ? panels.handleThickness : 0
    implicitHeight: horizontal ? 0 : panels.handleThickness
    activeFocusOnTab: true
    Accessible.role: Accessible.Separator
    Accessible.name: horizontal ? "Resize the column" : "Resize the bottom row"

    Rectangle {
        anchors.centerIn: parent
        width: handle.horizontal ? 1 : parent.width
        height: handle.horizontal ? parent.height : 1
        color: handle.activeFocus || handle.panels.resizing === handle.slot ? Theme.accent : Theme.hairline
    }

    HoverHandler {
        cursorShape: handle.horizontal ? Qt.SplitHCursor : Qt.SplitVCursor
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        preventStealing: true
        property bool cancelled: false
        onPressed: (event) => {
            cancelled = false
            handle.pressAt = mapToItem(null, event.x, event.y)
            handle.forceActiveFocus(Qt.MouseFocusReason)
            handle.panels.beginResize(handle.slot)
        }
        onPositionChanged: (event) => {
            if (cancelled)
                return
            // Window coordinates: the handle itself moves with the layout.
            const at = mapToItem(null, event.x, event.y)
            handle.panels.resizeTo(handle.horizontal ? at.x - handle.pressAt.x : at.y - handle.pressAt.y)
        }
        onReleased: if (!cancelled) handle.panels.endResize()
        onCanceled: handle.panels.cancelResize()
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape && mouse.pressed) {
            mouse.cancelled = true
            handle.panels.cancelResize()
            event.accepted = true
            return
        }
        const step = (event.modifiers & Qt.ShiftModifier) ? 50 : 10
        let delta = 0
        if (handle.horizontal && event.key === Qt.Key_Left)
            delta = -step
        else if (handle.horizontal && event.key === Qt.Key_Right)
            delta = step
        else if (!handle.horizontal && event.key === Qt.Key_Up)
            delta = -step
        else if (!handle.horizontal && event.key === Qt.Key_Down)
            delta = step
        if (delta !== 0) {
            handle.panels.stepResize(handle.slot, delta)
            event.accepted = true
        }
    }
    Keys.onReleased: (event) => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Left || event.key === Qt.Key_Right || event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            if (!mouse.pressed)
                handle.panels.endResize()
            event.accepted = true
        }
    }
}
