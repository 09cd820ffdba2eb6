import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../ChatHeader"

// The composer's row of the open chat's settings: Auto and Ship at the leading end, the model
// and effort menus at the trailing end. As the row's fit says (face), both groups are whole on
// one line, or the model and effort drop their nouns to stay on it, or they go to a line of
// their own under Auto and Ship.
// The choice menus are made when first opened and kept: until then their entries are not in the
// window, where every collection of a chat's stream would mark them.
Item {
    id: root
    objectName: "composerControls"
    required property ChatScreenModel screen
    // The colour of a control that is on.
    property color accent: Theme.accent
    // whole, short or wrapped (ComposerRowFit).
    property string face: "whole"
    readonly property bool wrapped: face === "wrapped"
    readonly property bool shortLabels: face === "short"
    // The width both groups take on one line, whole and with the short labels. The row around is
    // told these, not the implicit width, which shrinks once wrapped or shortened: a row fitted to
    // that would keep the look after it widens.
    readonly property real labelSaving: modelButton.shortSaving + effortButton.shortSaving
    readonly property real oneLineWidth: leading.implicitWidth + row.columnSpacing + trailing.implicitWidth
                                         + (shortLabels ? labelSaving : 0)
    readonly property real shortLineWidth: oneLineWidth - labelSaving
    implicitHeight: row.implicitHeight
    implicitWidth: wrapped ? Math.max(leading.implicitWidth, trailing.implicitWidth) : row.implicitWidth

    ComposerControlsModel {
        id: controls
        objectName: "composerControlsModel"
        screen: root.screen
    }

    GridLayout {
        id: row
        anchors.fill: parent
        columns: root.wrapped ? 1 : 2
        columnSpacing: 8
        rowSpacing: 6

        RowLayout {
            id: leading
            Layout.fillWidth: true
            spacing: 8

            SettingChip {
                implicitWidth: autoButton.implicitWidth
                implicitHeight: autoButton.implicitHeight
                Layout.minimumWidth: implicitWidth
                SettingChipButton {
                    id: autoButton
                    objectName: "autoToggle"
                    anchors.fill: parent
                    symbol: controls.autoIcon
                    label: "Auto"
                    tint: controls.autoOn ? root.accent : Theme.secondaryText
                    enabled: controls.autoEnabled
                    hint: controls.autoHint
                    onClicked: controls.toggleAuto()
                }
                DisabledHintOverlay {
                    objectName: "autoOverlay"
                    anchors.fill: parent
                    hint: controls.autoEnabled ? "" : controls.autoOverlayHint
                }
            }

            SettingChip {
                objectName: "shipControl"
                visible: controls.shipShown
                implicitWidth: shipRow.implicitWidth
                Layout.minimumWidth: implicitWidth
                implicitHeight: shipRow.implicitHeight
                RowLayout {
                    id: shipRow
                    anchors.fill: parent
                    spacing: 0
                    Item {
                        implicitWidth: shipButton.implicitWidth
                        implicitHeight: shipButton.implicitHeight
                        SettingChipButton {
                            id: shipButton
                            objectName: "shipButton"
                            anchors.fill: parent
                            symbol: controls.shipIcon
                            label: "Ship"
                            tint: controls.shipOn ? root.accent : Theme.secondaryText
                            enabled: controls.shipEnabled
                            hint: controls.shipHint
                            onClicked: controls.toggleShip()
                        }
                        DisabledHintOverlay {
                            objectName: "shipOverlay"
                            anchors.fill: parent
                            hint: controls.shipEnabled ? "" : controls.shipOverlayHint
                        }
                    }
                    Rectangle {
                        visible: controls.destinationShown
                        implicitWidth: 1
                        implicitHeight: 16
                        color: Theme.hairline
                    }
                    SettingChipButton {
                        id: destinationButton
                        objectName: "destinationButton"
                        menuOpen: destinationMenu.item !== null && destinationMenu.item.opened
                        visible: controls.destinationShown
                        symbol: "arrow.triangle.merge"
                        label: controls.destinationText
                        hint: controls.destinationHint
                        trailingChevron: true
                        onClicked: {
                            destinationMenu.active = true
                            destinationMenu.item.open()
                        }
                        // Made on first use and kept (see the top).
                        Loader {
                            id: destinationMenu
                            active: false
                            sourceComponent: SettingChoiceMenu {
                                parent: destinationButton
                                objectName: "destinationMenu"
                                items: controls.destinationItems
                                onChosen: index => controls.chooseDestination(index)
                            }
                        }
                    }
                }
            }

            Item { Layout.fillWidth: true }
        }

        RowLayout {
            id: trailing
            objectName: "composerModelRow"
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Layout.alignment: root.wrapped ? Qt.AlignLeft : Qt.AlignRight
            spacing: 8

            // Short of room even on a line of their own, the model's name and the effort shorten.
            SettingChip {
                objectName: "modelChip"
                implicitWidth: modelButton.implicitWidth
                implicitHeight: modelButton.implicitHeight
                // Only an item that fills may be narrower than it wants; it never grows past that.
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.minimumWidth: Math.min(implicitWidth, 64)
                SettingChipButton {
                    id: modelButton
                    objectName: "modelMenuButton"
                    menuOpen: modelMenu.item !== null && modelMenu.item.opened
                    anchors.fill: parent
                    label: controls.modelText
                    shortLabel: controls.modelShortText
                    preferShort: root.shortLabels
                    shrinkable: true
                    badge: controls.modelBadge
                    accessibleName: controls.modelName
                    tint: Theme.primaryText
                    hint: controls.modelHint
                    onClicked: {
                        modelMenu.active = true
                        modelMenu.item.open()
                    }
                    // Made on first use and kept (see the top).
                    Loader {
                        id: modelMenu
                        active: false
                        sourceComponent: SettingChoiceMenu {
                            parent: modelButton
                            objectName: "modelMenu"
                            items: controls.modelItems
                            onChosen: index => controls.chooseModel(index)
                        }
                    }
                }
            }

            SettingChip {
                orchestraBorder: controls.effortOrchestra
                implicitWidth: effortButton.implicitWidth
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.minimumWidth: Math.min(implicitWidth, 48)
                implicitHeight: effortButton.implicitHeight
                SettingChipButton {
                    id: effortButton
                    objectName: "effortMenuButton"
                    menuOpen: effortMenu.item !== null && effortMenu.item.opened
                    anchors.fill: parent
                    symbol: controls.effortOrchestra ? "sparkles" : ""
                    label: controls.effortText
                    shortLabel: controls.effortShortText
                    preferShort: root.shortLabels
                    shrinkable: true
                    tint: controls.effortOrchestra ? Theme.orchestra : Theme.primaryText
                    hint: controls.effortHint
                    onClicked: {
                        effortMenu.active = true
                        effortMenu.item.open()
                    }
                    // Made on first use and kept (see the top).
                    Loader {
                        id: effortMenu
                        active: false
                        sourceComponent: SettingChoiceMenu {
                            parent: effortButton
                            objectName: "effortMenu"
                            items: controls.effortItems
                            onChosen: index => controls.chooseEffort(index)
                        }
                    }
                }
            }
        }
    }
}
