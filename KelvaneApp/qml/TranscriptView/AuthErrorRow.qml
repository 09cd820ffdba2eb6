import QtQuick
import QtQuick.Controls
import Kelvane

// A failed sign-in: the headline, "Log in" (Claude Code chats only) and the raw message
// behind "Details".
Column {
    id: auth
    objectName: "authErrorRow"
    required property var row
    property TranscriptRowPresenter presenter
    spacing: 6

    Row {
        spacing: 6
        TranscriptGlyph {
            width: 16
            name: "lock.fill"
            color: Theme.attention
            anchors.baseline: headline.baseline
        }
        TextEdit {
            id: headline
            text: auth.row.headline
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            color: Theme.attention
            font.pointSize: Theme.captionPointSize + 1
        }
    }
    Row {
        x: 22
        spacing: 12
        Button {
            objectName: "logIn"
            visible: auth.row.canLogin
            text: "Log in"
            font.pointSize: Theme.captionPointSize
            font.weight: Font.DemiBold
            palette.button: Theme.accent
            palette.buttonText: Theme.onAccent
            leftPadding: 26
            TranscriptGlyph {
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                name: "key.fill"
                color: Theme.onAccent
            }
            onClicked: if (auth.presenter) auth.presenter.requestLogin()
        }
        Text {
            objectName: "details"
            text: auth.row.detailsShown ? "Hide details" : "Details"
            textFormat: Text.PlainText
            font.pointSize: Theme.captionPointSize
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
            TapHandler {
                onTapped: if (auth.presenter) auth.presenter.toggle(auth.row.itemId, "details")
            }
        }
    }
    TextEdit {
        id: details
        visible: auth.row.detailsShown
        x: 22
        width: auth.width - 22
        text: auth.row.message
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.family: "monospace"
        font.pointSize: Theme.captionPointSize
        color: Theme.secondaryText
        height: visible ? Math.min(implicitHeight, metrics.lineSpacing * 4 + 2) : 0
        clip: true
        FontMetrics { id: metrics; font: details.font }
    }
}
