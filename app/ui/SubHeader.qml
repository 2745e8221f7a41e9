import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A subscription's name and traffic/expiry line, its refresh button and the delete action.
Item {
    id: header
    property var sub
    objectName: "subHeader:" + sub.index
    implicitHeight: row.implicitHeight + 12

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 20
        anchors.rightMargin: 8
        spacing: 4
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: header.sub.name
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 15
                font.weight: Font.Medium
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                visible: text.length > 0
                text: header.sub.info
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        RefreshButton {
            visible: header.sub.hasUrl
            subIndex: header.sub.index
        }
        IconButton {
            objectName: "deleteButton"
            iconName: "delete"
            tip: "Удалить"
            tint: Theme.muted
            onClicked: confirm.open()
        }
    }

    Modal {
        id: confirm
        objectName: "deleteDialog"
        title: "Удалить подписку?"
        ColumnLayout {
            width: confirm.availableWidth
            Label {
                text: header.sub.name
                textFormat: Text.PlainText
                color: Theme.text
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        footer: DialogButtonBox {
            Button { text: "Отмена"; flat: true; objectName: "cancelDelete"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: "Удалить"; flat: true; objectName: "confirmDelete"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: app.remove(header.sub.index)
    }
}
