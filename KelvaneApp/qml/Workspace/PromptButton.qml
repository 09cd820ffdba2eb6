import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// One answer of the editor's questions, drawn by its role: "accept" (the default),
// "destructive" or "reject".
Button {
    id: button
    required property var choice
    required property EditorModel editor
    objectName: "editorPrompt_" + choice.id
    text: choice.text
    palette.button: choice.role === "accept" ? Theme.accent : choice.role === "destructive" ? Theme.danger : Theme.background
    palette.buttonText: choice.role === "reject" ? Theme.primaryText : Theme.onAccent
    font.weight: choice.role === "reject" ? Font.Normal : Font.DemiBold
    onClicked: editor.answer(choice.id)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onEscapePressed: editor.dismissPrompt()
    FocusRing {}
}
