import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// One group of the home page's section: its project (or "Unassigned"), the count, the digest
// and the card. The whole group takes drops of ideas: each dropped text moves the to-do of that
// id to the group's project.
Item {
    id: group
    objectName: "todoGroup"
    required property TodoSectionModel section
    required property string groupID
    required property string name
    required property string icon
    required property int count
    required property string digest
    required property var rows
    readonly property bool dropTargeted: drops.containsDrag

    implicitHeight: layout.implicitHeight

    ColumnLayout {
        id: layout
        width: group.width
        spacing: 6
        RowLayout {
            spacing: 6
            IconGlyph {
                objectName: "groupIcon"
                name: group.icon
                color: Theme.secondaryText
                size: Theme.captionPointSize
            }
            Label {
                objectName: "groupName"
                text: group.name
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.maximumWidth: group.width - 80
            }
            CountBadge { count: group.count }
        }
        Label {
            objectName: "groupDigest"
            visible: group.digest.length > 0
            Layout.fillWidth: true
            text: group.digest
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize
            wrapMode: Text.Wrap
        }
        TodoCard {
            Layout.fillWidth: true
            section: group.section
            rows: group.rows
            highlighted: group.dropTargeted
        }
    }

    DropArea {
        id: drops
        objectName: "groupDropArea"
        anchors.fill: parent
        keys: ["text/plain"]
        onDropped: drop => {
            // A drag from outside brings its text; one of our own rows names itself.
            const texts = drop.hasText ? [drop.text]
                        : (drop.source && drop.source.dragText !== undefined ? [drop.source.dragText] : [])
            if (group.section.drop(group.groupID, texts))
                drop.accept(Qt.MoveAction)
        }
    }
}
