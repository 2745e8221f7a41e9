import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Shows the report exactly as it would leave the device, takes a comment and sends it once.
ScreenPage {
    id: screen
    objectName: "reportScreen"
    barTitle: "Сообщить о проблеме"
    property bool ready: false
    property string preview: ""
    property bool sending: false
    property string reportId: ""

    Component.onCompleted: app.supportReport(screen, function (ok, text) {
        if (ok) { screen.preview = text; screen.ready = true }
    })

    Label {
        objectName: "reportSent"
        visible: screen.reportId.length > 0
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Отчёт отправлен. Его номер: " + screen.reportId + "\nНазовите номер, если будете писать в поддержку."
        color: Theme.text
        font.pixelSize: 16
        font.weight: Font.Medium
    }
    Spinner { visible: screen.reportId.length === 0 && !screen.ready; side: 40; anchors.centerIn: parent }

    Flickable {
        visible: screen.reportId.length === 0 && screen.ready
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        ColumnLayout {
            id: column
            x: 16
            y: 8
            width: parent.width - 32
            spacing: 10
            TextArea {
                id: comment
                objectName: "reportComment"
                Layout.fillWidth: true
                Layout.minimumHeight: Math.max(2 * 20 + 32, hint.implicitHeight + topPadding + bottomPadding)
                Layout.maximumHeight: 4 * 20 + 32
                wrapMode: TextEdit.Wrap
                color: Theme.text
                font.pixelSize: 15
                topPadding: 24
                // The field keeps at most 2000 characters.
                onTextChanged: if (length > 2000) { const p = cursorPosition; text = text.substring(0, 2000); cursorPosition = Math.min(p, 2000) }
                background: Rectangle {
                    radius: 8
                    color: "transparent"
                    border.color: comment.activeFocus ? Theme.accent : Theme.line
                    border.width: comment.activeFocus ? 2 : 1
                }
                FieldHint { id: hint; text: "Необязательно. Не указывайте личные данные и ссылки" }
                Label {
                    text: "Что случилось?"
                    color: comment.activeFocus ? Theme.accent : Theme.muted
                    font.pixelSize: 12
                    x: 12
                    y: 6
                }
            }
            Label {
                Layout.alignment: Qt.AlignRight
                text: comment.length + "/2000"
                color: Theme.muted
                font.pixelSize: 12
            }
            FilledButton {
                objectName: "sendReport"
                iconName: "send"
                text: screen.sending ? "Отправляем…" : "Отправить разработчику"
                enabled: !screen.sending
                Layout.fillWidth: true
                onClicked: {
                    screen.sending = true
                    app.sendReport(screen.preview, comment.text, screen, function (ok, result) {
                        screen.sending = false
                        if (ok)
                            screen.reportId = result
                        else
                            app.showError("Не получилось отправить. Проверьте интернет и попробуйте ещё раз")
                    })
                }
            }
            Label {
                text: "Будет отправлено только это"
                color: Theme.text
                font.pixelSize: 15
                font.weight: Font.Medium
                Layout.topMargin: 8
            }
            Label {
                text: "Адреса сайтов и серверов, ссылки, пароли и ключи убраны автоматически."
                color: Theme.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            MonoText {
                objectName: "reportPreview"
                text: screen.preview
                Layout.fillWidth: true
            }
        }
    }
}
