import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A modal bottom sheet with a drag handle: closes when dragged down or tapped outside. With
// openFraction set it opens at that share of the window and can be pulled up to maxFraction.
Popup {
    id: sheet
    property real openFraction: 0
    property real maxFraction: 0.95
    default property alias content: body.data
    property real _height: 0
    property real _drag: 0

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    width: parent ? parent.width : 0
    readonly property real _window: parent ? parent.height : 0
    readonly property real _keyboard: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height + 16 : 0
    readonly property real _fitted: Math.min(body.implicitHeight + handle.height + 8, _window * maxFraction)
    height: Math.max(0, (openFraction > 0 ? _height : _fitted) - _drag)
    y: _window - height - _keyboard

    onAboutToShow: { _drag = 0; _height = _window * openFraction }
    // The sheet is found by name through its drawn part (a popup itself is not an item).
    Component.onCompleted: background.objectName = objectName

    // Popups live in the window's overlay, outside the root: they take the theme here.
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.foreground: Theme.text
    font.capitalization: Font.MixedCase
    Overlay.modal: Rectangle { color: "#80000000" }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 120 } }

    background: Rectangle {
        color: Theme.card
        radius: 24
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 24; color: Theme.card }
    }

    contentItem: ColumnLayout {
        spacing: 0
        Item {
            id: handle
            objectName: "sheetHandle"
            Layout.fillWidth: true
            implicitHeight: 28
            Rectangle {
                anchors.centerIn: parent
                width: 36; height: 4; radius: 2
                color: Theme.line
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.SizeVerCursor
                property real startY: 0
                property real startHeight: 0
                onPressed: (m) => { startY = mapToGlobal(m.x, m.y).y; startHeight = sheet.height }
                onPositionChanged: (m) => {
                    const dy = mapToGlobal(m.x, m.y).y - startY
                    if (sheet.openFraction > 0 && dy < 0) {
                        sheet._drag = 0
                        sheet._height = Math.min(sheet._window * sheet.maxFraction, startHeight - dy)
                    } else if (dy > 0) {
                        sheet._drag = dy
                    }
                }
                onReleased: {
                    if (sheet._drag > 80)
                        sheet.close()
                    else
                        sheet._drag = 0
                }
            }
        }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: childrenRect.height
            clip: true
        }
    }
}
