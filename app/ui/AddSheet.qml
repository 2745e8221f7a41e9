import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Takes a subscription address or share links and hands them to AppState.add.
BottomSheet {
    id: sheet
    objectName: "addSheet"
    property bool busy: false
    property string errorText: ""

    onAboutToShow: { field.text = ""; errorText = ""; busy = false; field.forceActiveFocus() }

    function addText(text) {
        busy = true
        errorText = ""
        app.add(text, sheet, function (ok, result) {
            if (!sheet.opened && !sheet.visible)
                return
            sheet.busy = false
            if (ok) {
                sheet.close()
                app.showError(result)
            } else {
                sheet.errorText = result
            }
        })
    }

    ColumnLayout {
        width: parent.width
        spacing: 8
        Label {
            text: "Добавить подписку"
            color: Theme.text
            font.pixelSize: 22
            font.weight: Font.Medium
            Layout.leftMargin: 20
            Layout.rightMargin: 20
        }
        TextArea {
            id: field
            objectName: "addField"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            placeholderText: "https://…, vless://…, socks://…"
            wrapMode: TextEdit.Wrap
            leftPadding: 14
            rightPadding: 52
            font.pixelSize: 15
            color: Theme.text
            Layout.minimumHeight: 56
            Layout.maximumHeight: Math.max(56, 4 * 22 + 32)
            background: Rectangle {
                radius: 8
                color: "transparent"
                border.color: field.activeFocus ? Theme.accent : Theme.line
                border.width: field.activeFocus ? 2 : 1
            }
            onTextChanged: sheet.errorText = ""
            // Enter adds; Shift+Enter still breaks the line for several links typed by hand.
            Keys.onPressed: function (event) {
                const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                if (!enter || (event.modifiers & Qt.ShiftModifier))
                    return
                event.accepted = true
                if (!sheet.busy)
                    sheet.addText(field.text)
            }
            IconButton {
                objectName: "pasteButton"
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.topMargin: 6
                iconName: "clipboard"
                tip: "Вставить"
                tint: Theme.accent
                onClicked: {
                    const clip = app.clipboardText()
                    if (clip.length > 0)
                        field.text = clip.trim()
                }
            }
        }
        Label {
            objectName: "addError"
            visible: sheet.errorText.length > 0
            text: sheet.errorText
            textFormat: Text.PlainText
            color: Theme.error
            font.pixelSize: 13
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 20
        }
        Button {
            objectName: "addFromClipboard"
            flat: true
            enabled: !sheet.busy
            Layout.leftMargin: 12
            Accessible.name: "Добавить из буфера обмена"
            contentItem: Row {
                spacing: 8
                Icon { name: "clipboardIn"; size: 18; color: parent.parent.enabled ? Theme.accent : Theme.muted; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    text: "Добавить из буфера обмена"
                    color: parent.parent.enabled ? Theme.accent : Theme.muted
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            onClicked: {
                const clip = app.clipboardText().trim()
                if (clip.length === 0)
                    sheet.errorText = "В буфере обмена пусто"
                else
                    sheet.addText(clip)
            }
        }
        FilledButton {
            objectName: "addButton"
            text: "Добавить"
            busy: sheet.busy
            enabled: !sheet.busy
            implicitHeight: 52
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            onClicked: sheet.addText(field.text)
        }
        NavRow {
            iconName: "send"
            title: "Получить подписку Tovra Connect"
            titleColor: Theme.accent
            subtitle: "3 дня бесплатно · в Telegram или на сайте"
            chevron: false
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            onClicked: app.openUrl(app.supportBotLink)
        }
    }
}
