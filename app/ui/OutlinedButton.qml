import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An outlined button in the accent colour (minimum height 46, radius 12).
Button {
    id: button
    implicitHeight: 46
    topInset: 0
    bottomInset: 0
    Accessible.name: text
    focusPolicy: Qt.StrongFocus
    background: Rectangle {
        radius: 12
        color: button.down ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12) : "transparent"
        border.color: Theme.accent
        border.width: button.visualFocus ? 2 : 1
    }
    contentItem: Label {
        text: button.text
        color: Theme.accent
        font.pixelSize: 15
        font.weight: Font.Medium
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
