import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A segmented choice: exactly the segment of `current` is selected (no check mark).
Rectangle {
    id: control
    property var options: []
    property string current
    signal chose(string value)

    implicitHeight: 40
    radius: 20
    color: "transparent"
    border.color: Theme.line

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: control.options
            delegate: AbstractButton {
                id: segment
                required property var modelData
                required property int index
                readonly property bool selected: modelData.value === control.current
                objectName: "segment:" + modelData.value
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                focusPolicy: Qt.StrongFocus
                Accessible.name: modelData.label
                Accessible.role: Accessible.RadioButton
                Accessible.checked: selected
                onClicked: control.chose(modelData.value)
                background: Item {
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: 1
                        radius: control.radius
                        visible: segment.selected
                        color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.22)
                    }
                    Rectangle {
                        visible: segment.index > 0
                        width: 1
                        height: parent.height
                        color: Theme.line
                    }
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: 3
                        radius: control.radius
                        color: "transparent"
                        border.color: Theme.accent
                        border.width: 2
                        visible: segment.visualFocus
                    }
                }
                contentItem: Label {
                    text: segment.modelData.label
                    color: segment.selected ? Theme.accent : Theme.text
                    font.pixelSize: 14
                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
