import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovra.Views

// The chosen server's latency, measured again and again while this view lives.
Item {
    id: view
    property string serverId
    readonly property var live: app.newLivePing(serverId)
    objectName: "livePing"
    implicitHeight: column.implicitHeight + 16

    ColumnLayout {
        id: column
        x: 16
        y: 8
        width: parent.width - 32
        spacing: 8
        Label {
            text: view.live ? view.live.title : ""
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 15
            font.weight: Font.Medium
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        PingChart {
            objectName: "pingChart"
            Layout.fillWidth: true
            Layout.preferredHeight: 96
            samples: view.live ? view.live.samples : []
            lineColor: Theme.accent
            gridColor: Theme.line
            failColor: Theme.error
        }
        Label {
            objectName: "livePingSummary"
            text: view.live ? view.live.summary : ""
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: 12
            Layout.fillWidth: true
        }
    }
}
