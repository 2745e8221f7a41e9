#include "app/ui/split_editor.h"

#include <QPointer>

#include "app/ui/view_logic.h"

namespace tovra::ui {

namespace {

QCoro::Task<void> storeThenReport(AppState& app, SplitSettings settings, QPointer<QObject> owner,
                                  QJSValue done)
{
    try {
        co_await app.setSplit(std::move(settings));
    } catch (...) {
        // The app state reports its own failures; the page closes all the same.
    }
    if (owner && done.isCallable())
        done.call();
}

}  // namespace

SplitEditor::SplitEditor(AppState& app, QObject* parent)
    : QObject(parent), _app(app), _appsMode(app.split().appsMode), _apps(app.split().apps),
      _netMode(app.split().netMode), _lan(app.split().bypassLan), _builtin(app.split().builtin),
      _toggles(app.split().toggles), _rules(app.split().rules.join(QLatin1Char('\n'))),
      _proxyRules(app.split().proxyRules.join(QLatin1Char('\n')))
{
}

void SplitEditor::setAppsMode(const QString& mode)
{
    _appsMode = splitModeFromName(mode);
    emit edited();
}

QString SplitEditor::appsExplain() const
{
    switch (_appsMode) {
    case SplitMode::off: return QStringLiteral("Все программы идут через VPN");
    case SplitMode::bypass: return QStringLiteral("Выбранные программы идут напрямую, остальные — через VPN");
    case SplitMode::only: return QStringLiteral("Через VPN идут только выбранные программы");
    }
    return {};
}

void SplitEditor::setApps(const QStringList& apps)
{
    _apps = OrderedSet();
    for (const QString& app : apps)
        _apps.insert(app);
    emit edited();
}

void SplitEditor::setStrict(bool on)
{
    _netMode = on ? SplitMode::only : SplitMode::off;
    emit edited();
}

QVariantList SplitEditor::ruleRows() const
{
    QVariantList rows;
    const std::optional<RoutingProfile> profile = _app.routing();
    if (!_builtin || strict() || !profile)
        return rows;
    for (const RouteRule& rule : profile->rules) {
        if (!rule.toggle)
            continue;
        const auto it = _toggles.find(rule.id);
        const bool checked = it != _toggles.end() ? it->second : rule.isDefault;
        rows << QVariantMap{{QStringLiteral("id"), rule.id},
                            {QStringLiteral("name"), rule.name},
                            {QStringLiteral("checked"), checked}};
    }
    return rows;
}

void SplitEditor::setToggle(const QString& id, bool on)
{
    _toggles[id] = on;
    emit edited();
}

SplitSettings SplitEditor::settings() const
{
    SplitSettings s;
    s.appsMode = _appsMode;
    s.apps = _apps;
    s.netMode = _netMode;
    s.rules = fieldLines(_rules);
    s.proxyRules = fieldLines(_proxyRules);
    s.bypassLan = _lan;
    s.builtin = _builtin;
    s.toggles = _toggles;
    return s;
}

bool SplitEditor::changedFromStored() const
{
    return settings().toJson().dump() != _app.split().toJson().dump();
}

void SplitEditor::save(const QJSValue& done)
{
    if (_saving)
        return;
    if (!changedFromStored()) {
        if (done.isCallable())
            QJSValue(done).call();
        return;
    }
    _saving = true;
    storeThenReport(_app, settings(), this, done);
}

}  // namespace tovra::ui
