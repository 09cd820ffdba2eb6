import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The composer's status row piece: the chat's branch, or the trunk marker while the project's
// trunk is in use.
RowLayout {
    id: label
    required property ChatScreenModel screen
    property color accent: Theme.accent
    objectName: "branchLabel"
    spacing: 4

    ChatHeaderModel {
        id: facts
        screen: label.screen
    }

    RowLayout {
        objectName: "branchText"
        visible: !facts.tovrixActive
        spacing: 4
        HeaderGlyph {
            name: "arrow.triangle.branch"
            color: Theme.secondaryText
            size: Theme.bodyPointSize
        }
        Label {
            text: facts.branchText
            textFormat: Text.PlainText
            color: Theme.secondaryText
            elide: Text.ElideMiddle
            Layout.maximumWidth: 320
        }
        HoverHandler { id: branchHover }
        ToolTip.visible: branchHover.hovered
        ToolTip.delay: 600
        ToolTip.text: facts.branchHint
    }
    RowLayout {
        objectName: "tovrixLabel"
        visible: facts.tovrixActive
        spacing: 4
        HeaderGlyph {
            name: "infinity"
            color: label.accent
        }
        Label {
            text: facts.tovrixText
            textFormat: Text.PlainText
            color: label.accent
        }
        HoverHandler { id: tovrixHover }
        ToolTip.visible: tovrixHover.hovered
        ToolTip.delay: 600
        ToolTip.text: facts.tovrixHint
    }
}
