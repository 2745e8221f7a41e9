#include "app/state/app_state.h"

#include <QFile>

#include <sodium.h>

#include "app/model/report.h"
#include "app/model/stored_state.h"
#include "app/model/xray_config.h"

namespace tovra {

namespace {

constexpr char kStateKey[] = "state";
constexpr char kHwidKey[] = "hwid";
constexpr char kUnreadableKey[] = "stateUnreadable";
constexpr Millis kRefreshPeriod{600'000};

}  // namespace

QString _uuid()
{
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(b), 16).toHex());
    return hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' +
           hex.mid(20);
}

AppState::AppState(Clock& clock, QSettings& settings, Vpn& vpn, QNetworkAccessManager& network,
                   AppEnvironment env)
    : _clock(clock), _settings(settings), _vpn(vpn), _network(network), _env(std::move(env)),
      _refreshTimer(clock), _countdownTimer(clock), _sessionTimer(clock)
{
}

AppState::~AppState() = default;

// --- getters ---

std::vector<ServerPtr> AppState::servers() const
{
    std::vector<ServerPtr> out;
    for (const auto& sub : _subs)
        out.insert(out.end(), sub->servers.begin(), sub->servers.end());
    return out;
}

ServerPtr AppState::selected() const
{
    // Read in place: every screen asks on every change, and the list can hold thousands of servers.
    const auto first = [this](auto&& matches) -> ServerPtr {
        for (const auto& sub : _subs)
            for (const auto& s : sub->servers)
                if (matches(*s))
                    return s;
        return nullptr;
    };
    if (_selectedId)
        if (auto s = first([&](const Server& s) { return s.id() == *_selectedId; }))
            return s;
    if (_selectedName)
        if (auto s = first([&](const Server& s) { return s.name == *_selectedName; }))
            return s;
    return first([](const Server&) { return true; });
}

std::shared_ptr<Subscription> AppState::_subscriptionOf(const Server& server) const
{
    for (const auto& sub : _subs)
        for (const auto& s : sub->servers)
            if (s.get() == &server)
                return sub;
    return nullptr;
}

std::optional<RoutingProfile> AppState::routing() const
{
    if (const auto chosen = selected())
        if (const auto sub = _subscriptionOf(*chosen); sub && sub->routing)
            return sub->routing;
    return _builtinRouting;
}

bool AppState::isDark() const
{
    if (_theme == QLatin1String("dark"))
        return true;
    return _theme == QLatin1String("auto") && _env.platformIsDark();
}

// --- load and save ---

// Takes each member of the stored record on its own: a member that cannot be read keeps its default
// instead of ending the start-up, and the whole unreadable text is kept aside so nothing is lost.
void AppState::_readState(const QString& text)
{
    StoredState stored = readStoredState(text);
    const QStringList& problems = stored.problems;
    _subs.insert(_subs.end(), stored.subs.begin(), stored.subs.end());
    const auto apply = [](auto& field, auto& value) {
        if (value)
            field = std::move(*value);
    };
    apply(_selectedId, stored.selectedId);
    apply(_selectedName, stored.selectedName);
    apply(_split, stored.split);
    apply(_autoConnect, stored.autoConnect);
    apply(_theme, stored.theme);
    apply(_advanced, stored.advanced);
    apply(_devMenu, stored.devMenu);
    apply(_skipUpdate, stored.skipUpdate);
    apply(_showFps, stored.showFps);
    // The first unreadable text stays aside until the record loads cleanly again: a later faulty load
    // must not overwrite what the user could still recover.
    if (!problems.isEmpty() && !_settings.contains(kUnreadableKey)) {
        _settings.setValue(kUnreadableKey, text);
        _settings.sync();
    } else if (problems.isEmpty() && _settings.contains(kUnreadableKey)) {
        _settings.remove(kUnreadableKey);
        _settings.sync();
    }
    if (!problems.isEmpty()) {
        _loadProblem =
            QStringLiteral("stored state partly unreadable: ") + problems.join(QStringLiteral("; "));
        recordError(*_loadProblem, {});
    }
}

