import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Window

// The root: theme by AppState.isDark, the home screen (rebuilt whole when the palette changes), pages
// on a stack, the message bar and the frame-rate overlay.
Item {
    id: root
    objectName: "root"
    width: 440
    height: 800

    Material.theme: app.isDark ? Material.Dark : Material.Light
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.card
    Material.foreground: Theme.text

    Binding { target: Theme; property: "dark"; value: app.isDark }
    Component.onCompleted: Nav.stack = stack

    Rectangle { anchors.fill: parent; color: Theme.backdrop }

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        // The shown message takes the bottom of the window, and the pages end above it, so it covers
        // nothing a person needs next.
        anchors.bottomMargin: messageBar.visible ? messageBar.height + 2 * messageBar.anchors.margins : 0
        initialItem: homeHolder
    }

    Item {
        id: homeHolder
        Loader {
            id: home
            objectName: "homeLoader"
            anchors.fill: parent
            sourceComponent: HomeScreen {}
            // A new palette discards the home subtree; every view in it is built again.
            Connections {
                target: Theme
                function onDarkChanged() {
                    home.active = false
                    home.active = true
                }
            }
        }
    }

    MessageBar { id: messageBar }
    Connections {
        target: app
        function onMessage(text) { messageBar.show(text) }
    }

    FpsOverlay {
        visible: app.showFps
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
    }
}
