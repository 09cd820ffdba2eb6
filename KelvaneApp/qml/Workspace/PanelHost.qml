import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../Terminal"

// The content of one panel for the open chat. The content object lives in C++ for as long as
// the panel stands in the layout and the chat stays open, so a move keeps it.
Rectangle {
    id: host
    objectName: "panelHost"
    required property PanelContent content
    color: Theme.background
    clip: true

    // The kinds that have content of their own fill the slot; the others show their slot.
    Loader {
        anchors.fill: parent
        active: host.content !== null && host.content.terminal !== null
        sourceComponent: TerminalPanel {
            terminal: host.content.terminal
        }
    }

    Loader {
        anchors.fill: parent
        active: host.content !== null && host.content.explorer !== null
        sourceComponent: FileExplorerPanel {
            tree: host.content.explorer
        }
    }
    Loader {
        anchors.fill: parent
        active: host.content !== null && host.content.editor !== null
        sourceComponent: EditorPanel {
            editor: host.content.editor
        }
    }

    ColumnLayout {
        visible: !host.content || (host.content.terminal === null && host.content.explorer === null
                                   && host.content.editor === null)
        anchors.centerIn: parent
        width: Math.min(parent.width - 24, 320)
        spacing: 6
        IconGlyph {
            Layout.alignment: Qt.AlignHCenter
            name: host.content ? host.content.symbol : ""
            size: Theme.bodyPointSize * 1.6
            color: Theme.secondaryText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: host.content ? host.content.title : ""
            textFormat: Text.PlainText
            color: Theme.secondaryText
        }
        ElidedLabel {
            objectName: "panelHostDetail"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: host.content ? host.content.detail : ""
            elide: Text.ElideMiddle
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
        }
    }
}
