// Address literals are read strictly and alike on every system: the DNS servers, the router's IP
// rules, the sniffer and the TLS name checks all decide "address or name" with parseIp.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/common/destination.h"

namespace tovra::engine {
namespace {

struct Literal
{
    std::string text;
    std::optional<std::string> address;  // none: not an address
};

void PrintTo(const Literal& l, std::ostream* os)
{
    *os << '"' << l.text << '"';
}

class ParseIp : public ::testing::TestWithParam<Literal>
{
};

TEST_P(ParseIp, TakesOnlyTheStandardForms)
{
    const auto ip = parseIp(GetParam().text);
    ASSERT_EQ(ip.has_value(), GetParam().address.has_value());
    if (ip) {
        EXPECT_EQ(ip->to_string(), *GetParam().address);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Literals, ParseIp,
    ::testing::Values(Literal{"127.0.0.1", "127.0.0.1"}, Literal{"0.0.0.0", "0.0.0.0"},
                      Literal{"255.255.255.255", "255.255.255.255"}, Literal{"::1", "::1"},
                      Literal{"[::1]", "::1"}, Literal{"2001:DB8::1", "2001:db8::1"},
                      Literal{"::ffff:1.2.3.4", "::ffff:1.2.3.4"}, Literal{"127.0.0.1:28053", std::nullopt},
                      Literal{"1.2", std::nullopt}, Literal{"127.1", std::nullopt},
                      Literal{"1.2.3.4.5", std::nullopt}, Literal{"256.1.1.1", std::nullopt},
                      Literal{"0x7f.0.0.1", std::nullopt}, Literal{" 1.2.3.4", std::nullopt},
                      Literal{"1.2.3.4 ", std::nullopt}, Literal{std::string("1.2.3.4\0x", 9), std::nullopt},
                      Literal{"[::1]:53", std::nullopt}, Literal{"[::1", std::nullopt},
                      Literal{"::1]", std::nullopt}, Literal{"[]", std::nullopt},
                      Literal{"::1%eth0", std::nullopt}, Literal{"fe80::1%1", std::nullopt},
                      Literal{"1::2::3", std::nullopt}, Literal{"", std::nullopt},
                      Literal{"peer.test", std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace tovra::engine
