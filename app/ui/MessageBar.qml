import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The transient message at the bottom of the window; a new message replaces the shown one.
Rectangle {
    id: bar
    property alias text: label.text
    function show(message) {
        label.text = message
        visible = true
        hideTimer.restart()
    }

    objectName: "messageBar"
    visible: false
    z: 1000
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 12
    height: label.implicitHeight + 28
    radius: 8
    color: Theme.card
    border.color: Theme.line

    Label {
        id: label
        textFormat: Text.PlainText
        anchors.fill: parent
        anchors.margins: 14
        verticalAlignment: Text.AlignVCenter
        color: Theme.text
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }
    Timer { id: hideTimer; interval: 4000; onTriggered: bar.visible = false }
}
