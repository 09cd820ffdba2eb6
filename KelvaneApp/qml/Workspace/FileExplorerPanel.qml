import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// The open chat's worktree as a tree opened level by level. Clicks, double-clicks and keys go
// to the tree model; this only draws its rows.
Rectangle {
    id: panel
    objectName: "fileExplorer"
    required property FileTreeModel tree
    color: Theme.background

    ColumnLayout {
        objectName: "explorerPlaceholder"
        visible: !panel.tree.hasRoot
        anchors.centerIn: parent
        spacing: 8
        IconGlyph {
            Layout.alignment: Qt.AlignHCenter
            name: "folder"
            size: Theme.bodyPointSize * 2.4
            color: Theme.tertiaryText
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: panel.tree.emptyText
            textFormat: Text.PlainText
            color: Theme.secondaryText
        }
    }

    ListView {
        id: list
        objectName: "fileTree"
        visible: panel.tree.hasRoot
        anchors.fill: parent
        topMargin: 8
        bottomMargin: 8
        clip: true
        model: panel.tree
        currentIndex: panel.tree.currentRow
        activeFocusOnTab: true
        keyNavigationEnabled: false
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.Tree
        Accessible.name: "Files"

        Keys.onPressed: (event) => { event.accepted = panel.tree.pressKey(event.key) }

        delegate: Item {
            id: row
            objectName: "fileRow"
            required property int index
            required property string name
            required property string symbol
            required property bool isDirectory
            required property bool expanded
            required property bool selected
            required property int indent
            readonly property bool current: ListView.isCurrentItem && list.activeFocus
            width: list.width
            implicitHeight: line.implicitHeight + 8

            Rectangle {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.topMargin: 1
                anchors.bottomMargin: 1
                radius: 6
                visible: row.selected
                color: Theme.selection
            }
            Rectangle {
                objectName: "fileRowFocus"
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                anchors.topMargin: 1
                anchors.bottomMargin: 1
                radius: 6
                visible: row.current
                color: "transparent"
                border.width: 2
                border.color: Theme.accent
            }
            RowLayout {
                id: line
                anchors.fill: parent
                anchors.leftMargin: row.indent
                anchors.rightMargin: 8
                spacing: 6
                IconGlyph {
                    name: "chevron.right"
                    size: Theme.captionPointSize - 1
                    color: row.selected ? Theme.selectedText : Theme.tertiaryText
                    opacity: row.isDirectory ? 1 : 0
                    rotation: row.expanded ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
                }
                IconGlyph {
                    Layout.preferredWidth: 18
                    name: row.symbol
                    size: Theme.captionPointSize
                    color: row.selected ? Theme.selectedText : Theme.secondaryText
                }
                ElidedLabel {
                    Layout.fillWidth: true
                    text: row.name
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    color: row.selected ? Theme.selectedText : Theme.primaryText
                }
            }
            TapHandler {
                onTapped: {
                    list.forceActiveFocus()
                    panel.tree.activate(row.index)
                }
                onDoubleTapped: panel.tree.open(row.index)
            }
        }
    }
}
