import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The big connect/disconnect button; ring, fill and centre follow the connection state over 300 ms.
AbstractButton {
    id: button
    objectName: "powerButton"
    readonly property string state_: app.state
    implicitWidth: 190
    implicitHeight: 190
    Accessible.name: state_ === "connected" ? "Отключить" : "Подключить"
    focusPolicy: Qt.StrongFocus
    // Without a server there is nothing to connect: the button leads to adding a subscription.
    signal addWanted()

    onClicked: {
        if (app.selected.id === undefined)
            addWanted()
        else
            app.toggle(button, function (ok, error) { if (!ok) app.showError(error) })
    }

    background: Rectangle {
        radius: width / 2
        border.width: 3
        border.color: button.state_ === "disconnected" ? Theme.idleRing
                    : button.state_ === "error" ? Theme.error : Theme.gold
        color: button.state_ === "connected" ? Theme.gold : Theme.idleFill
        Behavior on color { ColorAnimation { duration: 300 } }
        Behavior on border.color { ColorAnimation { duration: 300 } }
        // Keyboard focus: a second ring outside the button.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -6
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
            visible: button.visualFocus
        }
        scale: button.down ? 0.97 : 1
        Behavior on scale { NumberAnimation { duration: 120 } }
    }

    contentItem: Item {
        Icon {
            objectName: "powerSymbol"
            anchors.centerIn: parent
            name: "power"
            size: 76
            stroke: 2.2
            color: button.state_ === "connected" ? Theme.goldInk : Theme.muted
            opacity: button.state_ === "connecting" ? 0 : 1
            Behavior on opacity { NumberAnimation { duration: 300 } }
            Behavior on color { ColorAnimation { duration: 300 } }
        }
        BusyIndicator {
            objectName: "powerProgress"
            anchors.centerIn: parent
            width: 58
            height: 58
            running: button.state_ === "connecting"
            opacity: running ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 300 } }
            Material.accent: Theme.gold
        }
    }
}
