#include "app/ui/app_view.h"

#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>

#include "app/links/links.h"
#include "app/model/xray_config.h"
#include "app/ui/app_picker.h"
#include "app/ui/live_ping.h"
#include "app/ui/ping_chart.h"
#include "app/ui/qr_image.h"
#include "app/ui/split_editor.h"
#include "app/ui/view_logic.h"

namespace tovra::ui {

namespace {

QCoro::Task<void> runReported(std::function<QCoro::Task<QVariant>()> body, QPointer<QObject> owner,
                              QJSValue done, QPointer<QQmlEngine> engine)
{
    bool ok = true;
    QVariant value;
    try {
        value = co_await body();
    } catch (...) {
        ok = false;
        value = failureText(std::current_exception());
    }
    if (!owner || !engine || !done.isCallable())
        co_return;
    done.call({QJSValue(ok), engine->toScriptValue(value)});
}

// Runs a task whose failure goes to the message bar (nobody waits for its outcome).
QCoro::Task<void> runShown(QCoro::Task<void> task, QPointer<AppView> view)
{
    try {
        co_await std::move(task);
    } catch (...) {
        const QString text = failureText(std::current_exception());
        if (view)
            view->showError(text);
    }
}

}  // namespace

void prepareUi()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // DejaVu has the Cyrillic letters; the symbols the screens need are drawn as shapes.
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
}

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UserError& e) {
        return e.text();
    } catch (const DeviceLimit&) {
        return DeviceLimit::text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Неизвестная ошибка");
    }
}

AppView::AppView(AppState& app, Brand brand, QObject* parent)
    : QObject(parent), _app(app), _brand(std::move(brand))
{
    // The rows first, so what QML reads on the notification is already current.
    QObject::connect(&_app, &AppState::changed, this, [this] { _serverRows.refresh(); });
    QObject::connect(&_app, &AppState::changed, this, &AppView::changed);
}

void AppView::install(QQmlEngine& engine)
{
    _engine = &engine;
    engine.rootContext()->setContextProperty(QStringLiteral("app"), this);
    engine.addImageProvider(QStringLiteral("qr"), new QrImageProvider);
    qmlRegisterType<PingChart>("Tovra.Views", 1, 0, "PingChart");
    qmlRegisterUncreatableType<SplitEditor>("Tovra.Views", 1, 0, "SplitEditor", QStringLiteral("from app"));
    qmlRegisterUncreatableType<AppPicker>("Tovra.Views", 1, 0, "AppPicker", QStringLiteral("from app"));
    qmlRegisterUncreatableType<LivePing>("Tovra.Views", 1, 0, "LivePing", QStringLiteral("from app"));
}

QString AppView::state() const
{
    return vpnStateName(_app.state());
}

QString AppView::sessionUptime() const
{
    return _app.session() ? ui::sessionUptime(_app.session()->since.secsTo(_app.clock().now())) : QString();
}

QString AppView::sessionTraffic() const
{
    if (!_app.session())
        return {};
    const SessionFigures& s = *_app.session();
    return ui::sessionTraffic(s.traffic.up, s.traffic.down, s.upRate, s.downRate);
}

QVariantMap AppView::selected() const
{
    const ServerPtr server = _app.selected();
    if (!server)
        return {};
    return {{QStringLiteral("id"), server->id()},
            {QStringLiteral("name"), server->name},
            {QStringLiteral("title"), stripFlags(server->name)},
            {QStringLiteral("description"), server->description()},
            {QStringLiteral("flagImage"), flagImage(*server)}};
}

QVariantMap AppView::subCard() const
{
    const ServerPtr server = _app.selected();
    if (!server)
        return {};
    for (const auto& sub : _app.subs()) {
        if (std::find(sub->servers.begin(), sub->servers.end(), server) == sub->servers.end())
            continue;
        const ExpiryLine line = subCardLine(*sub, _app.clock().now());
        return {{QStringLiteral("name"), sub->name},
                {QStringLiteral("line"), line.text},
                {QStringLiteral("renewable"), line.renewable}};
    }
    return {};
}

