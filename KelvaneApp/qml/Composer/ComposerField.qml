import QtQuick
import QtQuick.Controls
import Kelvane
import "../Theme"

// The composer's text field: grows with its text from one line to half the window, sends on
// the submit key, takes pasted and dropped files, and glows in the maximum-effort mode.
Item {
    id: box
    objectName: "composerField"
    required property ComposerModel composer
    // The text area's height, including its 2-point insets; written only when it changes.
    property real fieldHeight: 24
    // What the open chat's composer decides; the home page's bar decides them itself.
    property string placeholder: composer.placeholder
    property bool fieldEnabled: composer.fieldEnabled
    property bool glowActive: composer.glowActive
    property real glowBrightness: 0.6
    property color accentColor: Theme.accent
    // A thin border in the accent at rest (the home page's Control projects).
    property bool restingBorder: false
    // Off: the submit key only raises submitted(), and the owner starts what it sends.
    property bool sendOnSubmit: true
    // The text area's name, for finding it among the window's composers.
    property string textName: "composerText"
    property string dropName: "dropHighlight"
    signal submitted()
    // An approval waits: a bare Return in the empty field answers it (approvalAccepted).
    property bool approvalWaiting: false
    signal approvalAccepted()
    readonly property color accent: glowActive ? Theme.orchestra : accentColor

    implicitHeight: fieldHeight + 16

    // Once the view that asked has settled (a page may only now become visible).
    Connections {
        target: box.composer
        function onFocusRequested() { Qt.callLater(box.takeFocus) }
    }
    function takeFocus() {
        if (box.visible && area.enabled && !box.popupHoldsFocus())
            area.forceActiveFocus(Qt.OtherFocusReason)
    }
    // A dialog or menu that has the keyboard keeps it.
    function popupHoldsFocus() {
        const overlay = Overlay.overlay
        if (!overlay)
            return false
        for (let i = 0; i < overlay.children.length; ++i) {
            const item = overlay.children[i]
            if (item.visible && item.activeFocus)
                return true
        }
        return false
    }

    function recompute() {
        const windowHeight = Window.window ? Window.window.contentItem.height : 0
        const wanted = input.wantedHeightFor(metrics.height, area.contentHeight, windowHeight)
        if (input.heightDiffers(box.fieldHeight, wanted))
            Qt.callLater(function() { box.fieldHeight = wanted })
    }

    FontMetrics { id: metrics; font: area.font }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.08)
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 8
        clip: true
        contentWidth: width
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        TextArea.flickable: TextArea {
            id: area
            objectName: box.textName
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            persistentSelection: true
            leftPadding: 0
            rightPadding: 0
            topPadding: 2
            bottomPadding: 2
            background: null
            color: Theme.primaryText
            placeholderText: box.placeholder
            placeholderTextColor: Theme.placeholderText
            enabled: box.fieldEnabled
            opacity: enabled ? 1 : 0.5
            font.pointSize: Theme.bodyPointSize
            Accessible.name: "Message"

            onTextChanged: {
                if (box.composer.text !== text)
                    box.composer.text = text
                box.recompute()
            }
            onContentHeightChanged: box.recompute()
            onWidthChanged: box.recompute()

            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: menu.popup()
            }
            ThemedMenu {
                id: menu
                MenuItem { text: "Cut"; enabled: area.selectedText.length > 0; onTriggered: area.cut() }
                MenuItem { text: "Copy"; enabled: area.selectedText.length > 0; onTriggered: area.copy() }
                MenuItem { objectName: "pasteItem"; text: "Paste"; onTriggered: input.paste() }
                MenuItem { text: "Select All"; onTriggered: area.selectAll() }
            }
        }
    }

    ComposerInput {
        id: input
        objectName: "composerInput"
        anchors.fill: parent
        target: area
        composer: box.composer
        approvalWaiting: box.approvalWaiting
        onApprovalAccepted: box.approvalAccepted()
        onSubmitted: {
            box.submitted()
            if (box.sendOnSubmit)
                box.composer.send()
        }
    }

    Connections {
        target: box.composer
        // Only a change from outside (a send, a cancelled queued message, another chat) is written.
        function onTextChanged() {
            if (area.text !== box.composer.text)
                area.text = box.composer.text
        }
    }
    Connections {
        target: Window.window ? Window.window.contentItem : null
        function onHeightChanged() { box.recompute() }
    }
    Component.onCompleted: {
        area.text = box.composer.text
        recompute()
    }

    Rectangle {
        objectName: "restingBorder"
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(box.accentColor.r, box.accentColor.g, box.accentColor.b, 0.55)
        visible: box.restingBorder
        enabled: false
    }

    Rectangle {
        objectName: box.dropName
        anchors.fill: parent
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: box.accent
        visible: box.composer.dropTargeted
        enabled: false
    }

    OrchestraGlow {
        anchors.fill: parent
        cornerRadius: 8
        peakBrightness: box.glowBrightness
        active: box.glowActive
    }
}
