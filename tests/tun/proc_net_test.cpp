#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/tun/process_lookup.h"
#include "tests/tun/packet_builder.h"

namespace tovra::engine::netstack {
namespace {

using test::endpoint;

// Lines in the kernel's own format (x86: words printed little-endian).
const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11111 1 0 "
    "100 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 22222 1 0 "
    "100 0\n"
    "   2: 010013AC:C350 22D8B85D:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 33333 1 0 20 "
    "4\n"
    "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 "
    "0\n";

const char* kTcp6 =
    "  sl  local_address                         remote_address                        st ...\n"
    "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 44444 1 0 100 0\n";

TEST(SocketInode, FindsTheSocketOfALocalEndpoint)
{
    EXPECT_EQ(socketInodeIn(kTcp, endpoint("127.0.0.1", 8080)), 11111ul);
    EXPECT_EQ(socketInodeIn(kTcp, endpoint("172.19.0.1", 50000)), 33333ul);
    EXPECT_EQ(socketInodeIn(kTcp, endpoint("172.19.0.1", 22)), 22222ul) << "wildcard listener";
    EXPECT_EQ(socketInodeIn(kTcp6, endpoint("::1", 80)), 44444ul);
    EXPECT_FALSE(socketInodeIn(kTcp, endpoint("127.0.0.1", 8081))) << "inode 0 is a socket without owner";
    EXPECT_FALSE(socketInodeIn(kTcp, endpoint("127.0.0.2", 8080)));
    EXPECT_FALSE(socketInodeIn("header only\n", endpoint("127.0.0.1", 8080)));
    EXPECT_FALSE(socketInodeIn("", endpoint("127.0.0.1", 8080)));
}

TEST(FindProcessName, NamesTheProgramOwningASocket)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const auto local = client.local_endpoint();
    const auto name = findProcessName(Transport::Tcp, endpoint(local.address().to_string(), local.port()));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "tun_tests");
    EXPECT_FALSE(findProcessName(Transport::Udp, endpoint("127.0.0.1", local.port())));
}

}  // namespace
}  // namespace tovra::engine::netstack
