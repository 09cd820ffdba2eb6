import QtQuick
import QtQuick.Controls
import Kelvane

// A header over a body that follows its content up to a maximum, then scrolls and fades out
// over its lowest 22 points.
Item {
    id: pane
    required property SidebarModel sidebar
    property string icon
    property string summary
    property real maxBodyHeight: 352
    property string placeholderText
    readonly property real measured: content.implicitHeight
    readonly property bool scrollable: pane.sidebar.paneScrollable(pane.maxBodyHeight, pane.measured)
    implicitHeight: header.implicitHeight + body.height

    PaneHeader {
        id: header
        width: pane.width
        icon: pane.icon
        summary: pane.summary
        bottomSpace: 0
    }
    Flickable {
        id: body
        anchors.top: header.bottom
        width: pane.width
        height: pane.sidebar.paneBodyHeight(pane.maxBodyHeight, pane.measured)
        contentHeight: content.implicitHeight
        clip: true
        interactive: pane.scrollable
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: pane.scrollable ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Label {
            id: content
            width: body.width
            topPadding: 20
            bottomPadding: 20
            leftPadding: 16
            rightPadding: 16
            horizontalAlignment: Text.AlignHCenter
            text: pane.placeholderText
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pointSize: Theme.captionPointSize
            wrapMode: Text.Wrap
        }
    }
    Rectangle {
        visible: pane.scrollable
        anchors.bottom: body.bottom
        width: pane.width
        height: 22
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Theme.sidebar }
        }
    }
}