QVariantMap AppView::update() const
{
    if (!_app.update())
        return {};
    return {{QStringLiteral("version"), _app.update()->version},
            {QStringLiteral("notes"), _app.update()->notes}};
}

QVariantMap AppView::pings() const
{
    QVariantMap out;
    for (const auto& [id, ms] : _app.pings())
        out.insert(id, ms);
    return out;
}

QVariantMap AppView::advanced() const
{
    const AdvancedSettings& a = _app.advanced();
    return {{QStringLiteral("autoBest"), a.autoBest},
            {QStringLiteral("dns"), a.dns.join(QStringLiteral(", "))},
            {QStringLiteral("domainStrategy"), a.domainStrategy},
            {QStringLiteral("fragment"), a.fragment},
            {QStringLiteral("fragmentLength"), a.fragmentLength},
            {QStringLiteral("mux"), a.mux}};
}

QVariantList AppView::qrRows() const
{
    QVariantList out;
    for (const auto& sub : _app.subs()) {
        if (!sub->url && sub->servers.empty())
            continue;
        const QString link = sub->url ? *sub->url : sub->servers.front()->link;
        out << QVariantMap{{QStringLiteral("name"), sub->name}, {QStringLiteral("link"), link}};
    }
    return out;
}

void AppView::_run(std::function<QCoro::Task<QVariant>()> body, QObject* owner, const QJSValue& done)
{
    runReported(std::move(body), owner, done, _engine);
}

void AppView::toggle(QObject* owner, const QJSValue& done)
{
    _run(
        [this]() -> QCoro::Task<QVariant> {
            co_await _app.toggle();
            co_return QVariant();
        },
        owner, done);
}

ServerPtr AppView::_server(const QString& id) const
{
    for (const ServerPtr& server : _app.servers()) {
        if (server->id() == id)
            return server;
    }
    return nullptr;
}

std::shared_ptr<Subscription> AppView::_sub(int index) const
{
    if (index < 0 || index >= int(_app.subs().size()))
        return nullptr;
    return _app.subs()[std::size_t(index)];
}

void AppView::select(const QString& id)
{
    if (ServerPtr server = _server(id))
        runShown(_app.select(std::move(server)), this);
}

void AppView::remove(int subIndex)
{
    if (auto sub = _sub(subIndex))
        runShown(_app.remove(sub.get()), this);
}

void AppView::refresh(int subIndex, QObject* owner, const QJSValue& done)
{
    auto sub = _sub(subIndex);
    if (!sub)
        return;
    _run(
        [this, sub]() -> QCoro::Task<QVariant> {
            co_await _app.refresh(sub);
            co_return QVariant();
        },
        owner, done);
}

void AppView::pingAll()
{
    runShown(_app.pingAll(), this);
}

void AppView::dismissUpdate()
{
    runShown(_app.dismissUpdate(), this);
}

void AppView::openUpdate()
{
    runShown(_app.openUpdate(), this);
}

void AppView::openUrl(const QString& url)
{
    _app.vpn().openUrl(url);
}

void AppView::add(const QString& text, QObject* owner, const QJSValue& done)
{
    // A failure comes back cleaned of its class word, as the sheet shows it.
    _run(
        [this, text]() -> QCoro::Task<QVariant> {
            std::shared_ptr<Subscription> sub;
            try {
                sub = co_await _app.add(text);
            } catch (...) {
                throw UserError(cleanError(failureText(std::current_exception())));
            }
            co_return QStringLiteral("Добавлено: %1 (%2 серв.)").arg(sub->name).arg(sub->servers.size());
        },
        owner, done);
}

QString AppView::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

void AppView::copy(const QString& text) const
{
    QGuiApplication::clipboard()->setText(text);
}

void AppView::setTheme(const QString& value)
{
    runShown(_app.setTheme(value), this);
}

void AppView::setAutoConnect(bool value, QObject* owner, const QJSValue& done)
{
    _run(
        [this, value]() -> QCoro::Task<QVariant> {
            co_await _app.setAutoConnect(value);
            co_return QVariant();
        },
        owner, done);
}

void AppView::checkForUpdateNow(QObject* owner, const QJSValue& done)
{
    _run([this]() -> QCoro::Task<QVariant> { co_return co_await _app.checkForUpdateNow(); }, owner, done);
}

