#pragma once

// The app state as QML sees it: AppState's fields as properties (all notified on AppState::changed)
// and its operations as invokables that run the task and hand the outcome to a JavaScript callback.
// A callback runs only while its owner (the screen that asked) still exists.

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "app/state/app_state.h"
#include "app/ui/server_rows.h"

class QQmlEngine;

namespace tovra::ui {

class AppView : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool retryWaiting READ retryWaiting NOTIFY changed)
    Q_PROPERTY(QString sessionUptime READ sessionUptime NOTIFY changed)
    Q_PROPERTY(QString sessionTraffic READ sessionTraffic NOTIFY changed)
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)
    Q_PROPERTY(QString theme READ theme NOTIFY changed)
    Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY changed)
    Q_PROPERTY(bool devMenu READ devMenu NOTIFY changed)
    Q_PROPERTY(bool showFps READ showFps NOTIFY changed)
    Q_PROPERTY(bool pinging READ pinging NOTIFY changed)
    Q_PROPERTY(QVariantMap selected READ selected NOTIFY changed)
    Q_PROPERTY(QVariantMap subCard READ subCard NOTIFY changed)
    Q_PROPERTY(QVariantMap update READ update NOTIFY changed)
    Q_PROPERTY(QObject* serverRows READ serverRows CONSTANT)
    Q_PROPERTY(QVariantMap pings READ pings NOTIFY changed)
    Q_PROPERTY(QVariantMap advanced READ advanced NOTIFY changed)
    Q_PROPERTY(QVariantList qrRows READ qrRows NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(QString supportBotLink READ supportBotLink CONSTANT)
    Q_PROPERTY(QString siteLink READ siteLink CONSTANT)

public:
    AppView(AppState& app, Brand brand, QObject* parent = nullptr);

    // Makes `app` and the view types known to an engine that will load the screens.
    void install(QQmlEngine& engine);

    // The platform's light or dark scheme changed: the screens read isDark again.
    void platformThemeChanged() { emit changed(); }

    QString state() const;
    QString error() const { return _app.error().value_or(QString()); }
    QString notice() const { return _app.notice().value_or(QString()); }
    bool retryWaiting() const { return _app.retryAt().has_value(); }
    // Empty unless connected.
    QString sessionUptime() const;
    QString sessionTraffic() const;
    bool isDark() const { return _app.isDark(); }
    QString theme() const { return _app.theme(); }
    bool autoConnect() const { return _app.autoConnect(); }
    bool devMenu() const { return _app.devMenu(); }
    bool showFps() const { return _app.showFps(); }
    bool pinging() const { return _app.pinging(); }
    QVariantMap selected() const;
    QVariantMap subCard() const;
    QVariantMap update() const;
    QObject* serverRows() { return &_serverRows; }
    QVariantMap pings() const;
    QVariantMap advanced() const;
    QVariantList qrRows() const;
    QString appVersion() const { return QStringLiteral(TOVRA_VERSION); }
    QString supportBotLink() const { return _brand.supportBotLink(); }
    QString siteLink() const { return _brand.siteLink(); }

    // The transient message bar at the bottom of the window.
    Q_INVOKABLE void showError(const QString& text) { emit message(text); }

    // Home.
    Q_INVOKABLE void toggle(QObject* owner, const QJSValue& done);
    Q_INVOKABLE void retryNow() { _app.retryNow(); }
    Q_INVOKABLE void select(const QString& id);
    Q_INVOKABLE void remove(int subIndex);
    Q_INVOKABLE void refresh(int subIndex, QObject* owner, const QJSValue& done);
    Q_INVOKABLE void pingAll();
    Q_INVOKABLE void dismissUpdate();
    Q_INVOKABLE void openUpdate();
    Q_INVOKABLE void openUrl(const QString& url);
    // Add sheet: done(ok, text) with the "Добавлено: …" message or the cleaned failure.
    Q_INVOKABLE void add(const QString& text, QObject* owner, const QJSValue& done);
    Q_INVOKABLE QString clipboardText() const;
    Q_INVOKABLE void copy(const QString& text) const;

    // Settings.
    Q_INVOKABLE void setTheme(const QString& value);
    Q_INVOKABLE void setAutoConnect(bool value, QObject* owner, const QJSValue& done);
    Q_INVOKABLE void checkForUpdateNow(QObject* owner, const QJSValue& done);
    Q_INVOKABLE void coreVersion(QObject* owner, const QJSValue& done);
    Q_INVOKABLE void setDevMenu(bool value);
    Q_INVOKABLE void setShowFps(bool value);

    // Advanced: each change goes to setAdvanced; failures are shown as messages.
    Q_INVOKABLE void setAutoBest(bool value);
    Q_INVOKABLE void setDns(const QString& text);
    Q_INVOKABLE void setDomainStrategy(const QString& value);
    Q_INVOKABLE void setFragment(bool value);
    Q_INVOKABLE void setFragmentLength(const QString& text);
    Q_INVOKABLE void setMux(bool value);
    Q_INVOKABLE void tunnelDelay(QObject* owner, const QJSValue& done);
    Q_INVOKABLE void readLog(QObject* owner, const QJSValue& done);

    // Report and developer screen.
    Q_INVOKABLE void supportReport(QObject* owner, const QJSValue& done);
    Q_INVOKABLE void sendReport(const QString& text, const QString& comment, QObject* owner,
                                const QJSValue& done);
    Q_INVOKABLE QVariantMap configText(const QString& serverId) const;  // {ok, text}

    // Page-local editors, owned by the QML that asked for them.
    Q_INVOKABLE QObject* newSplitEditor();
    Q_INVOKABLE QObject* newAppPicker(const QStringList& selection);
    Q_INVOKABLE QObject* newLivePing(const QString& serverId);

signals:
    void changed();
    void message(const QString& text);

private:
    ServerPtr _server(const QString& id) const;
    std::shared_ptr<Subscription> _sub(int index) const;
    void _setAdvanced(AdvancedSettings value);
    QObject* _owned(QObject* object);
    // Runs body and calls done(true, value) or done(false, failure text) while owner lives.
    void _run(std::function<QCoro::Task<QVariant>()> body, QObject* owner, const QJSValue& done);

    AppState& _app;
    Brand _brand;
    ServerRows _serverRows{_app};
    QQmlEngine* _engine = nullptr;
};

// Style and font of the screens; call once before the first screen is built.
void prepareUi();

// The text of what an operation threw (UserError, DeviceLimit or any other exception).
QString failureText(std::exception_ptr error);

}  // namespace tovra::ui
