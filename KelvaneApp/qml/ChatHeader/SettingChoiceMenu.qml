import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A menu built from the controls model's item maps: the check mark or house, the title, the
// badge and note in the secondary colour, the suffix; a divider where an item says so. It opens
// above its chip, since the composer sits at the bottom of the window, and stays inside the
// window: near its right edge it moves left. It is as wide as its widest item, so no title or
// note is cut at its edge.
ThemedMenu {
    id: menu
    property var items: []
    signal chosen(int index)

    readonly property real widestItem: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (item)
                widest = Math.max(widest, item.implicitWidth)
        }
        return widest
    }
    width: Math.max(implicitBackgroundWidth, widestItem + leftPadding + rightPadding)

    y: -height
    margins: 6
    Instantiator {
        model: menu.items
        delegate: MenuItem {
            id: entry
            required property var modelData
            required property int index
            objectName: "choice-" + (modelData.divider ? "divider" : modelData.value !== undefined ? modelData.value : modelData.title)
            enabled: !modelData.divider && (modelData.enabled === undefined || modelData.enabled)
            height: modelData.divider ? 9 : implicitHeight
            hoverEnabled: true
            // Beside the menu, not over the next item.
            ToolTip {
                id: choiceHint
                objectName: "choiceHint"
                parent: entry
                x: entry.width + 6
                y: (entry.height - height) / 2
                visible: entry.hovered && (entry.modelData.hint || "").length > 0
                delay: 600
                text: entry.modelData.hint || ""
                contentItem: Text {
                    text: choiceHint.text
                    textFormat: Text.PlainText
                    font: choiceHint.font
                    wrapMode: Text.Wrap
                    color: choiceHint.palette.toolTipText
                }
            }
            Accessible.name: modelData.text || modelData.title || ""
            contentItem: Item {
                implicitHeight: row.implicitHeight
                implicitWidth: row.implicitWidth
                RowLayout {
                    id: row
                    visible: !entry.modelData.divider
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 0
                    // Turned off, the entry's text goes to the secondary colour: faded, it no
                    // longer read on the surface.
                    readonly property color ink: entry.enabled ? Theme.primaryText : Theme.secondaryText
                    Item {
                        implicitWidth: 18
                        implicitHeight: mark.implicitHeight
                        HeaderGlyph {
                            id: mark
                            anchors.verticalCenter: parent.verticalCenter
                            name: entry.modelData.icon !== undefined ? entry.modelData.icon
                                                                     : entry.modelData.checked ? "checkmark" : ""
                            color: row.ink
                            size: Theme.bodyPointSize
                        }
                    }
                    Label {
                        text: entry.modelData.title || ""
                        textFormat: Text.PlainText
                        color: row.ink
                    }
                    Label {
                        visible: (entry.modelData.badge || "").length > 0
                        text: " " + (entry.modelData.badge || "")
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                    }
                    Label {
                        visible: (entry.modelData.suffix || "").length > 0
                        text: entry.modelData.suffix || ""
                        textFormat: Text.PlainText
                        color: row.ink
                    }
                    Label {
                        visible: (entry.modelData.note || "").length > 0
                        text: entry.modelData.note || ""
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                    }
                }
                Rectangle {
                    visible: entry.modelData.divider
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Theme.hairline
                }
            }
            onTriggered: menu.chosen(index)
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
