import QtQuick
import QtQuick.Controls
import Kelvane

// The editing surface: a plain-text TextEdit whose document the editor's C++ side colours, keeps
// in step with the window's buffer and takes the editor's keys from.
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
        onLeaveRequested: forward => {
            const next = edit.nextItemInFocusChain(forward)
            if (next && next !== edit)
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        }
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
        color: binding.plainColor
        selectionColor: Theme.accent
        selectedTextColor: Theme.onAccent
        focus: true
        // Tab inserts a tab once inside; the chain reaches the text all the same.
        activeFocusOnTab: true
        Accessible.role: Accessible.EditableText
        Accessible.name: flick.editor.fileName
        onCursorRectangleChanged: flick.ensureVisible(cursorRectangle)
    }
}
