#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include "engine/tun/tun_device.h"
#include "tests/tun/netns.h"

namespace tovra::engine::netstack {
namespace {

using test::runProgram;

TunSettings adapterSettings()
{
    TunSettings s;
    s.name = "Tovra";
    s.mtu = 1400;
    s.gateway4 = *IpPrefix::parse("172.19.0.1/30");
    s.gateway6 = *IpPrefix::parse("fdfe:dcba:9876::1/126");
    s.routes = {*IpPrefix::parse("0.0.0.0/0")};
    s.blockDnsLeak = true;
    s.blockMisconfiguredLeak = true;
    return s;
}

std::string out(const std::vector<std::string>& argv)
{
    return runProgram(argv).output;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

sockaddr_in v4(const char* address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

TEST(TunDevice, ComesUpWithRoutesAndLeakBlockingAndLeavesNothingBehind)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    // What a run that crashed would have left behind.
    ASSERT_EQ(runProgram({"ip", "rule", "add", "pref", "29792", "table", "29792"}).status, 0);
    ASSERT_EQ(runProgram({"nft", "add", "table", "inet", "tovra"}).status, 0);
    ASSERT_EQ(runProgram({"nft", "add", "chain", "inet", "tovra", "stale"}).status, 0);

    auto opened = openTunDevice(adapterSettings());
    ASSERT_TRUE(opened.device) << opened.error;
    TunDevice& device = *opened.device;

    const std::string link = out({"ip", "-o", "link", "show", "Tovra"});
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(out({"ip", "-4", "addr", "show", "dev", "Tovra"}).find("172.19.0.1/30"), std::string::npos);
    EXPECT_NE(out({"ip", "-6", "addr", "show", "dev", "Tovra"}).find("fdfe:dcba:9876::1/126"),
              std::string::npos);
    const std::string rules = out({"ip", "rule"});
    EXPECT_EQ(count(rules, "29792:"), 1) << rules;
    EXPECT_NE(rules.find("not from all fwmark 0x7460 lookup 29792"), std::string::npos) << rules;
    EXPECT_NE(out({"ip", "route", "show", "table", "29792"}).find("default dev Tovra"), std::string::npos);
    const std::string nft = out({"nft", "list", "table", "inet", "tovra"});
    EXPECT_NE(nft.find("udp dport 53 drop"), std::string::npos) << nft;
    EXPECT_EQ(nft.find("stale"), std::string::npos) << nft;

    // A program's datagram comes out of the adapter...
    const int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buffer(2048);
        for (;;) {
            const std::size_t n = device.read(buffer);
            if (n == 0) {
                return std::optional<PacketInfo>{};
            }
            buffer.resize(n);
            if (auto info = parsePacket(buffer); info && info->destination.port == 9) {
                return info;
            }
            buffer.resize(2048);
        }
    });
    const auto target = v4("198.51.100.7", 9);
    ASSERT_EQ(::sendto(app, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target), 4);
    if (reader.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        device.stop();
    }
    const auto seen = reader.get();
    ASSERT_TRUE(seen) << "the datagram never reached the adapter";
    EXPECT_EQ(seen->source.address.toAsio().to_string(), "172.19.0.1");

    // ...and a packet written into it reaches the program.
    const std::string reply = "pong";
    std::vector<std::uint8_t> packet(128);
    packet.resize(writeUdpPacket(packet, seen->destination, seen->source,
                                 {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
    device.write(packet);
    pollfd pfd{app, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    char got[16] = {};
    EXPECT_EQ(::recv(app, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got), "pong");

    // The engine's own sockets skip the adapter: with no other route they have nowhere to go.
    const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    markOwnSocket(std::uintptr_t(own));
    EXPECT_EQ(::sendto(own, "x", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    ::close(own);
    ::close(app);

    opened.device.reset();
    EXPECT_NE(runProgram({"ip", "link", "show", "Tovra"}).status, 0);
    EXPECT_EQ(out({"ip", "rule"}).find("29792"), std::string::npos);
    EXPECT_EQ(out({"ip", "-6", "rule"}).find("29792"), std::string::npos);
    EXPECT_EQ(out({"ip", "route", "show", "table", "29792"}), "");
    EXPECT_NE(runProgram({"nft", "list", "table", "inet", "tovra"}).status, 0);
}

TEST(TunDevice, ReportsWhyItCannotComeUp)
{
    TOVRA_RUN_IN_PRIVATE_NETNS();
    auto first = openTunDevice(adapterSettings());
    ASSERT_TRUE(first.device) << first.error;
    auto second = openTunDevice(adapterSettings());
    EXPECT_FALSE(second.device);
    EXPECT_NE(second.error.find("tun: cannot create adapter \"Tovra\""), std::string::npos) << second.error;
}

}  // namespace
}  // namespace tovra::engine::netstack
