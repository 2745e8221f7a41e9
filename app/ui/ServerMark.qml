import QtQuick

// The server's country flag when the program has its picture, else the globe.
Item {
    id: mark
    property string flagImage
    property bool globeWhenUnknown: true
    objectName: flagImage.length > 0 ? "serverFlag" : "serverGlobe"
    visible: flagImage.length > 0 || globeWhenUnknown
    implicitWidth: 24
    implicitHeight: 24

    Icon {
        visible: mark.flagImage.length === 0
        anchors.centerIn: parent
        name: "globe"
        color: Theme.accent
    }
    // 3:2, with a hairline so white stripes keep their edge on a white card.
    Rectangle {
        visible: mark.flagImage.length > 0
        anchors.centerIn: parent
        width: 24
        height: 16
        radius: 2
        color: "transparent"
        border.color: Theme.line
        border.width: 1
        clip: true
        Image {
            objectName: "flagPicture"
            anchors.fill: parent
            anchors.margins: 1
            source: mark.flagImage
            sourceSize: Qt.size(44, 30)
            smooth: true
        }
    }
}
