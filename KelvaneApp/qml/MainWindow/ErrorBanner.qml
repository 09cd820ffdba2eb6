import QtQuick
import QtQuick.Controls
import Kelvane

Rectangle {
    id: banner
    objectName: "errorBanner"
    required property MainWindowState windowState
    property real maximumWidth: 400
    // Kept while fading out, so the text does not vanish before the fill.
    property string shownText

    visible: opacity > 0
    opacity: windowState.bannerShown ? 1 : 0
    Behavior on opacity {
        NumberAnimation {
            duration: 200
        }
    }
    // Measured unwrapped: the wrapped label's own implicit width follows the width it is given.
    width: Math.min(measure.implicitWidth + 16, maximumWidth)
    height: message.implicitHeight + 16
    radius: 8
    color: Theme.bannerFill

    Connections {
        target: banner.windowState
        function onBannerChanged() {
            if (banner.windowState.bannerShown)
                banner.shownText = banner.windowState.bannerText
        }
    }
    Component.onCompleted: shownText = windowState.bannerText

    Label {
        id: measure
        visible: false
        text: banner.shownText
        textFormat: Text.PlainText
        font: message.font
    }

    Label {
        id: message
        objectName: "errorBannerText"
        x: 8
        y: 8
        width: banner.width - 16
        text: banner.shownText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "white"
        font.pointSize: Theme.captionPointSize
    }

    MouseArea {
        id: area
        objectName: "errorBannerArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: banner.windowState.bannerClicked()
        ToolTip.visible: containsMouse
        ToolTip.delay: 600
        ToolTip.text: banner.windowState.bannerHelp
    }
}
