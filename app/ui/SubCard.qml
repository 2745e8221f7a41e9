import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The card of the subscription that holds the chosen server: name, due date, "Продлить".
Rectangle {
    objectName: "subCard"
    readonly property var card: app.subCard
    readonly property bool renewable: card.renewable === true
    radius: 14
    color: Theme.card
    border.color: renewable ? Theme.accent : Theme.line
    implicitHeight: Math.max(row.implicitHeight + 28, 56)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 12
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: card.name || ""
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 16
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            Label {
                objectName: "subCardLine"
                visible: (card.line || "").length > 0
                text: card.line || ""
                textFormat: Text.PlainText
                color: renewable ? Theme.accent : Theme.muted
                font.pixelSize: 13
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
        FilledButton {
            objectName: "renewButton"
            visible: renewable
            text: "Продлить"
            bold: true
            radius: 10
            implicitHeight: 38
            onClicked: app.openUrl(app.supportBotLink)
        }
    }
}
