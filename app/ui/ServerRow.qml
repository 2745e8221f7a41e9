import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One server in the servers sheet, marked when it is the chosen one.
ItemDelegate {
    id: row
    property var server
    readonly property bool marked: server.id === app.selected.id
    signal chosen()
    objectName: "serverRow:" + server.id
    leftPadding: 12
    rightPadding: 16
    focusPolicy: Qt.StrongFocus
    FocusRing {}
    Accessible.name: server.title
    Accessible.role: Accessible.RadioButton
    Accessible.checked: marked
    onClicked: chosen()
    contentItem: RowLayout {
        spacing: 8
        RadioButton {
            checked: row.marked
            focusPolicy: Qt.NoFocus
            onClicked: row.chosen()
            Material.accent: Theme.accent
        }
        ServerMark { flagImage: row.server.flagImage || ""; globeWhenUnknown: false }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: row.server.title
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 15
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                text: row.server.description
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        PingLabel { serverId: row.server.id }
    }
}
