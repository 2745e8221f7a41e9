import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A round icon button with a tooltip.
ToolButton {
    id: button
    property string iconName
    property string tip
    property color tint: Theme.text
    implicitWidth: 44
    implicitHeight: 44
    Accessible.name: tip
    ToolTip.visible: tip.length > 0 && (hovered || visualFocus)
    ToolTip.text: tip
    ToolTip.delay: 500
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.iconName
            size: 22
            color: button.enabled ? button.tint : Theme.muted
        }
    }
}
