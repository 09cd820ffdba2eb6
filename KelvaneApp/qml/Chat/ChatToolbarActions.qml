import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kelvane
import "../Theme"
import "../ChatHeader"

// The chat's actions outside the chat: the "Git" menu of worktree, copy and lock actions, and
// the export button with its save dialog.
RowLayout {
    id: root
    required property ChatScreenModel screen
    spacing: 2

    GitMenuModel {
        id: gitActions
        objectName: "gitMenuModel"
        screen: root.screen
    }

    ChatToolbarModel {
        id: toolbar
        objectName: "chatToolbarModel"
        screen: root.screen
        onExportDialogRequested: saveDialog.open()
    }

    component ActionButton: ToolButton {
        id: button
        property string symbol
        property string help
        flat: true
        hoverEnabled: true
        contentItem: HeaderGlyph {
            name: button.symbol
            size: Theme.bodyPointSize + 1
            color: button.enabled ? Theme.secondaryText : Theme.tertiaryText
        }
        Accessible.name: help
        FocusRing {}
        // Below the button: the style's place above it lies over the build banner, which runs
        // just above the chat's header.
        ToolTip {
            objectName: button.objectName + "Tip"
            parent: button
            y: button.height + 4
            visible: button.hovered && button.help.length > 0 && !MenuWatch.menuOpen
            delay: 600
            contentItem: Text {
                text: button.help
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pointSize: Theme.captionPointSize
            }
        }
    }

    ActionButton {
        objectName: "gitMenuButton"
        symbol: "arrow.triangle.branch"
        help: gitActions.help
        enabled: toolbar.hasChat && gitActions.menuEnabled
        onClicked: {
            gitMenuLoader.active = true
            gitMenuLoader.item.popup(this, 0, height)
        }

        // Made on first use and kept: until then its entries are not in the window, where every
        // collection of a chat's stream would mark them.
        Loader {
            id: gitMenuLoader
            active: false
            sourceComponent: gitMenuComponent
        }
    }

    Component {
        id: gitMenuComponent
        // The integrate items follow the model only while the menu shows: their states flip at
        // every turn start and end, and each flip restyles the item (its images loaded again),
        // a cost a streaming chat would pay for a closed menu.
        ThemedMenu {
            id: gitMenu
            objectName: "gitMenu"
            enabled: gitActions.menuEnabled
            MenuSectionHeader {
                visible: gitActions.tovrixShown
                text: gitActions.tovrixHeader
            }
            MenuItem {
                objectName: "integrateChatItem"
                visible: gitActions.tovrixShown
                height: visible ? implicitHeight : 0
                text: gitActions.integrateChatTitle
                enabled: gitMenu.visible && gitActions.integrateChatEnabled
                onTriggered: gitActions.promoteSession()
            }
            MenuItem {
                objectName: "integrateTrunkItem"
                visible: gitActions.tovrixShown
                height: visible ? implicitHeight : 0
                text: gitActions.integrateTrunkTitle
                enabled: gitMenu.visible && gitActions.integrateTrunkEnabled
                onTriggered: gitActions.promoteTrunk()
            }
            MenuSeparator {
                visible: gitActions.tovrixShown
                height: visible ? implicitHeight : 0
            }
            MenuSectionHeader {
                visible: gitActions.mergeShown
                text: gitActions.mergeHeader
            }
            MenuItem {
                objectName: "squashItem"
                visible: gitActions.mergeShown
                height: visible ? implicitHeight : 0
                text: "Squash && merge" // "&&": one ampersand, not a mnemonic
                Accessible.name: "Squash & merge"
                onTriggered: gitActions.integrate("squash")
            }
            MenuItem {
                objectName: "mergeCommitItem"
                visible: gitActions.mergeShown
                height: visible ? implicitHeight : 0
                text: "Merge commit"
                onTriggered: gitActions.integrate("merge")
            }
            MenuItem {
                objectName: "rebaseItem"
                visible: gitActions.mergeShown
                height: visible ? implicitHeight : 0
                text: "Rebase && fast-forward"
                Accessible.name: "Rebase & fast-forward"
                onTriggered: gitActions.integrate("rebase")
            }
            MenuSeparator {
                visible: gitActions.mergeShown
                height: visible ? implicitHeight : 0
            }
            MenuItem {
                objectName: "openInTerminalItem"
                text: "Open in Terminal"
                enabled: toolbar.hasWorktree
                onTriggered: toolbar.openInTerminal()
            }
            MenuItem {
                id: editorItem
                objectName: "openInEditorItem"
                // Only where the desktop has a default editor; its name comes from outside.
                text: "Open in " + toolbar.editorName
                visible: toolbar.editorName.length > 0
                height: visible ? implicitHeight : 0
                onTriggered: toolbar.openInEditor()
                contentItem: Text {
                    text: editorItem.text
                    textFormat: Text.PlainText
                    font: editorItem.font
                    // As the style draws its own items.
                    color: editorItem.highlighted || editorItem.down ? editorItem.palette.highlightedText
                                                                     : editorItem.palette.windowText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
            }
            MenuItem {
                objectName: "revealItem"
                text: "Reveal in File Manager"
                enabled: toolbar.hasWorktree
                onTriggered: toolbar.revealInFileManager()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "copyBranchItem"
                text: "Copy Branch Name"
                enabled: toolbar.hasBranch
                onTriggered: toolbar.copyBranchName()
            }
            MenuItem {
                objectName: "copyPathItem"
                text: "Copy Worktree Path"
                enabled: toolbar.hasWorktree
                onTriggered: toolbar.copyWorktreePath()
            }
            MenuSeparator {}
            MenuItem {
                id: releaseItem
                objectName: "releaseLocksItem"
                text: gitActions.releaseLocksTitle
                hoverEnabled: true
                onTriggered: gitActions.releaseLocks()
                // Beside the menu, not over the entries above: right of it, or, near the
                // window's right edge, flipped to its left.
                ToolTip {
                    id: releaseHint
                    objectName: "releaseLocksHint"
                    parent: releaseItem
                    x: releaseItem.width + 6
                    y: (releaseItem.height - height) / 2
                    width: Math.min(implicitWidth, 280)
                    visible: releaseItem.hovered && gitActions.releaseLocksHelp.length > 0
                    delay: 600
                    contentItem: Text {
                        text: gitActions.releaseLocksHelp
                        textFormat: Text.PlainText
                        font: releaseHint.font
                        wrapMode: Text.Wrap
                        color: releaseHint.palette.toolTipText
                    }
                }
            }
        }
    }

    ActionButton {
        objectName: "exportButton"
        symbol: "square.and.arrow.up"
        help: "Export"
        enabled: toolbar.hasChat
        onClicked: toolbar.beginExport()
    }

    FileDialog {
        id: saveDialog
        objectName: "exportDialog"
        title: "Export Chat"
        fileMode: FileDialog.SaveFile
        acceptLabel: "Save"
        nameFilters: ["Markdown (*.md)"]
        defaultSuffix: "md"
        selectedFile: toolbar.exportSuggestedFile
        onAccepted: toolbar.saveExport(selectedFile)
        onRejected: toolbar.cancelExport()
    }
}
