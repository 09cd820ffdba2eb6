import QtQuick
import QtQuick.Controls
import Kelvane

// The editing surface: a plain-text TextEdit whose document the editor's C++ side colours and
// keeps in step with the window's buffer. Tab inserts a tab; Ctrl+Tab and Ctrl+Shift+Tab leave;
// Esc stays here (it never stops the chat's run); Ctrl+S saves.
Flickable {
    id: flick
    objectName: "codeEditor"
    required property EditorModel editor
    property real fontPointSize: 12
    clip: true
    contentWidth: width
    contentHeight: edit.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    property real keptContentY: 0

    function ensureVisible(r) {
        if (contentY >= r.y)
            contentY = r.y
        else if (contentY + height <= r.y + r.height)
            contentY = r.y + r.height - height
    }

    CodeDocument {
        id: binding
        editor: flick.editor
        textEdit: edit
        dark: Theme.dark
        onAboutToReplace: flick.keptContentY = flick.contentY
        onReplaced: flick.contentY = Math.min(flick.keptContentY, Math.max(0, flick.contentHeight - flick.height))
    }

    TextEdit {
        id: edit
        objectName: "codeEditorText"
        width: flick.width
        leftPadding: 6
        rightPadding: 6
        topPadding: 8
        bottomPadding: 8
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        readOnly: !flick.editor.editable
        selectByMouse: true
        persistentSelection: true
        font.family: "monospace"
        font.pointSize: flick.fontPointSize
        color: Theme.primaryText
        selectionColor: Theme.accent
        selectedTextColor: Theme.onAccent
        focus: true
        Accessible.role: Accessible.EditableText
        Accessible.name: flick.editor.fileName
        onCursorRectangleChanged: flick.ensureVisible(cursorRectangle)

        Keys.onShortcutOverride: (event) => {
            event.accepted = event.key === Qt.Key_Escape
                    || (event.key === Qt.Key_S && (event.modifiers & Qt.ControlModifier))
        }
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
            } else if (event.key === Qt.Key_S && (event.modifiers & Qt.ControlModifier)) {
                flick.editor.save()
                event.accepted = true
            } else if ((event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab)
                       && (event.modifiers & Qt.ControlModifier)) {
                const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                const next = edit.nextItemInFocusChain(forward)
                if (next && next !== edit)
                    next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                event.accepted = true
            }
        }
    }
}
