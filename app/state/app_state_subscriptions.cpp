// Fetching and refreshing subscriptions, the service's headers and its device limit.

#include "app/state/app_state.h"

#include <QStringDecoder>
#include <QUrl>

#include "app/links/links.h"
#include "app/platform/store.h"
#include "app/state/update.h"
#include "engine/common/outside_json.h"

namespace tovra {

namespace {

const QString kEvictedNotice = QStringLiteral(
    "Подписку открыли на другом устройстве, и это отключено по лимиту устройств. Нажмите «Подключить», "
    "чтобы вернуть подписку сюда — отключится самое раннее из остальных.");

std::optional<QString> headerOf(const FetchResult& r, const char* name)
{
    const auto it = r.headers.find(QString::fromLatin1(name));
    return it == r.headers.end() ? std::nullopt : std::optional<QString>(it->second);
}

// Integer text as the service writes it; none for anything else.
std::optional<std::int64_t> integerOf(const QString& text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

}  // namespace

QString _decodeHeader(const QString& value)
{
    if (!value.startsWith(QLatin1String("base64:")))
        return value;
    const auto decoded =
        QByteArray::fromBase64Encoding(value.mid(7).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return value;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(*decoded);
    return utf8.hasError() ? value : text;
}

HttpHeaders AppState::_headers(bool background) const
{
    const auto deviceValue = [&](const char* key, const QString& fallback) {
        const auto it = _device.find(QString::fromLatin1(key));
        return (it == _device.end() ? fallback : it->second).toUtf8();
    };
    HttpHeaders headers{{"User-Agent", "TovraVPN/" + appVersion().toUtf8()}};
    if (background)
        headers.emplace_back("x-tovra-intent", "refresh");
    headers.emplace_back("x-hwid", _hwid.toUtf8());
    headers.emplace_back("x-device-os", deviceValue("os", QStringLiteral("Windows")));
    headers.emplace_back("x-ver-os", deviceValue("osVersion", {}));
    headers.emplace_back("x-device-model", deviceValue("model", {}));
    headers.emplace_back("x-app-version", appVersion().toUtf8());
    return headers;
}

QCoro::Task<FetchResult> AppState::_get(QString url, bool background)
{
    HttpRequest request{QUrl(url), "GET", _headers(background), {}, Millis(15000)};
    std::exception_ptr failure;
    try {
        const HttpResponse response = co_await httpSend(_network, _clock, std::move(request));
        co_return FetchResult{QString::fromUtf8(response.body), response.headers, response.status};
    } catch (const HttpBodyTooLarge& e) {
        throw UserError(netError(e));  // the server did answer: the tunnel would only cut it shorter
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (_coreRunning) {
        std::map<QString, QString> headers;
        for (const auto& [name, value] : _headers(background))
            headers[QString::fromUtf8(name)] = QString::fromUtf8(value);
        try {
            if (const auto viaVpn = co_await _vpn.fetchViaVpn(url, headers))
                co_return FetchResult{viaVpn->body, viaVpn->headers, viaVpn->status};
        } catch (const std::exception&) {
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        throw UserError(netError(e));
    }
}

QCoro::Task<void> AppState::_fetch(std::shared_ptr<Subscription> subscription, bool background)
{
    const FetchResult result = co_await _get(subscription->url.value_or(QString()), background);
    if (result.status == 404)
        throw UserError(QStringLiteral(
            "Подписка не найдена. Проверьте ссылку: возможно, в ней лишний или пропущенный символ."));
    if (result.status != 200)
        throw UserError(QStringLiteral("Сервер подписки ответил %1").arg(result.status));
    if (headerOf(result, "x-hwid-max-devices-reached") == QLatin1String("true") ||
        headerOf(result, "x-hwid-not-supported") == QLatin1String("true"))
        throw DeviceLimit();

    std::vector<ServerPtr> found;
    try {
        found = parseSubscriptionBody(result.body);
    } catch (const JsonFormatError&) {
    }
    std::vector<ServerPtr> info, real;
    for (auto& s : found)
        (s->address == QLatin1String("0.0.0.0") ? info : real).push_back(std::move(s));
    if (real.empty()) {
        if (const auto message = headerOf(result, "x-tunnel-message"))
            throw UserError(_decodeHeader(*message));
        QStringList names;
        for (const auto& s : info)
            names << s->name;
        const QString lower = names.join(QLatin1Char(' ')).toLower();
        if (lower.contains(QLatin1String("expired")))
            throw UserError(QStringLiteral("Подписка закончилась. Продлите её в Telegram-боте @") +
                            _env.brand.supportBot + QLatin1Char('.'));
        if (lower.contains(QLatin1String("limit")))
            throw DeviceLimit();
        if (lower.contains(QLatin1String("disabled")))
            throw UserError(QStringLiteral("Подписка отключена. Напишите в поддержку."));
        throw UserError(names.isEmpty() ? QStringLiteral("В подписке нет поддерживаемых серверов")
                                        : names.join(QStringLiteral(", ")));
    }

    subscription->servers = std::move(real);
    subscription->updatedAt = _clock.now();
    if (subscription->url && _evicted.erase(*subscription->url))
        _notice.reset();

    if (const auto userinfo = headerOf(result, "subscription-userinfo")) {
        for (const QString& part : userinfo->split(QLatin1Char(';'))) {
            const QStringList pieces = part.trimmed().split(QLatin1Char('='));
            if (pieces.size() != 2)
                continue;
            const std::int64_t value = integerOf(pieces[1]).value_or(0);
            const QString key = pieces[0].trimmed();
            if (key == QLatin1String("upload"))
                subscription->upload = value;
            else if (key == QLatin1String("download"))
                subscription->download = value;
            else if (key == QLatin1String("total"))
                subscription->total = value;
            else if (key == QLatin1String("expire"))
                subscription->expire = value;
        }
    }
    if (const auto title = headerOf(result, "profile-title"); title && !title->isEmpty())
        subscription->name = _decodeHeader(*title);
    if (const auto interval = headerOf(result, "profile-update-interval"))
        if (const auto hours = integerOf(*interval); hours && *hours > 0)
            subscription->updateHours = static_cast<int>(*hours);
    if (const auto routingHeader = headerOf(result, "x-tunnel-routing");
        routingHeader && !routingHeader->isEmpty()) {
        try {
            QString profileText;
            if (routingHeader->startsWith(QLatin1String("http"))) {
                const FetchResult profile = co_await _get(*routingHeader);
                profileText = profile.body;
            } else {
                profileText = _decodeHeader(*routingHeader);
            }
            const Json profile = parseOutsideJsonOrDiscard<Json>(profileText.toStdString());
            if (!profile.is_discarded())
                subscription->routing = RoutingProfile::fromJson(profile);
        } catch (const std::exception&) {
        }
    }
}

QCoro::Task<std::optional<QString>> AppState::refreshAll(bool force)
{
    // Walks a copy of the list: one removed meanwhile is skipped, one added meanwhile waits for the
    // next refresh, and neither breaks the walk.
    std::vector<std::shared_ptr<Subscription>> due;
    for (const auto& sub : _subs)
        if (sub->url && (force || sub->isStale(_clock.now())))
            due.push_back(sub);
    std::optional<QString> failure;
    bool refreshed = false;
    for (const auto& sub : due) {
        if (std::find(_subs.begin(), _subs.end(), sub) == _subs.end())
            continue;
        bool limited = false;
        try {
            co_await _fetch(sub, true);
            refreshed = true;
        } catch (const DeviceLimit&) {
            limited = true;
        } catch (const UserError& e) {
            if (!failure)
                failure = e.text();
        } catch (const std::exception& e) {
            if (!failure)
                failure = QString::fromUtf8(e.what());
        }
        if (limited) {
            co_await _onEvicted(sub);
            if (!failure)
                failure = QStringLiteral("Подписку открыли на другом устройстве (лимит устройств)");
        }
    }
    if (refreshed)
        co_await _afterRefresh();
    co_return failure;
}

QCoro::Task<void> AppState::_afterRefresh()
{
    co_await _save();
    _notify();
    const auto params = _params();
    if (_state == VpnState::connected &&
        (params ? std::optional<Json>(params->config) : std::nullopt) != _activeConfig) {
        try {
            co_await connect();
        } catch (const std::exception&) {
        }
    }
}

QCoro::Task<void> AppState::_onEvicted(std::shared_ptr<Subscription> subscription)
{
    if (subscription->url)
        _evicted.insert(*subscription->url);
    const auto chosen = selected();
    const bool holdsChosen = chosen && _subscriptionOf(*chosen) == subscription;
    if (holdsChosen && (_coreRunning || _state != VpnState::disconnected)) {
        co_await _vpn.stop();
        _notice = kEvictedNotice;
    }
    _notify();
}

QCoro::Task<void> AppState::refresh(std::shared_ptr<Subscription> subscription)
{
    co_await _fetch(subscription);
    co_await _afterRefresh();
}

QCoro::Task<std::shared_ptr<Subscription>> AppState::add(QString text)
{
    const QString url = text.trimmed();
    if (url.isEmpty())
        throw UserError(QStringLiteral("Пустая ссылка"));
    std::shared_ptr<Subscription> made;
    if (url.startsWith(QLatin1String("http://")) || url.startsWith(QLatin1String("https://"))) {
        for (const auto& sub : _subs) {
            if (sub->url == url) {
                const auto existing = sub;
                co_await refresh(existing);
                co_return existing;
            }
        }
        made = std::make_shared<Subscription>();
        made->url = url;
        made->name = QUrl(url).host();
        co_await _fetch(made);
    } else {
        auto found = parseSubscriptionBody(url);
        if (found.empty())
            throw UserError(QStringLiteral("Не нашёл серверов. Нужна ссылка https://… или vless://…"));
        made = std::make_shared<Subscription>();
        made->name = found.size() == 1 ? found.front()->name : QStringLiteral("Мои серверы");
        made->servers = std::move(found);
        made->updatedAt = _clock.now();
    }
    _subs.push_back(made);
    if (!_selectedId)
        _remember(made->servers.empty() ? nullptr : made->servers.front());
    co_await _save();
    _notify();
    _detach(pingAll());
    co_return made;
}

}  // namespace tovra
