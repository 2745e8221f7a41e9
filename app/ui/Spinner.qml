import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A small indeterminate progress ring.
BusyIndicator {
    property real side: 20
    running: visible
    implicitWidth: side
    implicitHeight: side
    padding: 0
    Material.accent: Theme.accent
}
