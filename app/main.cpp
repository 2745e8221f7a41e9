// The app module's entry: error hooks, the one AppState, the window channel and the screens.
#include <exception>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QPalette>
#include <QQmlEngine>
#include <QSettings>

#include "app/model/brand.h"
#include "app/model/report.h"
#include "app/platform/tls_trust.h"
#include "app/state/app_state.h"
#include "app/ui/app_view.h"
#include "app/vpn/vpn.h"
#include "shell/hosted_app.h"
#include "shell/shell_link.h"

namespace tovra {

namespace {

QtMessageHandler previousHandler = nullptr;
std::terminate_handler previousTerminate = nullptr;

// Warnings and errors of the UI framework are printed as before and kept for problem reports.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (previousHandler)
        previousHandler(type, context, message);
    const bool fromUi = context.file && (QByteArray(context.file).endsWith(".qml") ||
                                         QByteArray(context.file).endsWith(".js"));
    const bool fromQml =
        context.category && (qstrcmp(context.category, "qml") == 0 || qstrcmp(context.category, "js") == 0);
    if (type != QtDebugMsg && type != QtInfoMsg && (fromUi || fromQml)) {
        const QString where = QStringLiteral("%1:%2")
                                  .arg(QString::fromUtf8(context.file ? context.file : "?"))
                                  .arg(context.line);
        recordError(message, where);
    }
}

// An exception nobody caught is kept for the report; the platform's own handling then goes on.
void onTerminate()
{
    if (const std::exception_ptr error = std::current_exception())
        recordError(ui::failureText(error), QStringLiteral("std::terminate"));
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

bool platformIsDark()
{
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QCoro::Task<void> startUp(CertificateTrustAside& trust, AppState& state, bool autostart)
{
    // Nothing reaches the network before a private service's CA is trusted; the first frame does not
    // wait for it.
    co_await trust.ready();
    try {
        co_await state.load();
    } catch (const std::exception& e) {
        recordError(QString::fromUtf8(e.what()), QStringLiteral("load"));
        co_return;
    }
    if (autostart)
        state.autostart();
}

// Follows the platform's light/dark scheme for theme "auto".
class PaletteWatch : public QObject
{
public:
    explicit PaletteWatch(ui::AppView& view) : _view(view) { qApp->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
            _view.platformThemeChanged();
        return false;
    }

private:
    ui::AppView& _view;
};

QSettings::Format storeFormat()
{
#ifdef _WIN32
    return QSettings::NativeFormat;
#else
    return QSettings::IniFormat;
#endif
}

class TovraApp final : public shell::HostedApp
{
public:
    explicit TovraApp(const shell::AppLaunch& launch)
        : _settings(storeFormat(), QSettings::UserScope, QStringLiteral("Tovra"),
                    QStringLiteral("Tovra VPN")),
          _vpn(_clock, _settings, QCoreApplication::applicationDirPath()),
          _state(_clock, _settings, _vpn, _network,
                 AppEnvironment{brand(),
                                QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets"),
                                platformIsDark}),
          _view(_state, brand()), _palette(_view),
          _link(
              launch.windowChannel, [this] { return _state.toggle(); }, [this] { return _vpn.shutdown(); })
    {
        ui::prepareUi();
        _view.install(launch.engine);
        QObject::connect(&_state, &AppState::changed, &_view, [this] {
            _link.reportConnected(_state.state() == VpnState::connected);
            _link.reportState(vpnStateName(_state.state()));
        });
        QObject::connect(&_state, &AppState::alert, &_view,
                         [this](const QString& title, const QString& text) { _link.notify(title, text); });
        startUp(_trust, _state, launch.arguments.contains(QStringLiteral("--autostart")));
    }

    QUrl rootItem() const override { return QUrl(QStringLiteral("qrc:/Tovra/Ui/Main.qml")); }
    QCoro::Task<> exitRequested() override { return _vpn.shutdown(); }

private:
    CertificateTrustAside _trust{qEnvironmentVariable("SSL_CERT_FILE")};  // first made, last gone
    SystemClock _clock;
    QSettings _settings;
    QNetworkAccessManager _network;
    Vpn _vpn;
    AppState _state;
    ui::AppView _view;
    PaletteWatch _palette;
    shell::ShellLink _link;
};

}  // namespace

}  // namespace tovra

namespace tovra::shell {

std::unique_ptr<HostedApp> startApp(const AppLaunch& launch)
{
    tovra::previousHandler = qInstallMessageHandler(tovra::onQtMessage);
    tovra::previousTerminate = std::set_terminate(tovra::onTerminate);
    return std::make_unique<tovra::TovraApp>(launch);
}

}  // namespace tovra::shell
