import QtQuick
import QtQuick.Window

Window {
    width: 440
    height: 800
    visible: true
    title: "Tovra Connect"
    color: "#101418"
    Text {
        anchors.centerIn: parent
        text: "Tovra Connect"
        color: "white"
        font.pixelSize: 28
    }
}
