import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane

// A project page's "To-Do": the open ideas of that project only.
ColumnLayout {
    id: sectionView
    objectName: "projectTodoSection"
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
        CountBadge {
            objectName: "projectTodoCount"
            visible: !sectionView.section.empty
            count: sectionView.section.count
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
    Label {
        objectName: "projectTodoDigest"
        visible: !sectionView.section.empty && sectionView.section.digest.length > 0
        Layout.fillWidth: true
        text: sectionView.section.digest
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pointSize: Theme.captionPointSize
        wrapMode: Text.Wrap
    }
    TodoCard {
        visible: !sectionView.section.empty
        Layout.fillWidth: true
        section: sectionView.section
        rows: sectionView.section.rows
    }
}