QCoro::Task<void> AppState::load()
{
    _hwid = _settings.value(kHwidKey).toString();
    if (_hwid.isEmpty()) {
        _hwid = _uuid();
        _settings.setValue(kHwidKey, _hwid);
        _settings.sync();
    }
    if (_settings.contains(kStateKey))
        _readState(_settings.value(kStateKey).toString());

    QFile asset(_env.assetsDir + QStringLiteral("/routing_ru.json"));
    if (asset.open(QIODevice::ReadOnly)) {
        try {
            _builtinRouting = RoutingProfile::fromJson(Json::parse(asset.readAll().toStdString()));
        } catch (const std::exception&) {
            _builtinRouting.reset();
        }
    }

    try {
        const DeviceInfo info = _vpn.deviceInfo();
        _device = {{QStringLiteral("os"), info.os},
                   {QStringLiteral("osVersion"), info.osVersion},
                   {QStringLiteral("model"), info.model}};
    } catch (const std::exception&) {
        _device.clear();
    }

    _stateListener = _vpn.states([this](const VpnStateRecord& record) { _onState(record); });
    _notify();

    _refreshTimer.startPeriodic(kRefreshPeriod, [this] { _detach(refreshAll()); });
    _detach(_refreshThenPing());
    _detach(checkForUpdate());
    co_return;
}

QCoro::Task<void> AppState::_refreshThenPing()
{
    try {
        co_await refreshAll(true);
    } catch (...) {
    }
    co_await pingAll();
}

void AppState::onResume()
{
    _detach(refreshAll());
    _detach(checkForUpdate());
}

QCoro::Task<void> AppState::_save()
{
    Json record = Json::object();
    record["subs"] = Json::array();
    for (const auto& sub : _subs)
        record["subs"].push_back(sub->toJson());
    record["selected"] = _selectedId ? Json(_selectedId->toStdString()) : Json(nullptr);
    record["selectedName"] = _selectedName ? Json(_selectedName->toStdString()) : Json(nullptr);
    record["split"] = _split.toJson();
    record["autoConnect"] = _autoConnect;
    record["theme"] = _theme.toStdString();
    record["advanced"] = _advanced.toJson();
    record["devMenu"] = _devMenu;
    record["skipUpdate"] = _skipUpdate;
    record["showFps"] = _showFps;
    // QSettings writes its file through a temporary and a rename, so a crash leaves the old record.
    _settings.setValue(kStateKey, QString::fromStdString(record.dump()));
    _settings.sync();
    if (_settings.status() != QSettings::NoError)
        throw UserError(QStringLiteral("Не удалось сохранить настройки"));
    co_await _saveNativeParams();
}

QCoro::Task<void> AppState::_saveNativeParams()
{
    const auto params = _params();
    if (!params)
        co_return;
    try {
        co_await _vpn.saveParams(*params);
    } catch (const std::exception&) {
    }
}

std::optional<TunnelParams> AppState::_params() const
{
    const auto chosen = selected();
    if (!chosen)
        return std::nullopt;
    return TunnelParams{_split.apps.items(), splitModeName(_split.appsMode),
                        buildXrayConfig(*chosen, _split, routing(), _advanced), chosen->name};
}

void AppState::_remember(const ServerPtr& server)
{
    if (server) {
        _selectedId = server->id();
        _selectedName = server->name;
    } else {
        _selectedId.reset();
        _selectedName.reset();
    }
}

// --- settings ---

QCoro::Task<void> AppState::select(ServerPtr server)
{
    _remember(server);
    _preferred = server;
    co_await _save();
    _notify();
    if (_state == VpnState::connected || _state == VpnState::connecting)
        co_await connect();
}

QCoro::Task<void> AppState::remove(const Subscription* subscription)
{
    std::erase_if(_subs, [&](const auto& s) { return s.get() == subscription; });
    const auto all = servers();
    const bool kept = _selectedId && std::any_of(all.begin(), all.end(),
                                                 [&](const auto& s) { return s->id() == *_selectedId; });
    if (!kept)
        _remember(all.empty() ? nullptr : all.front());
    co_await _save();
    _notify();
}

QCoro::Task<void> AppState::setSplit(SplitSettings value)
{
    _split = std::move(value);
    co_await _save();
    _notify();
    if (_state == VpnState::connected)
        co_await connect();
}

QCoro::Task<void> AppState::setAdvanced(AdvancedSettings value)
{
    _advanced = std::move(value);
    co_await _save();
    _notify();
    if (_state == VpnState::connected)
        co_await connect();
}

QCoro::Task<void> AppState::setTheme(QString value)
{
    _theme = std::move(value);
    co_await _save();
    _notify();
}

QCoro::Task<void> AppState::setAutoConnect(bool value)
{
    co_await _vpn.setAutoConnect(value);
    _autoConnect = value;
    co_await _save();
    _notify();
}

QCoro::Task<void> AppState::setDevMenu(bool value)
{
    _devMenu = value;
    co_await _save();
    _notify();
}

QCoro::Task<void> AppState::setShowFps(bool value)
{
    _showFps = value;
    co_await _save();
    _notify();
}

}  // namespace tovra
