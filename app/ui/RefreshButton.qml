import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Refreshes one subscription; shows "Обновлено" for 4 s after a success, "Не удалось ⓘ" after a failure.
RowLayout {
    id: box
    property int subIndex
    property bool busy: false
    property string result: ""   // "", "success" or "failure"
    property string errorText: ""
    spacing: 0

    Label {
        objectName: "refreshDone"
        visible: box.result === "success"
        text: "Обновлено"
        color: Theme.success
        font.pixelSize: 12
    }
    Label {
        objectName: "refreshFailed"
        visible: box.result === "failure"
        text: "Не удалось ⓘ"
        color: Theme.error
        font.pixelSize: 12
        MouseArea { anchors.fill: parent; anchors.margins: -8; onClicked: failure.open() }
    }
    ToolButton {
        objectName: "refreshButton"
        enabled: !box.busy
        implicitWidth: 44
        implicitHeight: 44
        Accessible.name: "Обновить"
        ToolTip.visible: hovered || visualFocus
        ToolTip.text: "Обновить"
        ToolTip.delay: 500
        contentItem: Item {
            Spinner { visible: box.busy; anchors.centerIn: parent }
            Icon {
                visible: !box.busy
                anchors.centerIn: parent
                size: 22
                name: box.result === "success" ? "checkCircle" : "refresh"
                color: box.result === "success" ? Theme.success : Theme.muted
            }
        }
        onClicked: {
            box.busy = true
            box.result = ""
            app.refresh(box.subIndex, box, function (ok, error) {
                box.busy = false
                box.result = ok ? "success" : "failure"
                if (!ok)
                    box.errorText = error
                else
                    clearMark.restart()
            })
        }
    }
    Timer { id: clearMark; interval: 4000; onTriggered: if (box.result === "success") box.result = "" }

    Modal {
        id: failure
        title: "Подписка не обновилась"
        ColumnLayout {
            width: failure.availableWidth
            Label { textFormat: Text.PlainText; text: box.errorText; color: Theme.text; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }
        footer: DialogButtonBox {
            Button { text: "Понятно"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }
}
