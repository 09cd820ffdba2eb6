import QtQuick
import QtQuick.Layouts
import Kelvane

// One panel: its header, a divider, then its content filling the rest.
ColumnLayout {
    id: container
    objectName: "panelContainer"
    required property PaneledChatModel panels
    required property PanelPlaceModel place
    required property string instanceID
    required property string title
    required property string symbol
    required property string subtitle
    required property string dragPayload
    required property PanelContent content
    spacing: 0

    PanelHeader {
        Layout.fillWidth: true
        panels: container.panels
        place: container.place
        instanceID: container.instanceID
        title: container.title
        symbol: container.symbol
        subtitle: container.subtitle
        dragPayload: container.dragPayload
        content: container.content
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.hairline
    }
    PanelHost {
        Layout.fillWidth: true
        Layout.fillHeight: true
        content: container.content
    }
}
