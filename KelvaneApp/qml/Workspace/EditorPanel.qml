import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../TranscriptView"

// The window's editor in a panel: a placeholder, the code editor or the Markdown preview, with
// strips for a read-only reason, a change on disk and a failed save.
Rectangle {
    id: panel
    objectName: "editorPanel"
    required property EditorModel editor
    color: Theme.background

    // Unsaved edits kept aside when another chat opened: asked about here.
    Rectangle {
        objectName: "editorParked"
        visible: panel.editor.promptKind === "parked"
        z: 1
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 12
        implicitHeight: parked.implicitHeight + 24
        radius: 8
        color: Theme.surface
        border.color: Theme.hairline
        ColumnLayout {
            id: parked
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            Label {
                Layout.fillWidth: true
                text: panel.editor.promptTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Label {
                Layout.fillWidth: true
                text: panel.editor.promptMessage
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: panel.editor.promptKind === "parked" ? panel.editor.promptButtons : []
                    delegate: PromptButton {
                        required property var modelData
                        choice: modelData
                        editor: panel.editor
                    }
                }
            }
        }
    }

    ColumnLayout {
        objectName: "editorPlaceholder"
        visible: !panel.editor.showsText
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 8
        IconGlyph {
            Layout.alignment: Qt.AlignHCenter
            name: panel.editor.placeholderSymbol
            size: Theme.bodyPointSize * 2.4
            color: Theme.tertiaryText
        }
        Label {
            objectName: "editorPlaceholderText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: panel.editor.placeholderText
            textFormat: Text.PlainText
            color: Theme.secondaryText
        }
    }

    ColumnLayout {
        visible: panel.editor.showsText
        anchors.fill: parent
        spacing: 0

        EditorStrip {
            objectName: "editorReadOnlyStrip"
            Layout.fillWidth: true
            visible: panel.editor.status === "readOnly"
            symbol: "lock.fill"
            text: panel.editor.reason
            fill: Theme.sidebar
            foreground: Theme.primaryText
        }
        EditorStrip {
            objectName: "editorDiskStrip"
            Layout.fillWidth: true
            visible: panel.editor.changedOnDisk
            symbol: "exclamationmark.triangle"
            text: panel.editor.changedOnDiskText
            fill: Theme.sidebar
            foreground: Theme.primaryText
        }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: panel.editor.showsText
            sourceComponent: panel.editor.showsPreview ? preview : code
        }

        EditorStrip {
            objectName: "editorErrorStrip"
            Layout.fillWidth: true
            visible: panel.editor.errorMessage.length > 0
            symbol: "exclamationmark.triangle.fill"
            text: panel.editor.errorMessage
            fill: Theme.bannerFill
            foreground: "white"
        }
    }

    Component {
        id: code
        CodeEditor {
            editor: panel.editor
        }
    }
    Component {
        id: preview
        Item {
            ScrollView {
                objectName: "markdownPreview"
                anchors.fill: parent
                clip: true
                contentWidth: availableWidth
                MarkdownView {
                    id: rendered
                    x: 12
                    y: 12
                    width: parent.width - 24
                    markdown: panel.editor.previewText
                    bodySize: 15
                    documentLinks: true
                    onLinkActivated: link => panel.editor.openLink(link)
                }
            }
            // The target as written, before it is followed.
            ToolTip {
                objectName: "markdownLinkTip"
                x: 12
                y: parent.height - height - 8
                visible: rendered.hoveredLink !== ""
                delay: 500
                contentItem: Text {
                    text: rendered.hoveredLink
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    font.pointSize: Theme.captionPointSize
                }
            }
        }
    }
}
