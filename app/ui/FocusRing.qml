import QtQuick

// The keyboard focus mark of a row: an accent ring inside its edge. A row reached by Tab below or
// above the visible part of its list is scrolled into view.
Rectangle {
    id: ring
    readonly property Item control: parent
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: 2
    radius: 8
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: control.visualFocus
    onVisibleChanged: if (visible) reveal()

    function reveal() {
        for (let area = control.parent; area; area = area.parent) {
            if (area.contentY === undefined || area.contentItem === undefined)
                continue
            const top = control.mapToItem(area.contentItem, 0, 0).y
            if (top < area.contentY)
                area.contentY = top
            else if (top + control.height > area.contentY + area.height)
                area.contentY = top + control.height - area.height
            return
        }
    }
}
