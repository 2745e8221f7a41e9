import QtQuick

// The page shown while the program is built without the app's screens.
Rectangle {
    color: "#0B0B0B"

    Column {
        anchors.centerIn: parent
        spacing: 20

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/tovra/shell/tunnel.svg"
            sourceSize.width: 132
            sourceSize.height: 132
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tovra Connect"
            color: "#F5F0E1"
            font.pixelSize: 30
            font.weight: Font.DemiBold
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Защищённое подключение"
            color: "#8A8576"
            font.pixelSize: 15
        }
    }
}
