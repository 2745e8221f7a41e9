#pragma once

// The customer's machine in the world of tests/e2e/world.h: the real app logic (AppState) over the real
// Vpn and vpnhost, finding the world's service, trusting its CA, with folders of the world's own; and
// the steps the end-to-end tests take with it. Virtual time drives the app's own timers; the traffic,
// the host and the servers run in real time.

#include <chrono>
#include <memory>
#include <vector>

#include <QNetworkAccessManager>
#include <QSettings>

#include <gtest/gtest.h>

#include "app/model/models.h"
#include "app/state/app_state.h"
#include "tests/e2e/world.h"
#include "tests/state/app_state_access.h"
#include "tests/vpn/vpn_harness.h"

namespace tovra::test {

class E2eCustomer
{
public:
    E2eCustomer(const E2eWorld& world, Clock& clock)
        : _env(environmentOf(world)),
          _local("LOCALAPPDATA", QString::fromStdString((world.dir() / "local").string())),
          _settings(QString::fromStdString((world.dir() / "prefs.ini").string()), QSettings::IniFormat),
          vpn(clock, _settings, QStringLiteral(TOVRA_DIST_DIR)),
          app(clock, _settings, vpn, _network,
              AppEnvironment{Brand::withOverrides(Brand::built(),
                                                  [](const char* name) -> std::optional<QString> {
                                                      if (!qEnvironmentVariableIsSet(name))
                                                          return std::nullopt;
                                                      return qEnvironmentVariable(name);
                                                  }),
                             QStringLiteral(TOVRA_DIST_DIR "/data/assets")})
    {
    }

private:
    static std::vector<std::unique_ptr<ScopedEnv>> environmentOf(const E2eWorld& world)
    {
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : world.environment())
            env.push_back(std::make_unique<ScopedEnv>(name.c_str(), QString::fromStdString(value)));
        return env;
    }

    std::vector<std::unique_ptr<ScopedEnv>> _env;
    ScopedEnv _local;
    QSettings _settings;
    QNetworkAccessManager _network;

public:
    Vpn vpn;
    AppState app;
};

class E2eTest : public ::testing::Test
{
protected:
    template <class T>
    auto run(QCoro::Task<T> task, std::chrono::milliseconds guard = std::chrono::seconds(30))
    {
        return started(std::move(task)).wait(guard);
    }

    // The state the app shows once no recovery step is under way.
    static bool settledAs(AppState& app, VpnState state)
    {
        return app.state() == state && !AppStateTestAccess{app}.recovering();
    }

    // Moves virtual time on by one health period and waits until the host has answered its check.
    void healthTick(AppState& app)
    {
        clock.advance(Vpn::kHealthPeriod);
        ASSERT_TRUE(
            pumpUntil([&] { return VpnTestAccess::pendingCount(app.vpn()) == 0; }, std::chrono::seconds(20)));
        pumpFor(std::chrono::milliseconds(10));
    }

    // Waits until the machine's network is `expected` again (the host closes an old instance, with its
    // adapter, in the background) and gives what it is then.
    static std::string networkBecomes(const std::string& expected)
    {
        std::string now;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             (now = networkSnapshot()) != expected && std::chrono::steady_clock::now() < deadline;)
            pumpFor(std::chrono::milliseconds(50));
        return now;
    }

    // Ends the host as the app does on exit.
    void shutDown(Vpn& vpn)
    {
        auto down = started(vpn.shutdown());
        clock.advance(Vpn::kShutdownLimit);
        down.wait();
    }

    VirtualClock clock;
};

}  // namespace tovra::test
