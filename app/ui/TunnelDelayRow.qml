import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One request through the running tunnel, timed.
NavRow {
    id: row
    objectName: "tunnelDelayRow"
    property bool checking: false
    property string resultText: ""
    iconName: "timer"
    title: "Задержка через туннель"
    subtitle: resultText.length > 0 ? resultText : "Сколько на самом деле идёт запрос в интернет"
    chevron: false
    enabled: !checking
    onClicked: {
        checking = true
        app.tunnelDelay(row, function (ok, text) {
            row.checking = false
            if (ok)
                row.resultText = text
        })
    }
    Item {
        implicitWidth: 24
        implicitHeight: 24
        Icon { visible: !row.checking; name: "play"; color: Theme.accent; anchors.centerIn: parent; size: 22 }
        Spinner { visible: row.checking; anchors.centerIn: parent }
    }
}
