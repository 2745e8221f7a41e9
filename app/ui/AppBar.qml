import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A flat app bar: optional back button, left-aligned title, actions at the right.
Rectangle {
    id: bar
    property string title
    property bool canGoBack: true
    default property alias actions: actionRow.data
    property alias leading: leadingRow.data
    signal back()

    implicitHeight: 56
    color: Theme.backdrop

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.canGoBack ? 4 : 16
        anchors.rightMargin: 4
        spacing: 4
        IconButton {
            visible: bar.canGoBack
            objectName: "backButton"
            iconName: "back"
            tip: "Назад"
            onClicked: bar.back()
        }
        RowLayout {
            id: leadingRow
            spacing: 8
        }
        Label {
            text: bar.title
            textFormat: Text.PlainText
            visible: text.length > 0
            color: Theme.text
            font.pixelSize: 20
            font.weight: Font.DemiBold
            // Long titles shrink before they would be cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 15
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Item { Layout.fillWidth: true; visible: bar.title.length === 0 }
        RowLayout {
            id: actionRow
            spacing: 0
        }
    }
}
