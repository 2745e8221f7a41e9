import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A list row: icon, title, optional subtitle, and a trailing chevron or any trailing item. A row
// without an icon keeps the icon's place, so the titles of a list share one left edge.
ItemDelegate {
    id: row
    property string iconName
    property string title
    property string subtitle
    property bool chevron: true
    property color iconColor: Theme.accent
    property color titleColor: Theme.text
    property real indent: 0
    default property alias trailing: trailingBox.data

    width: ListView.view ? ListView.view.width : (parent ? parent.width : implicitWidth)
    leftPadding: 16 + indent
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    focusPolicy: Qt.StrongFocus
    Accessible.name: title
    FocusRing {}

    contentItem: RowLayout {
        spacing: 16
        Icon {
            objectName: "rowIcon"
            name: row.iconName
            color: row.enabled ? row.iconColor : Theme.muted
            opacity: row.iconName.length > 0 ? 1 : 0
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                objectName: "rowTitle"
                text: row.title
                textFormat: Text.PlainText
                color: row.enabled ? row.titleColor : Theme.muted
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
        RowLayout {
            id: trailingBox
            spacing: 4
            Layout.alignment: Qt.AlignVCenter
        }
        Icon {
            visible: row.chevron
            name: "chevronRight"
            color: Theme.muted
            size: 20
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
