import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filled accent button (minimum height 46, radius 12) with an optional icon or a busy ring.
Button {
    id: button
    property string iconName
    property bool busy: false
    property real radius: 12
    property bool bold: false
    implicitHeight: 46
    // Material's insets would draw the button 12 px lower than its stated height.
    topInset: 0
    bottomInset: 0
    Accessible.name: text
    focusPolicy: Qt.StrongFocus

    background: Rectangle {
        radius: button.radius
        color: button.enabled ? (button.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
                              : Qt.rgba(Theme.muted.r, Theme.muted.g, Theme.muted.b, 0.3)
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.text
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            visible: !button.busy
            Icon {
                visible: button.iconName.length > 0
                name: button.iconName
                size: 18
                color: Theme.backdrop
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: button.text
                color: button.enabled ? Theme.backdrop : Theme.muted
                font.pixelSize: 15
                font.weight: button.bold ? Font.DemiBold : Font.Medium
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        BusyIndicator {
            objectName: "busyRing"
            visible: button.busy
            running: visible
            anchors.centerIn: parent
            width: 20
            height: 20
            Material.accent: Theme.backdrop
        }
    }
}
