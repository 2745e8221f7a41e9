import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The offer of a newer version.
Rectangle {
    objectName: "updateBanner"
    radius: 14
    color: Theme.card
    border.color: Theme.line
    implicitHeight: column.implicitHeight + 24

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        RowLayout {
            spacing: 10
            Icon { name: "update"; color: Theme.accent; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    text: "Вышла новая версия " + (app.update.version || "")
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    visible: (app.update.notes || "").length > 0
                    text: app.update.notes || ""
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            FlatButton {
                text: "Позже"
                onClicked: app.dismissUpdate()
            }
            FilledButton {
                text: "Обновить"
                implicitHeight: 40
                onClicked: app.openUpdate()
            }
        }
    }
}
