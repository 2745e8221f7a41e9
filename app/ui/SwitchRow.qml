import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A row with an icon, a title, a subtitle and a switch; the switch shows `isOn` and reports flips only.
// Without an icon the row starts its title at the list's edge (lists of such rows only).
ItemDelegate {
    id: row
    property string title
    property string subtitle
    property string iconName
    property bool isOn
    property real indent: 0
    signal flipped(bool value)

    width: parent ? parent.width : implicitWidth
    leftPadding: 16 + indent
    rightPadding: 8
    topPadding: 8
    bottomPadding: 8
    focusPolicy: Qt.StrongFocus
    Accessible.name: title
    FocusRing {}
    Accessible.role: Accessible.CheckBox
    Accessible.checked: isOn
    onClicked: if (enabled) row.flipped(!row.isOn)

    contentItem: RowLayout {
        spacing: 12
        Icon {
            objectName: "rowIcon"
            visible: row.iconName.length > 0
            name: row.iconName
            color: row.enabled ? Theme.accent : Theme.muted
            Layout.rightMargin: 4  // with the spacing, the title at the edge of NavRow's titles
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "rowTitle"
                text: row.title
                textFormat: Text.PlainText
                color: row.enabled ? Theme.text : Theme.muted
                font.pixelSize: 16
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                visible: row.subtitle.length > 0
                text: row.subtitle
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Switch {
            objectName: "switch"
            checked: row.isOn
            enabled: row.enabled
            focusPolicy: Qt.NoFocus
            Layout.alignment: Qt.AlignVCenter
            // The switch mirrors the stored value; a flip asks for the change and the binding comes back.
            onToggled: { const v = checked; checked = Qt.binding(() => row.isOn); row.flipped(v) }
        }
    }
}
