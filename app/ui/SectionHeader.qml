import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A section heading in the accent colour.
Label {
    width: parent ? parent.width : implicitWidth
    leftPadding: 16
    topPadding: 18
    bottomPadding: 6
    color: Theme.accent
    font.pixelSize: 14
    font.weight: Font.Medium
}
