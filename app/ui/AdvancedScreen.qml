import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Engine tuning, the tunnel latency test, QR transfer of subscriptions and the log.
ScreenPage {
    id: screen
    objectName: "advancedScreen"
    barTitle: "Расширенные"
    readonly property var adv: app.advanced

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}
        Column {
            id: column
            width: parent.width
            SectionHeader { leftPadding: 56; text: "Подключение" }
            SwitchRow {
                objectName: "autoBestRow"
                iconName: "bolt"
                title: "Автовыбор лучшего сервера"
                subtitle: "При подключении выбирать сервер с самым низким пингом"
                isOn: screen.adv.autoBest
                onFlipped: (value) => app.setAutoBest(value)
            }
            TunnelDelayRow { width: parent.width }
            SectionHeader { leftPadding: 56; text: "Сеть" }
            NavRow {
                objectName: "dnsRow"
                iconName: "globe"
                title: "Свой DNS"
                subtitle: screen.adv.dns.length > 0 ? screen.adv.dns : "По умолчанию: 1.1.1.1, 8.8.8.8"
                chevron: false
                onClicked: dnsDialog.open()
            }
            NavRow {
                objectName: "strategyRow"
                iconName: "route"
                title: "Маршрутизация по IP"
                chevron: false
                subtitle: screen.adv.domainStrategy === "IPIfNonMatch" ? "Если правило не подошло, проверять IP сайта"
                        : screen.adv.domainStrategy === "IPOnDemand" ? "Всегда проверять IP сайта (медленнее)"
                        : "Только по имени сайта (быстрее всего)"
                onClicked: strategy.popup.open()
                ComboBox {
                    id: strategy
                    objectName: "strategyBox"
                    flat: true
                    focusPolicy: Qt.NoFocus  // the row takes the focus and opens the list
                    implicitWidth: 140
                    textRole: "label"
                    valueRole: "value"
                    model: [{ label: "Обычная", value: "AsIs" }, { label: "По IP", value: "IPIfNonMatch" }, { label: "Всегда IP", value: "IPOnDemand" }]
                    currentIndex: Math.max(0, indexOfValue(screen.adv.domainStrategy))
                    onActivated: app.setDomainStrategy(currentValue)
                }
            }
            SwitchRow {
                objectName: "fragmentRow"
                iconName: "fragment"
                title: "Фрагментация TLS"
                subtitle: "Дробит начало соединения. Только для серверов с TLS. Размер: " + screen.adv.fragmentLength
                isOn: screen.adv.fragment
                onFlipped: (value) => app.setFragment(value)
            }
            NavRow {
                objectName: "fragmentSizeRow"
                visible: screen.adv.fragment
                title: "Размер кусочков"
                subtitle: screen.adv.fragmentLength
                chevron: false
                onClicked: fragmentDialog.open()
            }
            SwitchRow {
                objectName: "muxRow"
                iconName: "layers"
                title: "Mux"
                subtitle: "Несколько соединений в одном. Иногда ускоряет открытие сайтов. Не работает с Hysteria2 и XTLS Vision"
                isOn: screen.adv.mux
                onFlipped: (value) => app.setMux(value)
            }
            SectionHeader { leftPadding: 56; text: "Подписки" }
            Repeater {
                model: app.qrRows
                delegate: NavRow {
                    required property var modelData
                    required property int index
                    objectName: "qrRow:" + index
                    iconName: "qr"
                    title: "QR-код: " + modelData.name
                    subtitle: "Перенести подписку на другое устройство"
                    chevron: false
                    onClicked: { qr.name = modelData.name; qr.link = modelData.link; qr.open() }
                }
            }
            SectionHeader { leftPadding: 56; text: "Диагностика" }
            NavRow {
                objectName: "logRow"
                iconName: "journal"
                title: "Журнал"
                subtitle: "Ошибки подключения. Хранится только на этом устройстве"
                onClicked: Nav.open("LogScreen.qml")
            }
            Item { width: 1; height: 24 }
        }
    }

    AskDialog {
        id: dnsDialog
        objectName: "dnsDialog"
        title: "Свой DNS"
        initial: screen.adv.dns
        note: "Адреса через запятую. Пусто — по умолчанию"
        onAnswered: (text) => app.setDns(text)
    }
    AskDialog {
        id: fragmentDialog
        objectName: "fragmentDialog"
        title: "Размер кусочков"
        initial: screen.adv.fragmentLength
        note: "Например 10-20"
        onAnswered: (text) => app.setFragmentLength(text)
    }
    QrDialog { id: qr }
}
