// Stands in for the app module while the program is built without one: a branded page, and a
// window channel that quits at once (there is no VPN host to stop).
#include "shell/hosted_app.h"
#include "shell/shell_link.h"

namespace tovra::shell {

namespace {

QCoro::Task<> nothingToDo()
{
    co_return;
}

class PlaceholderApp final : public HostedApp
{
public:
    explicit PlaceholderApp(MethodChannel& channel) : _link(channel, nothingToDo, nothingToDo) {}

    QUrl rootItem() const override { return QUrl(QStringLiteral("qrc:/tovra/shell/Placeholder.qml")); }
    QCoro::Task<> exitRequested() override { return nothingToDo(); }

private:
    ShellLink _link;
};

} // namespace

std::unique_ptr<HostedApp> startApp(const AppLaunch& launch)
{
    return std::make_unique<PlaceholderApp>(launch.windowChannel);
}

} // namespace tovra::shell
