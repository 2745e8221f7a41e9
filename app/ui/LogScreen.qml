import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The engine's error log, newest lines at the bottom.
ScreenPage {
    id: screen
    objectName: "logScreen"
    barTitle: "Журнал"
    property bool known: false
    property string logText: ""

    function reload() {
        app.readLog(screen, function (ok, text) {
            screen.logText = ok ? text : ""
            screen.known = true
        })
    }
    Component.onCompleted: reload()

    barActions: [
        IconButton { iconName: "refresh"; tip: "Обновить"; onClicked: screen.reload() },
        IconButton {
            objectName: "copyLog"
            iconName: "copy"
            tip: "Скопировать"
            enabled: screen.known
            onClicked: { app.copy(screen.logText); app.showError("Скопировано") }
        }
    ]

    Spinner { visible: !screen.known; side: 40; anchors.centerIn: parent }
    Label {
        visible: screen.known && screen.logText.length === 0
        anchors.centerIn: parent
        text: "Пока пусто"
        color: Theme.muted
        font.pixelSize: 15
    }
    Flickable {
        id: flick
        visible: screen.known && screen.logText.length > 0
        anchors.fill: parent
        anchors.margins: 12
        contentHeight: logEdit.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        onContentHeightChanged: contentY = Math.max(0, contentHeight - height)
        MonoText {
            id: logEdit
            width: flick.width
            text: screen.logText
        }
    }
}
