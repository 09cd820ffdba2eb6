import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// The home page's "To-Do": every open idea in its project's group, in the store's order.
ColumnLayout {
    id: sectionView
    objectName: "todoSection"
    required property TodoSectionModel section
    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Label {
            text: "To-Do"
            textFormat: Text.PlainText
            color: Theme.primaryText
            font.pointSize: Theme.bodyPointSize + 1
            font.weight: Font.DemiBold
        }
        Item { Layout.fillWidth: true }
        TriageButton {
            visible: sectionView.section.showsTriage
            section: sectionView.section
        }
        AddIdeaButton {
            help: sectionView.section.addHelp
            onClicked: sectionView.section.addIdea()
        }
    }

    Label {
        objectName: "todoEmpty"
        visible: sectionView.section.empty
        Layout.fillWidth: true
        text: sectionView.section.emptyText
        textFormat: Text.PlainText
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }

    Repeater {
        model: sectionView.section.groups
        delegate: TodoGroupView {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            section: sectionView.section
        }
    }
}
