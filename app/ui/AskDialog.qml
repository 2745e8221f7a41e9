import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A one-line text question: "Сохранить" gives the text as typed, anything else gives nothing.
Modal {
    id: dialog
    property string note
    property string initial
    signal answered(string text)
    objectName: "askDialog"

    onAboutToShow: { field.text = initial; field.forceActiveFocus() }
    onOpened: field.forceActiveFocus()

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 6
        TextField {
            id: field
            objectName: "askField"
            Layout.fillWidth: true
            color: Theme.text
            onAccepted: dialog.accept()
        }
        Label {
            text: dialog.note
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
            maximumLineCount: 2
            Layout.fillWidth: true
        }
    }
    footer: DialogButtonBox {
        Button { text: "Отмена"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        Button { text: "Сохранить"; flat: true; objectName: "askSave"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
    }
    onAccepted: answered(field.text)
}
