// tunnel: the program the user starts. One copy per desktop; the window lives on in the tray.
#include <QApplication>
#include <QQmlEngine>

#include "shell/hosted_app.h"
#include "shell/main_window.h"
#include "shell/method_channel.h"
#include "shell/platform.h"
#include "shell/single_instance.h"
#include "shell/system_tray.h"

using namespace tovra::shell;

int main(int argc, char** argv)
{
    attachConsole();
    const std::unique_ptr<SingleInstance> instance = SingleInstance::acquire();
    if (!instance)
        return 0;
    const ComApartment com;

    QApplication qtApp(argc, argv);
    // The window hides instead of closing; the program ends when the window says it has gone.
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool autostart = arguments.contains(QStringLiteral("--autostart"));

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    auto [shellEnd, appEnd] = MethodChannel::pair(QStringLiteral("tunnel/window"));
    const std::unique_ptr<HostedApp> app = startApp({arguments, engine, *appEnd});

    MainWindow window(engine, *app, std::move(shellEnd), std::make_unique<SystemTray>(), autostart);
    if (!window.start())
        return 1;
    // Logout, kill and Ctrl-C end the program the way the tray's "Выход" does.
    const QuitRequests quitRequests([&window] { window.quit(); });
    instance->listen({
        .showRequest = [&window] { window.showAndRaise(); },
        .taskbarCreated = [&window] { window.restoreTrayIcon(); },
        .themeChanged = [&window] { window.applyTheme(); },
    });
    QObject::connect(&window, &MainWindow::closed, &qtApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return QApplication::exec();
}
