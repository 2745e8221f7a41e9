import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A section heading in the accent colour; lists whose rows have icons set leftPadding to their titles' edge.
Label {
    objectName: "sectionHeader"
    width: parent ? parent.width : implicitWidth
    leftPadding: 16
    topPadding: 18
    bottomPadding: 6
    color: Theme.accent
    font.pixelSize: 14
    font.weight: Font.Medium
}
