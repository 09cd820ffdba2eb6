import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The editor panel's header buttons: preview or source, the unsaved mark, Revert and Save.
RowLayout {
    id: controls
    objectName: "editorHeaderControls"
    required property EditorModel editor
    spacing: 4
    visible: editor.status === "editing"

    component IconButton: ToolButton {
        id: button
        property string symbol
        property string help
        property color tint: Theme.secondaryText
        flat: true
        implicitWidth: 24
        implicitHeight: 24
        Accessible.name: help
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: help
        contentItem: IconGlyph {
            name: button.symbol
            size: Theme.captionPointSize
            color: button.enabled ? button.tint : Theme.disabledText
        }
        FocusRing {}
    }

    IconButton {
        objectName: "editorModeButton"
        visible: controls.editor.isMarkdown
        symbol: controls.editor.modeSymbol
        help: controls.editor.modeHelp
        onClicked: controls.editor.toggleMode()
    }
    Rectangle {
        objectName: "editorDirtyMark"
        visible: controls.editor.dirty
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: Theme.attention
        HoverHandler { id: markHover }
        ToolTip.visible: markHover.hovered
        ToolTip.text: "Unsaved changes"
    }
    IconButton {
        objectName: "editorRevertButton"
        symbol: "arrow.uturn.backward"
        help: "Revert changes"
        enabled: controls.editor.dirty
        onClicked: controls.editor.revert()
    }
    IconButton {
        objectName: "editorSaveButton"
        symbol: "internaldrive"
        help: "Save"
        tint: controls.editor.dirty ? Theme.accent : Theme.secondaryText
        enabled: controls.editor.dirty
        onClicked: controls.editor.save()
    }
}
