import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// "You answered": each question with the answers the agent received.
Rectangle {
    id: card
    objectName: "answerCard"
    required property var row
    property TranscriptRowPresenter presenter
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.06)
    border.width: 1
    border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.14)
    clip: true

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        spacing: 12

        RowLayout {
            spacing: 8
            TranscriptGlyph {
                Layout.preferredWidth: 15
                name: "questionmark.bubble"
                size: Theme.captionPointSize
                color: Theme.accent
            }
            Text {
                text: "You answered"
                font.weight: Font.Medium
                color: Theme.primaryText
            }
        }
        Repeater {
            model: card.row.questions || []
            delegate: ColumnLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    Layout.fillWidth: true
                    visible: index > 0
                    implicitHeight: 1
                    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 5
                    Text {
                        visible: modelData.header !== ""
                        text: modelData.header
                        textFormat: Text.PlainText
                        font.pointSize: Theme.captionPointSize * 0.9
                        font.bold: true
                        color: Theme.secondaryText
                    }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.question
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.secondaryText
                    }
                    Text {
                        visible: modelData.answers.length === 0
                        text: "No answer recorded"
                        font.italic: true
                        color: Theme.secondaryText
                        opacity: 0.7
                    }
                    Repeater {
                        model: modelData.answers
                        delegate: RowLayout {
                            required property var modelData
                            Layout.fillWidth: true
                            spacing: 7
                            TranscriptGlyph {
                                Layout.alignment: Qt.AlignTop
                                name: "checkmark.circle.fill"
                                size: Theme.captionPointSize
                                color: Theme.accent
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                TextEdit {
                                    Layout.fillWidth: true
                                    readOnly: true
                                    selectByMouse: true
                                    textFormat: TextEdit.PlainText
                                    wrapMode: TextEdit.Wrap
                                    text: modelData.text
                                    font.bold: true
                                    color: Theme.primaryText
                                    selectionColor: Theme.selection
                                    selectedTextColor: Theme.selectedText
                                }
                                Text {
                                    Layout.fillWidth: true
                                    visible: modelData.description !== ""
                                    text: modelData.description
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font.pointSize: Theme.captionPointSize
                                    color: Theme.secondaryText
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
