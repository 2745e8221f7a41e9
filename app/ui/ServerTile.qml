import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The chosen server; a tap opens the servers sheet.
ItemDelegate {
    id: tile
    objectName: "serverTile"
    implicitHeight: 68
    leftPadding: 16
    rightPadding: 12
    focusPolicy: Qt.StrongFocus
    Accessible.name: app.selected.title || ""
    background: Rectangle {
        radius: 14
        color: tile.down ? Qt.lighter(Theme.card, 1.2) : Theme.card
        border.color: tile.visualFocus ? Theme.accent : Theme.line
        border.width: tile.visualFocus ? 2 : 1
    }
    contentItem: RowLayout {
        spacing: 14
        ServerMark { flagImage: app.selected.flagImage || "" }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: app.selected.title || ""
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 16
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            Label {
                text: app.selected.description || ""
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 13
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        PingLabel { serverId: app.selected.id || "" }
        Icon { name: "chevronDown"; color: Theme.muted; size: 20 }
    }
}
