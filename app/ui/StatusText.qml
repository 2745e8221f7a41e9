import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The status word under the power button, the failure text and the notice.
ColumnLayout {
    spacing: 6
    Label {
        objectName: "statusWord"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: ({ disconnected: "Отключено", connecting: "Подключение…", connected: "Подключено", error: "Ошибка" })[app.state] || ""
        color: app.state === "connected" ? Theme.accent : Theme.text
        font.pixelSize: 24
        font.weight: Font.DemiBold
    }
    Label {
        objectName: "statusError"
        // While a retry waits, its countdown says the same thing in one line.
        visible: app.state === "error" && app.error.length > 0 && !app.retryWaiting
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: app.error
        textFormat: Text.PlainText
        color: Theme.error
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "statusNotice"
        visible: app.notice.length > 0
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: app.notice
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    FlatButton {
        objectName: "retryNow"
        visible: app.retryWaiting
        Layout.alignment: Qt.AlignHCenter
        text: "Повторить сейчас"
        onClicked: app.retryNow()
    }
    Label {
        objectName: "sessionUptime"
        visible: text.length > 0
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: app.sessionUptime
        color: Theme.text
        font.pixelSize: 14
    }
    Label {
        objectName: "sessionTraffic"
        visible: text.length > 0
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: app.sessionTraffic
        color: Theme.muted
        font.pixelSize: 13
    }
}
