import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../Theme"

// A panel's prominent header: its title and subtitle, and the close button. The whole header is
// the handle by which the panel is dragged to another place; from the keyboard its context menu
// (Menu key, Shift+F10) moves or removes the panel.
Rectangle {
    id: header
    objectName: "panelHeader"
    required property PaneledChatModel panels
    required property PanelPlaceModel place
    required property string instanceID
    required property string title
    required property string symbol
    required property string subtitle
    required property string dragPayload
    // The panel's content: an editor puts its controls into the header.
    property PanelContent content: null

    implicitHeight: column.implicitHeight + 24
    color: Theme.background
    activeFocusOnTab: true
    Accessible.role: Accessible.Grouping
    Accessible.name: title

    FocusRing { inset: 1 }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        ColumnLayout {
            id: column
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 2
            Label {
                text: header.title
                textFormat: Text.PlainText
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            ElidedLabel {
                objectName: "panelSubtitle"
                Layout.fillWidth: true
                // A space keeps the height of a two-line header.
                text: header.subtitle.length > 0 ? header.subtitle : " "
                font.pointSize: Theme.captionPointSize
                color: Theme.secondaryText
            }
        }
        Loader {
            Layout.alignment: Qt.AlignVCenter
            active: header.content !== null && header.content.editor !== null
            sourceComponent: EditorHeaderControls {
                editor: header.content.editor
            }
        }
        ToolButton {
            id: close
            objectName: "removePanelButton"
            Layout.alignment: Qt.AlignTop
            flat: true
            implicitWidth: 24
            implicitHeight: 24
            Accessible.name: "Remove panel"
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Remove panel"
            contentItem: IconGlyph {
                name: "xmark"
                size: Theme.captionPointSize
                color: Theme.secondaryText
            }
            onClicked: header.panels.removePanel(header.instanceID)
            FocusRing {}
        }
    }

    HoverHandler {
        id: hover
        cursorShape: drag.active ? Qt.ClosedHandCursor : Qt.OpenHandCursor
    }
    ToolTip.visible: hover.hovered && !drag.active && !close.hovered && !MenuWatch.menuOpen
    ToolTip.delay: 900
    ToolTip.text: header.content ? header.content.headerHint : "Drag to move this panel"

    // The drag carries the panel's payload under the panel MIME key, inside this window only.
    DragHandler {
        id: drag
        target: null
        onActiveChanged: {
            if (active) {
                preview.Drag.start()
            } else {
                preview.Drag.drop()
            }
        }
        onCentroidChanged: {
            if (active) {
                preview.x = centroid.position.x - preview.width / 2
                preview.y = centroid.position.y - preview.height / 2
            }
        }
    }
    Rectangle {
        id: preview
        objectName: "panelDragPreview"
        visible: drag.active
        z: 1000
        width: previewRow.implicitWidth + 12
        height: previewRow.implicitHeight + 12
        radius: 6
        color: Theme.surface
        border.color: Theme.hairline
        // What a drop area reads: the window's own drags carry no MIME data to their targets.
        readonly property string panelDragPayload: header.dragPayload
        Drag.keys: [ "application/x-kelvane-panel" ]
        Drag.mimeData: ({ "application/x-kelvane-panel": header.dragPayload })
        Drag.hotSpot.x: width / 2
        Drag.hotSpot.y: height / 2
        Row {
            id: previewRow
            anchors.centerIn: parent
            spacing: 6
            IconGlyph {
                anchors.verticalCenter: parent.verticalCenter
                name: header.symbol
                size: Theme.captionPointSize
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: header.title
                textFormat: Text.PlainText
                font.pointSize: Theme.captionPointSize
                color: Theme.primaryText
            }
        }
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            keyMenu.popup(header, 12, header.height - 4)
            event.accepted = true
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: keyMenu.popup()
    }
    ThemedMenu {
        id: keyMenu
        objectName: "panelHeaderMenu"
        Instantiator {
            model: header.place ? header.place.moveEntries : []
            delegate: PanelMenuItem {
                required property var modelData
                objectName: "move_" + modelData.slot
                text: modelData.text
                symbol: modelData.symbol
                enabled: modelData.enabled
                onTriggered: header.panels.movePanel(header.instanceID, modelData.slot)
            }
            onObjectAdded: (index, object) => keyMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => keyMenu.removeItem(object)
        }
        MenuSeparator {}
        PanelMenuItem {
            objectName: "removePanelEntry"
            text: "Remove Panel"
            symbol: "xmark"
            destructive: true
            onTriggered: header.panels.removePanel(header.instanceID)
        }
    }
}
