import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Which programs and sites go past the tunnel. Edits stay here until the page is left; leaving saves.
ScreenPage {
    id: screen
    objectName: "splitScreen"
    barTitle: "Раздельное туннелирование"
    readonly property var editor: app.newSplitEditor()
    property bool leaving: false
    popsItself: false

    function save() {
        if (leaving)
            return
        leaving = true
        editor.save(function () { Nav.back() })
    }
    // The page is never popped directly: every way out saves first.
    onRequestBack: save()
    barActions: [
        FlatButton {
            objectName: "splitSave"
            text: "Сохранить"
            onClicked: screen.save()
        }
    ]

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        Column {
            id: column
            width: parent.width
            SectionHeader { text: "Программы" }
            Segmented {
                objectName: "appsMode"
                x: 16
                width: parent.width - 32
                options: [{ label: "Все", value: "off" }, { label: "Мимо VPN", value: "bypass" }, { label: "Только", value: "only" }]
                current: screen.editor.appsMode
                onChose: (value) => screen.editor.appsMode = value
            }
            Label {
                objectName: "appsExplain"
                x: 16
                width: parent.width - 32
                topPadding: 8
                bottomPadding: 4
                text: screen.editor.appsExplain
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            NavRow {
                objectName: "pickAppsRow"
                visible: screen.editor.appsMode !== "off"
                iconName: "apps"
                title: "Выбрать программы"
                subtitle: "Выбрано: " + screen.editor.apps.length
                onClicked: {
                    const picker = Nav.open("AppPickerScreen.qml", { selection: screen.editor.apps })
                    picker.done.connect(function (chosen) { screen.editor.apps = chosen })
                }
            }
            Divider {}
            SwitchRow {
                objectName: "builtinRow"
                title: "Российские сайты напрямую"
                subtitle: screen.editor.strict ? "Не действует в строгом режиме"
                                               : "Госуслуги, банки, маркетплейсы и др. Список обновляется с сервера"
                isOn: screen.editor.builtin
                enabled: !screen.editor.strict
                onFlipped: (value) => screen.editor.builtin = value
            }
            Repeater {
                model: screen.editor.ruleRows
                delegate: CheckDelegate {
                    required property var modelData
                    objectName: "rule:" + modelData.id
                    width: column.width
                    leftPadding: 40
                    topPadding: 4
                    bottomPadding: 4
                    text: modelData.name
                    checked: modelData.checked
                    focusPolicy: Qt.StrongFocus
                    FocusRing {}
                    font.pixelSize: 15
                    Material.accent: Theme.accent
                    onToggled: screen.editor.setToggle(modelData.id, checked)
                }
            }
            Divider {}
            SectionHeader { text: "Свои сайты и адреса" }
            Label {
                x: 16
                width: parent.width - 32
                bottomPadding: 8
                text: "Главнее встроенных правил. По одному в строке: сайт, IP или подсеть"
                color: Theme.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            RulesField {
                objectName: "proxyRulesField"
                label: "Всегда через VPN"
                hint: "example.com\nmail.example.org"
                text: screen.editor.proxyRules
                onEdited: (value) => screen.editor.proxyRules = value
            }
            RulesField {
                objectName: "rulesField"
                visible: !screen.editor.strict
                label: "Мимо VPN"
                hint: "example.ru\n192.168.31.0/24"
                text: screen.editor.rules
                onEdited: (value) => screen.editor.rules = value
            }
            SwitchRow {
                objectName: "strictRow"
                title: "Строгий режим"
                subtitle: "Через VPN идут только сайты из списка «Всегда через VPN», всё остальное — напрямую"
                isOn: screen.editor.strict
                onFlipped: (value) => screen.editor.strict = value
            }
            SwitchRow {
                objectName: "lanRow"
                title: "Домашняя сеть напрямую"
                subtitle: "Роутер, ТВ, принтер и другие устройства 192.168.x.x"
                isOn: screen.editor.lan
                onFlipped: (value) => screen.editor.lan = value
            }
        }
    }
}
