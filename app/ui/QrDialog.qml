import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A subscription's link as a QR code, for moving it to another device.
Modal {
    id: dialog
    objectName: "qrDialog"
    property string name
    property string link
    title: name

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 264
            height: 264
            color: "white"
            radius: 4
            Image {
                objectName: "qrImage"
                anchors.centerIn: parent
                width: 240
                height: 240
                sourceSize: Qt.size(240, 240)
                smooth: false
                cache: false
                source: dialog.link.length > 0 ? "image://qr/" + encodeURIComponent(dialog.link) : ""
            }
        }
        Label {
            text: "Не показывайте этот код посторонним: по нему можно пользоваться вашей подпиской."
            color: Theme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    footer: DialogButtonBox {
        Button {
            text: "Скопировать ссылку"
            flat: true
            onClicked: { app.copy(dialog.link); dialog.close(); app.showError("Ссылка скопирована") }
        }
        Button { text: "Закрыть"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
    }
}
