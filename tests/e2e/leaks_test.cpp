// What a VPN must not let out around it, seen on a customer's machine in the world of
// tests/e2e/world.h with the real app logic, Vpn and vpnhost: IPv6 of a dual-stack machine, DNS to the
// home router's resolver, and the machine's network after the host was killed. Each run happens in a
// copy of the test inside network, mount and PID namespaces of its own.

#include <csignal>

#include <gtest/gtest.h>

#include "tests/e2e/customer.h"
#include "tests/support/qt_print.h"
#include "tests/tun/netns.h"

using namespace std::chrono_literals;

namespace tovra::test {
namespace {

RunResult curl(const std::string& url, const char* family = "-4")
{
    return runProgram({"curl", family, "-sS", "--noproxy", "*", "--max-time", "5", url});
}

const std::string kSite6 = std::string("http://[") + E2eWorld::kSiteAddress6 + "]/";
const std::string kSite = std::string("http://") + E2eWorld::kSiteHost + "/";

class Leaks : public E2eTest
{
protected:
    // Adds the world's subscription and connects to its first server (Shadowsocks).
    void connectFirst(const E2eWorld& world, AppState& app)
    {
        run(app.load());
        const auto sub = run(app.add(world.subscriptionUrl()));
        ASSERT_TRUE(sub);
        ASSERT_TRUE(pumpUntil([&] { return !app.pinging(); }, 60s));
        run(app.select(sub->servers.at(0)));
        run(app.toggle());
        ASSERT_TRUE(pumpUntil([&] { return settledAs(app, VpnState::connected); }, 30s))
            << world.diagnostics();
    }
};

TEST_F(Leaks, Ipv6OfADualStackMachineGoesThroughTheServer)
{
    if (const auto why = E2eWorld::unavailable())
        GTEST_SKIP() << *why;
    TOVRA_RUN_IN_PRIVATE_NETNS(true);
    E2eWorld world;
    E2eCustomer customer(world, clock);

    // Without the tunnel the site's IPv6 address is reached from the machine's own.
    ASSERT_EQ(curl(kSite6, "-6").status, 0);
    ASSERT_EQ(world.siteVisitAfter(0).from, E2eWorld::kMachineAddress6);

    connectFirst(world, customer.app);
    const auto seen = world.siteVisits().size();
    const auto through = curl(kSite6, "-6");
    ASSERT_EQ(through.status, 0) << through.output << world.diagnostics();
    EXPECT_EQ(world.siteVisitAfter(seen).from, world.servers()[0].address6);
    shutDown(customer.vpn);
}

TEST_F(Leaks, QueriesToTheHomeRoutersResolverAreAnsweredThroughTheTunnel)
{
    if (const auto why = E2eWorld::unavailable())
        GTEST_SKIP() << *why;
    TOVRA_RUN_IN_PRIVATE_NETNS(true);
    E2eWorld world;
    E2eCustomer customer(world, clock);

    // Without the tunnel the router's resolver on the machine's own subnet answers it directly.
    ASSERT_EQ(E2eWorld::lookUp(E2eWorld::kLanResolverAddress, E2eWorld::kSiteHost),
              std::optional<std::string>(E2eWorld::kSiteAddress));
    ASSERT_EQ(world.dnsQuestions().back(), (DnsQuestion{E2eWorld::kMachineLanAddress,
                                                        E2eWorld::kLanResolverAddress, E2eWorld::kSiteHost}));

    // With it (private networks go direct), the query still gets its answer, but the router never sees
    // it: the engine asks its own resolver through the server.
    connectFirst(world, customer.app);
    const std::size_t mark = world.dnsQuestions().size();
    EXPECT_EQ(E2eWorld::lookUp(E2eWorld::kLanResolverAddress, E2eWorld::kSiteHost),
              std::optional<std::string>(E2eWorld::kSiteAddress))
        << world.diagnostics();
    const auto questions = world.dnsQuestions();
    ASSERT_GT(questions.size(), mark);
    for (auto it = questions.begin() + std::ptrdiff_t(mark); it != questions.end(); ++it) {
        EXPECT_NE(it->to, E2eWorld::kLanResolverAddress) << it->from << " asked for " << it->name;
        EXPECT_EQ(it->from, world.servers()[0].address) << "to " << it->to << " for " << it->name;
    }
    shutDown(customer.vpn);
}

TEST_F(Leaks, DisconnectAfterTheHostWasKilledLeavesTheNetworkAsBefore)
{
    if (const auto why = E2eWorld::unavailable())
        GTEST_SKIP() << *why;
    TOVRA_RUN_IN_PRIVATE_NETNS(true);
    E2eWorld world;
    const std::string before = networkSnapshot();
    E2eCustomer customer(world, clock);
    AppState& app = customer.app;
    connectFirst(world, app);
    const auto seenConnected = world.siteVisits().size();
    ASSERT_EQ(curl(kSite).status, 0);
    ASSERT_EQ(world.siteVisitAfter(seenConnected).from, world.servers()[0].address);

    const auto pid = VpnTestAccess::hostPid(customer.vpn);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(pumpUntil([&] { return app.state() == VpnState::error; }, 20s));
    EXPECT_EQ(app.error(), std::optional(QStringLiteral("Ядро VPN неожиданно остановилось")));
    // While the app shows the error, nothing goes around the tunnel that is gone.
    EXPECT_NE(curl(kSite).status, 0);

    run(customer.vpn.stop());
    EXPECT_TRUE(pumpUntil([&] { return app.state() == VpnState::disconnected; }));
    EXPECT_EQ(networkBecomes(before), before);
    const auto seen = world.siteVisits().size();
    const auto direct = curl(kSite);
    ASSERT_EQ(direct.status, 0) << direct.output;
    EXPECT_EQ(world.siteVisitAfter(seen), (SiteVisit{E2eWorld::kMachineAddress, E2eWorld::kSiteHost}));
    shutDown(customer.vpn);
}

}  // namespace
}  // namespace tovra::test
