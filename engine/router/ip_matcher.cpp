#include "engine/router/ip_matcher.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "engine/common/destination.h"

namespace tovra::engine {
namespace {

using U128 = unsigned __int128;

U128 toU128(const boost::asio::ip::address_v6& ip)
{
    U128 v = 0;
    for (auto b : ip.to_bytes())
        v = (v << 8) | b;
    return v;
}

template <class T>
void merge(std::vector<std::pair<T, T>>& ranges)
{
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<T, T>> out;
    for (const auto& r : ranges) {
        if (!out.empty() && (r.first <= out.back().second || r.first - 1 == out.back().second))
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    ranges.swap(out);
}

template <class T>
bool contains(const std::vector<std::pair<T, T>>& ranges, T v)
{
    auto it =
        std::upper_bound(ranges.begin(), ranges.end(), v, [](T x, const auto& r) { return x < r.first; });
    return it != ranges.begin() && v <= std::prev(it)->second;
}

}  // namespace

void IpMatcher::add(const boost::asio::ip::address& network, unsigned prefix)
{
    if (network.is_v4()) {
        prefix = std::min(prefix, 32u);
        std::uint32_t v = network.to_v4().to_uint();
        std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
        _v4.emplace_back(v & mask, (v & mask) | ~mask);
    } else {
        prefix = std::min(prefix, 128u);
        U128 v = toU128(network.to_v6());
        U128 mask = prefix == 0 ? 0 : ~U128(0) << (128 - prefix);
        _v6.emplace_back(v & mask, (v & mask) | ~mask);
    }
}

bool IpMatcher::addText(std::string_view text)
{
    auto slash = text.find('/');
    auto ip = parseIp(text.substr(0, slash));
    if (!ip)
        return false;
    unsigned prefix = ip->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
            prefix > (ip->is_v4() ? 32u : 128u))
            return false;
    }
    add(*ip, prefix);
    return true;
}

void IpMatcher::finish()
{
    merge(_v4);
    merge(_v6);
}

bool IpMatcher::matches(const boost::asio::ip::address& ip) const
{
    if (ip.is_v4())
        return contains(_v4, ip.to_v4().to_uint());
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped())
        return contains(_v4, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
    return contains(_v6, toU128(v6));
}

void addPrivateBlocks(IpMatcher& matcher)
{
    static const char* const kBlocks[] = {
        "0.0.0.0/8",          "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
        "172.16.0.0/12",      "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
        "198.18.0.0/15",      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
        "255.255.255.255/32", "::/128",          "::1/128",        "fc00::/7",       "fe80::/10",
        "ff00::/8",
    };
    for (const char* block : kBlocks)
        matcher.addText(block);
}

}  // namespace tovra::engine