void AppView::coreVersion(QObject* owner, const QJSValue& done)
{
    _run([this]() -> QCoro::Task<QVariant> { co_return co_await _app.vpn().version(); }, owner, done);
}

void AppView::setDevMenu(bool value)
{
    runShown(_app.setDevMenu(value), this);
}

void AppView::setShowFps(bool value)
{
    runShown(_app.setShowFps(value), this);
}

void AppView::_setAdvanced(AdvancedSettings value)
{
    runShown(_app.setAdvanced(std::move(value)), this);
}

void AppView::setAutoBest(bool value)
{
    AdvancedSettings a = _app.advanced();
    a.autoBest = value;
    _setAdvanced(std::move(a));
}

void AppView::setDns(const QString& text)
{
    AdvancedSettings a = _app.advanced();
    a.dns = parseDns(text);
    _setAdvanced(std::move(a));
}

void AppView::setDomainStrategy(const QString& value)
{
    AdvancedSettings a = _app.advanced();
    a.domainStrategy = value;
    _setAdvanced(std::move(a));
}

void AppView::setFragment(bool value)
{
    AdvancedSettings a = _app.advanced();
    a.fragment = value;
    _setAdvanced(std::move(a));
}

void AppView::setFragmentLength(const QString& text)
{
    const std::optional<QString> length = parseFragmentLength(text);
    if (!length)
        return;
    AdvancedSettings a = _app.advanced();
    a.fragmentLength = *length;
    _setAdvanced(std::move(a));
}

void AppView::setMux(bool value)
{
    AdvancedSettings a = _app.advanced();
    a.mux = value;
    _setAdvanced(std::move(a));
}

void AppView::tunnelDelay(QObject* owner, const QJSValue& done)
{
    _run(
        [this]() -> QCoro::Task<QVariant> {
            const std::optional<int> ms = co_await _app.tunnelDelay();
            if (!ms)
                co_return QStringLiteral("Сначала подключитесь");
            if (*ms < 0)
                co_return QStringLiteral("Нет интернета через туннель");
            co_return QStringLiteral("%1 мс").arg(*ms);
        },
        owner, done);
}

void AppView::readLog(QObject* owner, const QJSValue& done)
{
    _run([this]() -> QCoro::Task<QVariant> { co_return co_await _app.readLog(); }, owner, done);
}

void AppView::supportReport(QObject* owner, const QJSValue& done)
{
    _run([this]() -> QCoro::Task<QVariant> { co_return co_await _app.supportReport(); }, owner, done);
}

void AppView::sendReport(const QString& text, const QString& comment, QObject* owner, const QJSValue& done)
{
    _run([this, text,
          comment]() -> QCoro::Task<QVariant> { co_return co_await _app.sendReport(text, comment); },
         owner, done);
}

QVariantMap AppView::configText(const QString& serverId) const
{
    const ServerPtr server = _server(serverId);
    if (!server)
        return {{QStringLiteral("ok"), false}, {QStringLiteral("text"), QString()}};
    try {
        const Json masked = maskConfig(buildXrayConfig(*server, _app.split(), _app.routing()));
        return {{QStringLiteral("ok"), true},
                {QStringLiteral("text"), QString::fromStdString(masked.dump(2))}};
    } catch (const std::exception& e) {
        return {{QStringLiteral("ok"), false}, {QStringLiteral("text"), QString::fromUtf8(e.what())}};
    }
}

QObject* AppView::_owned(QObject* object)
{
    QQmlEngine::setObjectOwnership(object, QQmlEngine::JavaScriptOwnership);
    return object;
}

QObject* AppView::newSplitEditor()
{
    return _owned(new SplitEditor(_app));
}

QObject* AppView::newAppPicker(const QStringList& selection)
{
    return _owned(new AppPicker(_app.vpn(), selection));
}

QObject* AppView::newLivePing(const QString& serverId)
{
    const ServerPtr server = _server(serverId);
    return server ? _owned(new LivePing(_app, server)) : nullptr;
}

}  // namespace tovra::ui
