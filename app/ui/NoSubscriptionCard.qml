import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The invitation to get a subscription from the service.
Rectangle {
    objectName: "noSubscriptionCard"
    radius: 16
    color: Theme.card
    border.color: Theme.line
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 6
        Label {
            text: "Нет подписки?"
            color: Theme.text
            font.pixelSize: 17
            font.weight: Font.DemiBold
            Layout.fillWidth: true
        }
        Label {
            text: "Оформите в сервисе Tovra Connect — 3 дня бесплатно"
            color: Theme.muted
            font.pixelSize: 14
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Layout.topMargin: 8
            FilledButton {
                text: "Telegram"
                iconName: "send"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: app.openUrl(app.supportBotLink)
            }
            OutlinedButton {
                text: "Сайт"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: app.openUrl(app.siteLink)
            }
        }
    }
}
