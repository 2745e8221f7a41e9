// A customer's first minute with the real app logic (AppState), the real Vpn on this platform and the
// real vpnhost with its TUN adapter, inside a private world of namespaces (tests/e2e/world.h): add the
// subscription, measure every server, connect, browse through the tunnel and around it, lose the
// server, come back through the next one, disconnect and leave the machine as it was.
//
// Virtual time drives the app's own timers (the 20 s health checks); the traffic, the host and the
// servers run in real time. The run happens in a copy of this test inside network, mount and PID
// namespaces of its own, so the host's stale-copy sweep sees only this test's processes.

#include <chrono>

#include <gtest/gtest.h>

#include "tests/e2e/customer.h"
#include "tests/support/qt_print.h"
#include "tests/tun/netns.h"

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start)
{
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// An ordinary program on the machine fetching a page of the site.
RunResult curl(const std::string& host)
{
    return runProgram({"curl", "-4", "-sS", "--noproxy", "*", "--max-time", "5", "http://" + host + "/"});
}

class E2e : public E2eTest
{
};

TEST_F(E2e, FirstMinuteOfACustomer)
{
    if (const auto why = E2eWorld::unavailable())
        GTEST_SKIP() << *why;
    TOVRA_RUN_IN_PRIVATE_NETNS(true);

    E2eWorld world;
    const std::string before = networkSnapshot();
    E2eCustomer customer(world, clock);
    AppState& app = customer.app;
    Vpn& vpn = customer.vpn;
    run(app.load());

    // The subscription, with what its headers say.
    const auto sub = run(app.add(world.subscriptionUrl()));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->name, QString::fromUtf8(E2eWorld::kServiceTitle));
    EXPECT_EQ(sub->total, 107374182400);
    EXPECT_EQ(sub->download, 3221225472);
    EXPECT_EQ(sub->updateHours, 12);
    ASSERT_TRUE(sub->routing);
    EXPECT_EQ(sub->routing->rules.at(0).id, QStringLiteral("e2e-direct"));
    ASSERT_EQ(sub->servers.size(), world.servers().size());
    const auto fetches = [&] {
        std::vector<HttpExchange> out;
        for (const auto& e : world.service().exchanges())
            if (e.path.startsWith("/sub/"))
                out.push_back(e);
        return out;
    }();
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(fetches.back().header("x-hwid"), AppStateTestAccess{app}.hwid().toUtf8());
    EXPECT_EQ(fetches.back().header("x-device-os"), QByteArray("Linux"));
    EXPECT_TRUE(fetches.back().header("user-agent").startsWith("TovraVPN/"));
    EXPECT_EQ(fetches.back().peer, QByteArray(E2eWorld::kMachineAddress));

    // Every server answers a measurement through its own protocol (after the sweep the new
    // subscription may have started by itself).
    ASSERT_TRUE(pumpUntil([&] { return !app.pinging(); }, 60s));
    run(app.pingAll(), 60s);
    for (const auto& server : sub->servers) {
        const auto it = app.pings().find(server->id());
        ASSERT_NE(it, app.pings().end()) << server->name.toStdString();
        EXPECT_GE(it->second, 0) << server->name.toStdString() << ": "
                                 << AppStateTestAccess{app}.pingErrors()[server->id()].toStdString();
    }

    // Connect to the first server.
    run(app.select(sub->servers.at(0)));
    const auto pressed = Steady::now();
    run(app.toggle());
    ASSERT_TRUE(pumpUntil([&] { return settledAs(app, VpnState::connected); }, 30s)) << world.diagnostics();
    ASSERT_EQ(AppStateTestAccess{app}.selectedId(), sub->servers.at(0)->id()) << world.diagnostics();
    const double connectSeconds = secondsSince(pressed);
    std::printf("figure: connect pressed to connected: %.2f s\n", connectSeconds);

    // An ordinary program resolves names through the tunnel (its query to the machine's resolver is
    // answered by the engine, which asks its own resolver through the server), and its traffic reaches
    // the site through the chosen server; the profile's direct site is reached from the machine's own
    // address, by address and by name (the sniffed name is sent direct and looked up by the engine).
    const auto resolved = runProgram({"getent", "ahostsv4", E2eWorld::kSiteHost});
    ASSERT_EQ(resolved.status, 0) << resolved.output << world.diagnostics();
    EXPECT_EQ(resolved.output.substr(0, resolved.output.find(' ')), E2eWorld::kSiteAddress);
    ASSERT_FALSE(world.dnsQuestions().empty());
    EXPECT_EQ(world.dnsQuestions().back(),
              (DnsQuestion{world.servers()[0].address, "1.1.1.1", E2eWorld::kSiteHost}));
    // A program's own query to a public resolver, the engine's own ones included, is answered too.
    for (const char* resolver : {"1.1.1.1", "8.8.8.8", E2eWorld::kResolverAddress})
        EXPECT_EQ(E2eWorld::lookUp(resolver, E2eWorld::kSiteHost),
                  std::optional<std::string>(E2eWorld::kSiteAddress))
            << resolver << world.diagnostics();
    auto seen = world.siteVisits().size();
    const auto viaFirst = curl(E2eWorld::kSiteHost);
    ASSERT_EQ(viaFirst.status, 0) << viaFirst.output << "\n"
                                  << readFile(world.dir() / "local" / "Tovra VPN" / "xray.log");
    EXPECT_EQ(viaFirst.output, std::string("hello from ") + E2eWorld::kSiteHost + "\n");
    EXPECT_EQ(world.siteVisitAfter(seen), (SiteVisit{world.servers()[0].address, E2eWorld::kSiteHost}));
    seen = world.siteVisits().size();
    const auto direct = curl(E2eWorld::kDirectAddress);
    ASSERT_EQ(direct.status, 0) << direct.output << world.diagnostics();
    EXPECT_EQ(world.siteVisitAfter(seen), (SiteVisit{E2eWorld::kMachineAddress, E2eWorld::kDirectAddress}));
    seen = world.siteVisits().size();
    const auto directByName = curl(E2eWorld::kDirectHost);
    ASSERT_EQ(directByName.status, 0) << directByName.output << world.diagnostics();
    EXPECT_EQ(world.siteVisitAfter(seen), (SiteVisit{E2eWorld::kMachineAddress, E2eWorld::kDirectHost}));

    // The chosen server dies: three failed health checks, the same server once more, then the next
    // one of the same country, with the switch notice.
    const auto killed = Steady::now();
    world.servers()[0].process->kill();
    for (int tick = 0; tick < 3 && app.state() == VpnState::connected; ++tick)
        healthTick(app);
    ASSERT_TRUE(pumpUntil([&] { return app.notice().has_value(); }, 60s)) << "no switch notice";
    EXPECT_EQ(*app.notice(), QStringLiteral("«Shadowsocks» не отвечает — переключил на «Trojan»"));
    ASSERT_TRUE(pumpUntil([&] { return settledAs(app, VpnState::connected); }, 30s))
        << app.error().value_or(QString()).toStdString();
    EXPECT_EQ(AppStateTestAccess{app}.selectedId(), sub->servers.at(1)->id());
    bool flowing = false;
    for (const auto deadline = Steady::now() + 20s; !flowing && Steady::now() < deadline;) {
        seen = world.siteVisits().size();
        flowing = curl(E2eWorld::kSiteHost).status == 0;
    }
    ASSERT_TRUE(flowing);
    const double recoverySeconds = secondsSince(killed);
    EXPECT_EQ(world.siteVisitAfter(seen), (SiteVisit{world.servers()[1].address, E2eWorld::kSiteHost}));
    std::printf("figure: server killed to traffic flowing: %.2f s real, plus %lld s of virtual health-check "
                "time (3 periods)\n",
                recoverySeconds, static_cast<long long>(3 * Vpn::kHealthPeriod.count() / 1000));

    // Disconnect: no adapter, address, route, rule or firewall rule of the tunnel is left.
    run(app.toggle());
    ASSERT_TRUE(pumpUntil([&] { return settledAs(app, VpnState::disconnected); }, 20s));
    EXPECT_EQ(networkBecomes(before), before);
    seen = world.siteVisits().size();
    ASSERT_EQ(curl(E2eWorld::kSiteHost).status, 0);
    EXPECT_EQ(world.siteVisitAfter(seen), (SiteVisit{E2eWorld::kMachineAddress, E2eWorld::kSiteHost}));

    // Background work (the recovery's refresh) ends before the app goes.
    for (int i = 0; i < 200 && app.backgroundTasks() > 0; ++i) {
        pumpFor(10ms);
        clock.advance(1s);
    }
    EXPECT_EQ(app.backgroundTasks(), 0);
    shutDown(vpn);
}

}  // namespace
}  // namespace tovra::test
