import QtQuick

// Keeps a page's scroll position in its model. The page is made only while it shows; a new one
// goes back to the kept place as soon as its content is tall enough to be scrolled there (it
// often loads after the page is made), unless the user scrolls first.
QtObject {
    id: place
    required property Flickable flickable
    // Where the page should be: the model's kept position.
    property real position: 0
    // The user scrolled the page to y.
    signal moved(real y)

    property bool restoring: true
    property real placed: -1

    function settle() {
        if (!restoring || place.flickable.height <= 0)
            return
        const y = Math.min(place.position, Math.max(0, place.flickable.contentHeight - place.flickable.height))
        placed = y
        place.flickable.contentY = y
        if (y === place.position)
            restoring = false
    }

    readonly property Connections watcher: Connections {
        target: place.flickable
        function onContentHeightChanged() { place.settle() }
        function onHeightChanged() { place.settle() }
        function onContentYChanged() {
            if (place.restoring && place.flickable.contentY === place.placed)
                return
            place.restoring = false
            place.moved(place.flickable.contentY)
        }
    }

    Component.onCompleted: settle()
}
