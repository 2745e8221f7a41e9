import QtQuick
import QtQuick.Controls
import QtQuick.Window

// Frames per second of the window, counted from its swapped frames; the spinning mark keeps frames coming.
Rectangle {
    id: overlay
    objectName: "fpsOverlay"
    property int frames: 0
    property int fps: 0
    z: 2000
    width: 86
    height: 30
    radius: 6
    color: "#C0000000"

    Connections {
        target: overlay.visible ? overlay.Window.window : null
        function onFrameSwapped() { overlay.frames++ }
    }
    Timer {
        running: overlay.visible
        repeat: true
        interval: 1000
        onTriggered: { overlay.fps = overlay.frames; overlay.frames = 0 }
    }
    Rectangle {
        id: tick
        width: 6; height: 6; radius: 3
        color: "#7CFC00"
        x: 8; anchors.verticalCenter: parent.verticalCenter
        SequentialAnimation on opacity {
            running: overlay.visible
            loops: Animation.Infinite
            NumberAnimation { from: 1; to: 0.3; duration: 500 }
            NumberAnimation { from: 0.3; to: 1; duration: 500 }
        }
    }
    Label {
        anchors.left: tick.right
        anchors.leftMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        text: overlay.fps + " к/с"
        color: "#7CFC00"
        font.family: "DejaVu Sans Mono"
        font.pixelSize: 13
    }
}
