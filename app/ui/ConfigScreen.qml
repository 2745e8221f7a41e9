import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// What the engine would get for a server, with passwords and keys masked.
ScreenPage {
    id: screen
    objectName: "configScreen"
    property string serverId
    readonly property var config: app.configText(serverId)
    barTitle: config.ok ? "Настройки ядра" : ""
    barActions: [
        IconButton {
            objectName: "copyConfig"
            visible: screen.config.ok
            iconName: "copy"
            tip: "Скопировать"
            onClicked: { app.copy(screen.config.text); app.showError("Скопировано, пароли скрыты") }
        }
    ]

    Label {
        visible: !screen.config.ok
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.config.text
        textFormat: Text.PlainText
        color: Theme.text
    }
    Flickable {
        visible: screen.config.ok
        anchors.fill: parent
        anchors.margins: 12
        contentHeight: configText.implicitHeight
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        MonoText {
            id: configText
            objectName: "configText"
            width: parent.width
            text: screen.config.text
        }
    }
}
