#pragma once

// An AppState over a Vpn with the scripted stand-in host, a local HTTPS "service" and virtual time.

#include <memory>

#include <QNetworkAccessManager>

#include "app/state/app_state.h"
#include "tests/state/app_state_access.h"
#include "tests/support/https_server.h"
#include "tests/support/qt_print.h"
#include "tests/vpn/vpn_harness.h"

namespace tovra::test {

class StateHarness : public VpnHarness
{
protected:
    StateHarness();
    ~StateHarness() override;

    AppState& app();
    AppStateTestAccess inside() { return {app()}; }
    // Runs an operation of the app to its end while virtual time moves; rethrows its failure.
    template <class T>
    auto run(QCoro::Task<T> task)
    {
        return started(std::move(task)).wait(std::chrono::seconds(20));
    }
    // The text of what an operation threw (UserError, DeviceLimit or other), or empty.
    template <class T>
    QString failureOf(QCoro::Task<T> task)
    {
        try {
            run(std::move(task));
        } catch (const UserError& e) {
            return e.text();
        } catch (const DeviceLimit&) {
            return DeviceLimit::text();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
    QString subUrl(const QString& path = QStringLiteral("/sub/abc")) const;
    QString storedState() { return settings().value("state").toString(); }

    std::unique_ptr<HttpsServer> service;
    HttpsServer::Handler serve;  // what the service answers; default: 200 with `body` and `headers`
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QNetworkAccessManager network;
    AppEnvironment env;

private:
    std::unique_ptr<AppState> _app;
};

// Share links that parse, for bodies.
inline const QByteArray kLinkA =
    "trojan://pass-a@127.0.0.1:18443?security=tls&sni=localhost#%F0%9F%87%A9%F0%9F%87%AA%20A";
inline const QByteArray kLinkB = "trojan://pass-b@127.0.0.1:18444?security=tls&sni=localhost#B";
inline const QByteArray kLinkC = "trojan://pass-c@127.0.0.1:18445?security=tls&sni=localhost#C";
QByteArray infoLink(const QByteArray& name);

}  // namespace tovra::test
