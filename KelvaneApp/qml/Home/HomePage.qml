import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelvane
import "../MainWindow"
import "../StatusViews"
import "../TodoViews"

// The home page: the greeting with its summary and streak, the failover banner, the activity
// grid beside the usage card, the stat tiles and the to-do section in a scrolling column, and
// the new-chat bar fixed under it.
Item {
    id: page
    objectName: "homePage"
    required property HomePageModel home
    // Provider status, usage and failover; none: those parts stay empty.
    property StatusSurfaces status: null
    property TodoSectionModel todoSection

    onVisibleChanged: if (visible) home.pageShown()
    Component.onCompleted: if (visible) home.pageShown()

    ScrollPlace {
        flickable: scroll.contentItem as Flickable
        position: page.home.scrollY
        onMoved: y => page.home.scrollY = y
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScrollView {
            id: scroll
            objectName: "homeScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            background: null

            Item {
                width: scroll.availableWidth
                implicitHeight: content.implicitHeight + 64

                ColumnLayout {
                    id: content
                    x: 32
                    y: 32
                    width: parent.width - 64
                    spacing: 28

                    RowLayout {
                        objectName: "homeHeader"
                        Layout.fillWidth: true
                        spacing: 16
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Label {
                                objectName: "greeting"
                                Layout.fillWidth: true
                                text: page.home.greeting
                                textFormat: Text.PlainText
                                color: Theme.primaryText
                                font.pixelSize: 36
                                font.bold: true
                                elide: Text.ElideRight
                            }
                            Label {
                                objectName: "homeSubtitle"
                                Layout.fillWidth: true
                                text: page.home.subtitle
                                textFormat: Text.PlainText
                                color: Theme.secondaryText
                                wrapMode: Text.WordWrap
                            }
                        }
                        Item {
                            visible: page.home.showStreak
                            Layout.minimumWidth: 16
                        }
                        StreakBadge {
                            visible: page.home.showStreak
                            days: page.home.streakDays
                            freezes: page.home.streakFreezes
                        }
                    }

                    // The provider-failover banner goes here.
                    Item {
                        objectName: "failoverBannerSlot"
                        Layout.fillWidth: true
                        visible: page.status !== null && page.status.failover.mode !== "none"
                        implicitHeight: childrenRect.height
                        Loader {
                            id: failoverLoader
                            width: parent.width
                            active: page.status !== null
                            sourceComponent: FailoverBanner { model: page.status.failover }
                        }
                    }

                    GridLayout {
                        id: dashboardRow
                        objectName: "dashboardRow"
                        Layout.fillWidth: true
                        columns: page.home.dashboardStacked ? 1 : 2
                        columnSpacing: 28
                        rowSpacing: 28
                        onWidthChanged: page.home.dashboardWidth = width

                        ColumnLayout {
                            objectName: "activityColumn"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop | Qt.AlignLeft
                            spacing: 12
                            onHeightChanged: page.home.activityHeight = height
                            Label {
                                text: "Activity"
                                textFormat: Text.PlainText
                                color: Theme.primaryText
                                font.pointSize: Theme.bodyPointSize + 1
                                font.weight: Font.DemiBold
                            }
                            ActivityGrid {
                                Layout.fillWidth: true
                                grid: page.home.grid
                            }
                            RowLayout {
                                objectName: "activityLegend"
                                spacing: 5
                                Label {
                                    text: "Less"
                                    textFormat: Text.PlainText
                                    color: Theme.secondaryText
                                    font.pointSize: Theme.captionPointSize - 1
                                }
                                Repeater {
                                    model: [0, 0.4, 0.7, 1]
                                    Rectangle {
                                        required property real modelData
                                        implicitWidth: 11
                                        implicitHeight: 11
                                        radius: 2
                                        color: modelData === 0
                                               ? Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.15)
                                               : Qt.rgba(Theme.activityBase.r, Theme.activityBase.g, Theme.activityBase.b, modelData)
                                    }
                                }
                                Label {
                                    text: "More"
                                    textFormat: Text.PlainText
                                    color: Theme.secondaryText
                                    font.pointSize: Theme.captionPointSize - 1
                                }
                                Item { implicitWidth: 12 }
                                Rectangle {
                                    implicitWidth: 11
                                    implicitHeight: 11
                                    radius: 2
                                    color: Theme.frozen
                                }
                                Label {
                                    text: "Frozen"
                                    textFormat: Text.PlainText
                                    color: Theme.secondaryText
                                    font.pointSize: Theme.captionPointSize - 1
                                }
                            }
                        }

                        // The subscription-usage card goes here; it is given the activity
                        // column's height while the two stand side by side.
                        Item {
                            id: quotaSlot
                            objectName: "quotaCardSlot"
                            readonly property real matchHeight: page.home.quotaMatchHeight
                            // Beside the activity column it keeps a card's width; stacked, the row's.
                            Layout.fillWidth: page.home.dashboardStacked
                            Layout.preferredWidth: 280
                            Layout.alignment: Qt.AlignTop
                            visible: quotaLoader.item !== null
                            implicitHeight: childrenRect.height
                            Loader {
                                id: quotaLoader
                                width: parent.width
                                active: page.status !== null
                                sourceComponent: QuotaCard {
                                    model: page.status.quotaCard
                                    matchHeight: quotaSlot.matchHeight
                                }
                            }
                        }
                    }

                    RowLayout {
                        objectName: "statTiles"
                        Layout.fillWidth: true
                        spacing: 16
                        Repeater {
                            model: page.home.tiles
                            StatCard {
                                required values
                                required label
                                required icon
                                required help
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                            }
                        }
                    }

                    // The to-do section goes here.
                    Item {
                        objectName: "todoSectionSlot"
                        Layout.fillWidth: true
                        visible: children.length > 0
                        implicitHeight: childrenRect.height
                        Loader {
                            width: parent.width
                            active: page.todoSection !== null
                            sourceComponent: TodoSection { section: page.todoSection }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.hairline
        }

        ChatBar {
            Layout.fillWidth: true
            bar: page.home.chatBar
            statusIndicator: page.status ? page.status.homeIndicator : null
        }
    }
}
