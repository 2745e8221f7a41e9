#include "shell/main_window.h"

#include <QCloseEvent>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>

#include "shell/platform.h"

namespace tovra::shell {

namespace {

const QString kTitle = QStringLiteral("Tovra Connect");
const QString kBalloonTitle = QStringLiteral("Tovra Connect работает в фоне");
const QString kBalloonText = QStringLiteral("Значок у часов: открыть, отключить или выйти.");

}  // namespace

MainWindow::MainWindow(QQmlEngine& engine, HostedApp& app, std::unique_ptr<MethodChannel> channel,
                       std::unique_ptr<TrayIcon> tray, bool autostart)
    : QQuickView(&engine, nullptr), _app(app), _channel(std::move(channel)), _tray(std::move(tray)),
      _autostart(autostart)
{
    setTitle(kTitle);
    setIcon(QIcon(QStringLiteral(":/tovra/shell/tunnel.svg")));
    setResizeMode(QQuickView::SizeRootObjectToView);
    // Logical units: Qt scales them by the monitor's DPI.
    setGeometry(kX, kY, kWidth, kHeight);
    connect(_tray.get(), &TrayIcon::openRequested, this, &MainWindow::showAndRaise);
    connect(_tray.get(), &TrayIcon::toggleRequested, this,
            [this] { _channel->invoke(QStringLiteral("toggle")); });
    connect(_tray.get(), &TrayIcon::quitRequested, this, &MainWindow::quit);
}

MainWindow::~MainWindow()
{
    _tray->remove();
}

bool MainWindow::start()
{
    setSource(_app.rootItem());
    if (status() != QQuickView::Ready || !rootObject()) {
        for (const QQmlError& error : errors())
            qWarning().noquote() << error.toString();
        if (errors().isEmpty())
            qWarning().noquote() << _app.rootItem().toString()
                                 << "gave no Item to show (a Window cannot be hosted)";
        return false;
    }
    // The native window exists from here on, hidden, so the title bar can take the theme now.
    create();
    applyTheme();
    _channel->setCallHandler([this](const QString& method, const QVariant& argument, MethodResponder reply) {
        handleCall(method, argument, std::move(reply));
    });
    _tray->setConnected(_connected);
    _tray->setState(_trayState);
    _tray->show();
    if (!_autostart)
        QTimer::singleShot(0, this, &MainWindow::showAndRaise);
    return true;
}

void MainWindow::showAndRaise()
{
    if (windowState() & Qt::WindowMinimized)
        showNormal();
    else
        show();
    raise();
    requestActivate();
}

void MainWindow::quit()
{
    if (_quitRequested)
        return;
    _quitRequested = true;
    _channel->invoke(QStringLiteral("quit"));
}

void MainWindow::restoreTrayIcon()
{
    _tray->setConnected(_connected);
    _tray->setState(_trayState);
    _tray->show();
}

void MainWindow::applyTheme()
{
    applyTitleBarTheme(winId());
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Whether and when the window really goes is decided here, never by Qt.
    event->ignore();
    handleClose();
}

void MainWindow::handleClose()
{
    if (!_quitting && _tray->available()) {
        hide();
        if (!_balloonShown) {
            _balloonShown = true;
            _tray->showBalloon(kBalloonTitle, kBalloonText);
        }
        return;
    }
    if (_exitRequested)
        return;
    _exitRequested = true;
    closeForGood();
}

QCoro::Task<> MainWindow::closeForGood()
{
    QPointer<MainWindow> self(this);
    try {
        co_await _app.exitRequested();
    } catch (const std::exception& e) {
        qWarning() << "the app failed while allowing the exit:" << e.what();
    } catch (...) {
        qWarning() << "the app failed while allowing the exit";
    }
    if (!self)
        co_return;
    hide();
    _tray->remove();
    _channel->setCallHandler({});
    emit closed();
}

void MainWindow::handleCall(const QString& method, const QVariant& argument, MethodResponder reply)
{
    if (method == QLatin1String("setStatus")) {
        if (argument.typeId() == QMetaType::Bool) {
            _connected = argument.toBool();
            _tray->setConnected(_connected);
        }
        reply.success();
    } else if (method == QLatin1String("setState")) {
        // The picture of the tray icon; an unknown state name changes nothing.
        if (const auto state = trayStateNamed(argument.toString());
            state && argument.typeId() == QMetaType::QString) {
            _trayState = *state;
            _tray->setState(_trayState);
        }
        reply.success();
    } else if (method == QLatin1String("notify")) {
        // Only for a person who is not looking at the window: it shows the same on the home screen.
        const QVariantMap notice = argument.toMap();
        const QString title = notice.value(QStringLiteral("title")).toString();
        if (!title.isEmpty() && !(isVisible() && isActive()))
            _tray->showBalloon(title, notice.value(QStringLiteral("text")).toString());
        reply.success();
    } else if (method == QLatin1String("quit")) {
        reply.success();
        _quitting = true;
        QTimer::singleShot(0, this, &MainWindow::handleClose);
    } else {
        reply.notImplemented();
    }
}

}  // namespace tovra::shell
