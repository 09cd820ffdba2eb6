import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../ChatHeader"

// A picker with its title and caption, as a menu or as segments; a choice writes its setting at
// once. A stored value that names no option shows no option.
ColumnLayout {
    id: row
    required property SettingChoice choice
    property bool segmented: false

    Layout.fillWidth: true
    spacing: 2

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Label {
            Layout.fillWidth: true
            text: row.choice.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.primaryText
            opacity: row.choice.enabled ? 1 : 0.5
        }

        Row {
            visible: row.segmented
            spacing: 0
            Repeater {
                model: row.segmented ? row.choice.labels : []
                delegate: Button {
                    id: segment
                    required property int index
                    required property string modelData
                    objectName: "settingSegment"
                    text: modelData
                    checkable: true
                    enabled: row.choice.enabled
                    checked: index === row.choice.currentIndex
                    // The chosen segment in the accent, the others on the surface: the style's
                    // checked shade is lost in the dark appearance.
                    background: Rectangle {
                        objectName: "segmentBackground"
                        implicitWidth: 64
                        implicitHeight: 26
                        radius: 5
                        color: segment.checked ? Theme.accent : Theme.surface
                        border.color: segment.visualFocus ? Theme.primaryText : Theme.hairline
                        border.width: segment.visualFocus ? 2 : 1
                    }
                    contentItem: Label {
                        objectName: "segmentLabel"
                        text: segment.text
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: segment.checked ? Theme.onAccent : Theme.primaryText
                    }
                    Accessible.name: row.choice.title + " " + modelData
                    onClicked: {
                        row.choice.choose(index)
                        checked = Qt.binding(() => index === row.choice.currentIndex)
                    }
                }
            }
        }

        ComboBox {
            id: menu
            objectName: "settingMenu"
            visible: !row.segmented
            Layout.preferredWidth: 210
            model: row.segmented ? [] : row.choice.labels
            currentIndex: row.choice.currentIndex
            enabled: row.choice.enabled
            opacity: enabled ? 1 : 0.45
            Accessible.name: row.choice.accessibleName
            Accessible.description: row.choice.disabledReason
            DisabledHintOverlay {
                anchors.fill: parent
                hint: row.choice.disabledReason
            }
            displayText: row.choice.currentText
            onActivated: index => {
                row.choice.choose(index)
                currentIndex = Qt.binding(() => row.choice.currentIndex)
            }
            delegate: ItemDelegate {
                required property int index
                required property string modelData
                width: menu.width
                highlighted: menu.highlightedIndex === index
                // Drawn by the row below; the accessibility tree reads it whole.
                text: row.choice.texts[index] ?? ""
                contentItem: RowLayout {
                    spacing: 6
                    Label {
                        text: modelData
                        textFormat: Text.PlainText
                        color: Theme.primaryText
                    }
                    Label {
                        Layout.fillWidth: true
                        readonly property var option: row.choice.options[index]
                        text: option ? option.detail : ""
                        visible: text.length > 0
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                    }
                }
            }
        }
    }
    SettingCaption {
        text: row.choice.caption
    }
}
