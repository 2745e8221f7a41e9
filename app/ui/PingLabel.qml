import QtQuick
import QtQuick.Controls

// The last measured delay of a server: nothing, "нет связи", or milliseconds coloured by speed.
Label {
    property string serverId
    readonly property var ms: app.pings[serverId]
    visible: ms !== undefined
    text: ms === undefined ? "" : ms < 0 ? "нет связи" : ms + " мс"
    color: ms === undefined ? Theme.muted : ms < 0 ? Theme.error : ms < 150 ? Theme.accent : Theme.pingSlow
    font.pixelSize: 12
}
