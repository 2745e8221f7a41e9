// Update offers, the engine log and the problem report.

#include "app/state/app_state.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include "app/links/links.h"
#include "app/model/report.h"
#include "app/platform/store.h"
#include "app/state/update.h"
#include "engine/common/outside_json.h"

namespace tovra {

namespace {

constexpr Millis kUpdateWindow{30 * 60'000};
constexpr qint64 kLogTail = 65'536;
constexpr qint64 kPrevLogTail = 4000;
constexpr int kReportLogChars = 8000;

// Hosts may carry a port ("localhost:8443") for staging and tests.
QUrl manifestUrl(const Brand& brand)
{
    return QUrl(QStringLiteral("https://") + brand.webHost + QStringLiteral("/dl/version.json"));
}

QUrl reportUrl(const Brand& brand)
{
    return QUrl(QStringLiteral("https://") + brand.apiHost + QStringLiteral("/api/report"));
}

}  // namespace

QCoro::Task<void> AppState::checkForUpdate()
{
    if (_updateCheckedAt.msecsTo(_clock.now()) < kUpdateWindow.count())
        co_return;
    _updateCheckedAt = _clock.now();
    std::optional<UpdateInfo> info;
    try {
        info = co_await checkUpdate(_network, _clock, manifestUrl(_env.brand));
    } catch (...) {
        co_return;
    }
    if (info && _skipUpdate >= info->build)
        info.reset();
    _update = info;
    _notify();
}

QCoro::Task<QString> AppState::checkForUpdateNow()
{
    _updateCheckedAt = _clock.now();
    std::optional<UpdateInfo> info;
    try {
        info = co_await checkUpdate(_network, _clock, manifestUrl(_env.brand));
    } catch (const std::exception& e) {
        co_return QStringLiteral("Не удалось проверить: ") + netError(e);
    }
    _update = info;
    _notify();
    if (!info)
        co_return QStringLiteral("У вас последняя версия (%1)").arg(appVersion());
    co_return QStringLiteral("Есть новая версия ") + info->version +
        QStringLiteral(" — кнопка «Обновить» на главном экране");
}

QCoro::Task<void> AppState::openUpdate()
{
    if (_update)
        co_await _vpn.openUrl(_update->url);
}

QCoro::Task<void> AppState::dismissUpdate()
{
    if (_update)
        _skipUpdate = _update->build;
    _update.reset();
    co_await _save();
    _notify();
}

QString AppState::_logFile() const
{
    return QDir(_vpn.logDir()).filePath(QStringLiteral("xray.log"));
}

QCoro::Task<QString> AppState::readLog()
{
    if (!QFile::exists(_logFile()))
        co_return QString();
    co_return co_await readTail(_logFile(), kLogTail);
}

QCoro::Task<void> AppState::_clearLog()
{
    const QString log = _logFile();
    if (_coreRunning || !QFile::exists(log))
        co_return;
    const QString prev = log + QStringLiteral(".prev");
    QFile::remove(prev);
    QFile::rename(log, prev);
}

QCoro::Task<QString> AppState::supportReport()
{
    // A host that does not answer gives an empty version; the report shows that as unknown too.
    QString version;
    try {
        version = co_await _vpn.version();
    } catch (...) {
    }
    if (version.isEmpty())
        version = QStringLiteral("—");
    QString log;
    try {
        log = co_await readLog();
    } catch (...) {
    }
    if (log.size() > kReportLogChars)
        log = log.right(kReportLogChars);
    QString prev;
    try {
        if (QFile::exists(_logFile() + QStringLiteral(".prev")))
            prev = (co_await readTail(_logFile() + QStringLiteral(".prev"), kPrevLogTail)).trimmed();
    } catch (...) {
    }
    QString networkText = QStringLiteral("—");
    try {
        networkText = _vpn.network();
    } catch (...) {
    }

    QStringList lines;
    lines << QStringLiteral("Tovra Connect %1 (ru, tovra)").arg(appVersion());
    lines << QStringLiteral("Система: windows ") + QSysInfo::prettyProductName();
    lines << QStringLiteral("Xray: ") + version;
    lines << QStringLiteral("Сеть: ") + networkText;
    const auto chosen = selected();
    QString serverLine = QStringLiteral("Сервер: ");
    if (chosen) {
        serverLine +=
            flagLetters(chosen->name) + QStringLiteral(" (") + chosen->description() + QStringLiteral(")");
        if (randomHopPort(chosen->link, chosen->port))
            serverLine += QStringLiteral(", смена портов включена");
    } else {
        serverLine += QStringLiteral("—");
    }
    lines << serverLine;
    lines << QStringLiteral("Состояние: ") + vpnStateName(_state) +
                 (_error ? QStringLiteral(" — ") + *_error : QString());
    const auto all = servers();
    lines << QStringLiteral("Подписок: %1, серверов: %2").arg(_subs.size()).arg(all.size());
    for (const auto& s : all) {
        QString result;
        const auto it = _pings.find(s->id());
        if (it == _pings.end()) {
            result = QStringLiteral("не замерен");
        } else if (it->second < 0) {
            result = QStringLiteral("нет связи");
            if (const auto reason = _pingErrors.find(s->id()); reason != _pingErrors.end())
                result += QStringLiteral(" (") + reason->second + QStringLiteral(")");
        } else {
            result = QStringLiteral("%1 мс").arg(it->second);
        }
        lines << QStringLiteral("Пинг ") + flagLetters(s->name) + QStringLiteral(" (") + s->description() +
                     QStringLiteral("): ") + result;
    }
    if (!recentErrors().isEmpty())
        lines << QString() << QStringLiteral("--- Ошибки приложения") << recentErrors();
    if (!log.isEmpty())
        lines << QString() << QStringLiteral("--- Журнал ядра") << log;
    if (!prev.isEmpty())
        lines << QString() << QStringLiteral("--- Журнал ядра, предыдущее подключение") << prev;
    co_return scrub(lines.join(QLatin1Char('\n')));
}

QCoro::Task<QString> AppState::sendReport(QString text, QString comment)
{
    Json body = Json::object();
    body["text"] = text.toStdString();
    body["comment"] = scrub(comment).toStdString();
    HttpRequest request{reportUrl(_env.brand),
                        "POST",
                        {{"Content-Type", "application/json"}},
                        QByteArray::fromStdString(body.dump()),
                        Millis(20000)};
    const HttpResponse response = co_await httpSend(_network, _clock, std::move(request));
    if (response.status != 200)
        throw UserError(QStringLiteral("Сервер ответил %1").arg(response.status));
    const Json reply = parseOutsideJsonOrDiscard<Json>(response.body.toStdString());
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string())
        throw UserError(QStringLiteral("Сервер ответил непонятно"));
    co_return qstr(reply["id"]);
}

}  // namespace tovra
