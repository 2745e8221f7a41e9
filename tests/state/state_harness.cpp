#include "tests/state/state_harness.h"

#include <QUrl>

#include "tests/support/pki.h"

namespace tovra::test {

QByteArray infoLink(const QByteArray& name)
{
    return "trojan://x@0.0.0.0:1#" + QUrl::toPercentEncoding(QString::fromUtf8(name));
}

StateHarness::StateHarness()
{
    const auto pki = makeTestPki(dir.path());
    serve = [this](const HttpExchange&) { return HttpReply{200, headers, body}; };
    service = std::make_unique<HttpsServer>([this](const HttpExchange& e) { return serve(e); },
                                            loadServerTls(QString::fromStdString(pki.fullChain.string()),
                                                          QString::fromStdString(pki.serverKey.string()),
                                                          QString::fromStdString(pki.caCert.string())));
    env.brand = Brand::built();
    env.brand.webHost = QStringLiteral("localhost:%1").arg(service->port());
    env.brand.apiHost = env.brand.webHost;
    env.assetsDir = QString::fromStdString((dir / "assets").string());
}

StateHarness::~StateHarness()
{
    // Detached work of the app (first refresh, sweeps, recovery) must end before the app goes.
    if (_app) {
        for (int i = 0; i < 400 && _app->backgroundTasks() > 0; ++i) {
            pumpFor(std::chrono::milliseconds(10));
            clock.advance(std::chrono::seconds(1));
        }
        EXPECT_EQ(_app->backgroundTasks(), 0) << "background work of the app did not end";
    }
    _app.reset();
}

AppState& StateHarness::app()
{
    if (!_app)
        _app = std::make_unique<AppState>(clock, settings(), vpn(), network, env);
    return *_app;
}

QString StateHarness::subUrl(const QString& path) const
{
    return QString::fromUtf8(service->base()) + path;
}

}  // namespace tovra::test
