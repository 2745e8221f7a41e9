#include "engine/outbound/hysteria_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tovra::engine::hysteria {
namespace {

// A member that may be a number or a text, as a text.
std::string numberOrText(const JsonNode& node, std::string_view key)
{
    const JsonNode member = node.member(key);
    if (member.json().is_number_unsigned())
        return std::to_string(member.json().get<std::uint64_t>());
    return node.text(key);
}

std::uint64_t bandwidth(const JsonNode& node, std::string_view key)
{
    const std::string text = numberOrText(node, key);
    if (text.empty())
        return 0;
    const auto value = parseBandwidth(text);
    if (!value)
        node.failMember(key, "expected a bandwidth such as \"100 mbps\"");
    return *value;
}

void readHops(const JsonNode& node, std::string_view portsKey, std::string_view intervalKey,
              Settings& settings)
{
    const std::string ports = node.text(portsKey);
    const auto ranges = quic::parsePortList(ports);
    if (!ranges)
        node.failMember(portsKey, "expected ports such as \"443,20000-30000\"");
    const std::string intervalText = numberOrText(node, intervalKey);
    const auto interval = quic::parseHopInterval(intervalText.empty() ? "30" : intervalText);
    if (!interval)
        node.failMember(intervalKey, "expected seconds such as \"10-30\"");
    settings.hops = quic::HopPorts{*ranges, interval->first, interval->second};
}

void readUdpMasks(const JsonNode& finalmask, Settings& settings)
{
    for (const JsonNode& mask : finalmask.array("udp")) {
        const std::string type = mask.text("type");
        const JsonNode options = mask.object("settings");
        if (type == "salamander") {
            settings.salamander = options.text("password");
            if (settings.salamander->empty())
                options.failMember("password", "expected the obfuscation password");
        } else if (type == "udphop") {
            readHops(options, "remotePorts", "interval", settings);
        } else {
            mask.unsupportedValue("type", type);
        }
    }
}

std::chrono::milliseconds seconds(const JsonNode& node, std::string_view key, std::int64_t fallback)
{
    return std::chrono::milliseconds(node.integer(key, fallback, 0, 86400) * 1000);
}

quic::QuicParams readQuicParams(const JsonNode& node)
{
    quic::QuicParams p;
    const std::string congestion =
        node.choice("congestion", "bbr", {"bbr", "cubic", "reno", "brutal", "force-brutal"});
    p.congestion = congestion == "cubic"  ? NGTCP2_CC_ALGO_CUBIC
                   : congestion == "reno" ? NGTCP2_CC_ALGO_RENO
                                          : NGTCP2_CC_ALGO_BBR;
    p.maxIdleTimeout = seconds(node, "maxIdleTimeout", 30);
    if (p.maxIdleTimeout.count() == 0)
        node.failMember("maxIdleTimeout", "expected at least one second");
    // A server that does not answer the handshake is given no longer than an idle one.
    p.handshakeTimeout = std::min(p.handshakeTimeout, p.maxIdleTimeout);
    p.keepAlivePeriod = seconds(node, "keepAlivePeriod", 0);
    constexpr std::int64_t kMaxWindow = std::int64_t{1} << 32;
    const auto window = [&](std::string_view key, std::uint64_t fallback) {
        return static_cast<std::uint64_t>(
            node.integer(key, static_cast<std::int64_t>(fallback), 16384, kMaxWindow));
    };
    p.initStreamReceiveWindow = window("initStreamReceiveWindow", p.initStreamReceiveWindow);
    p.maxStreamReceiveWindow =
        std::max(p.initStreamReceiveWindow, window("maxStreamReceiveWindow", p.maxStreamReceiveWindow));
    p.initConnectionReceiveWindow = window("initConnectionReceiveWindow", p.initConnectionReceiveWindow);
    p.maxConnectionReceiveWindow = std::max(
        p.initConnectionReceiveWindow, window("maxConnectionReceiveWindow", p.maxConnectionReceiveWindow));
    return p;
}

}  // namespace

std::optional<std::uint64_t> parseBandwidth(const std::string& text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || value == 0)
        return std::nullopt;
    std::string unit(rest, end);
    unit.erase(std::remove(unit.begin(), unit.end(), ' '), unit.end());
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
    if (unit.empty())
        unit = "mbps";
    static const std::pair<std::string_view, std::uint64_t> units[] = {
        {"bps", 1},           {"b", 1},           {"kbps", 1000},   {"kb", 1000},
        {"k", 1000},          {"mbps", 1000000},  {"mb", 1000000},  {"m", 1000000},
        {"gbps", 1000000000}, {"gb", 1000000000}, {"g", 1000000000}};
    for (const auto& [name, bits] : units)
        if (unit == name) {
            if (value > UINT64_MAX / bits)
                return std::nullopt;
            return value * bits / 8;
        }
    return std::nullopt;
}

Settings parseSettings(const JsonNode& outbound)
{
    Settings s;
    const JsonNode settings = outbound.object("settings");
    if (settings.integer("version", 2, 2, 2) != 2)
        settings.failMember("version", "expected 2");
    const std::string address = settings.text("address");
    s.server = Destination::parse(address, settings.port("port"), Network::udp);
    if (address.empty() || s.server.port == 0)
        settings.fail("expected \"address\" and \"port\"");

    const JsonNode stream = outbound.object("streamSettings");
    if (const std::string network = stream.text("network", "tcp"); network != "hysteria")
        stream.failMember("network", "a hysteria outbound runs over the \"hysteria\" network");
    if (stream.text("security", "none") != "tls")
        stream.failMember("security", "a hysteria outbound needs \"tls\"");
    const JsonNode hysteria = stream.object("hysteriaSettings");
    if (hysteria.integer("version", 2, 2, 2) != 2)
        hysteria.failMember("version", "expected 2");
    s.auth = hysteria.text("auth");
    s.up = bandwidth(hysteria, "up");
    s.down = bandwidth(hysteria, "down");
    if (hysteria.has("udphop"))
        readHops(hysteria.object("udphop"), "port", "interval", s);

    s.tls = tlsOptions(stream.object("tlsSettings"));
    const JsonNode finalmask = stream.object("finalmask");
    readUdpMasks(finalmask, s);
    s.quic = readQuicParams(finalmask.object("quicParams"));
    return s;
}

}  // namespace tovra::engine::hysteria
