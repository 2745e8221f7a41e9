import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Chooses programs; "Готово" hands the choice back, going back keeps the old one.
ScreenPage {
    id: screen
    objectName: "pickerScreen"
    property var selection: []
    readonly property var picker: app.newAppPicker(selection)
    signal done(var chosen)
    barTitle: "Программы (" + picker.count + ")"
    barActions: [
        FlatButton {
            objectName: "pickerDone"
            text: "Готово"
            onClicked: { screen.done(screen.picker.selection); Nav.back() }
        }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TextField {
            id: search
            objectName: "pickerSearch"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            leftPadding: 44
            color: Theme.text
            // Tall enough for the hint on two lines in a narrow window.
            implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                     contentHeight + topPadding + bottomPadding,
                                     hint.implicitHeight + topPadding + bottomPadding)
            onTextChanged: screen.picker.query = text
            FieldHint { id: hint; text: "Поиск или имя программы, например chrome.exe" }
            Icon { name: "search"; color: Theme.muted; size: 20; x: 12; anchors.verticalCenter: parent.verticalCenter }
        }
        SwitchRow {
            objectName: "showSystemRow"
            Layout.fillWidth: true
            title: "Показывать системные"
            isOn: screen.picker.showSystem
            onFlipped: (value) => screen.picker.showSystem = value
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Spinner { visible: !screen.picker.loaded; side: 40; anchors.centerIn: parent }
            ListView {
                id: list
                objectName: "pickerList"
                visible: screen.picker.loaded
                anchors.fill: parent
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollIndicator.vertical: ScrollIndicator {}
                header: NavRow {
                    objectName: "pickerAdd"
                    visible: screen.picker.addName.length > 0
                    height: visible ? implicitHeight : 0
                    width: list.width
                    iconName: "plus"
                    title: "Добавить " + screen.picker.addName
                    chevron: false
                    onClicked: screen.picker.addCandidate()
                }
                model: screen.picker.entries
                delegate: CheckDelegate {
                    required property var modelData
                    objectName: "pick:" + modelData.exe
                    width: list.width
                    // A text puts the style's box at the row's end; without one it sits in the middle.
                    text: modelData.title
                    checked: modelData.selected
                    focusPolicy: Qt.StrongFocus
                    FocusRing {}
                    Material.accent: Theme.accent
                    onToggled: screen.picker.setChecked(modelData.exe, checked)
                    contentItem: ColumnLayout {
                        spacing: 0
                        Label { textFormat: Text.PlainText; text: modelData.title; color: Theme.text; font.pixelSize: 15; elide: Text.ElideRight; Layout.fillWidth: true; rightPadding: 48 }
                        Label { textFormat: Text.PlainText; text: modelData.exe; color: Theme.muted; font.pixelSize: 12; elide: Text.ElideRight; Layout.fillWidth: true; rightPadding: 48 }
                    }
                }
            }
        }
    }
}
