import QtQuick
import Kelvane

// Text from outside (titles, commands, reasons): plain, wrapped and selectable.
TextEdit {
    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    color: Theme.primaryText
    selectionColor: Theme.selection
    selectedTextColor: Theme.selectedText
}
