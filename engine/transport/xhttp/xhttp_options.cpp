#include "engine/transport/xhttp/xhttp_options.h"

#include <charconv>

#include "engine/transport/h2/h2_target.h"

namespace tovra::engine {

namespace {

// "xmux" when all of its limits are left out: a few sessions per connection, renewed now and then.
H2PoolLimits defaultXmux()
{
    H2PoolLimits l;
    l.maxConcurrency = {16, 32};
    l.maxRequestTimes = {600, 900};
    l.maxReusableSecs = {1800, 3000};
    return l;
}

void readXmux(const JsonNode& xmux, H2PoolLimits& l, H2Settings& h2)
{
    l.maxConcurrency = readIntRange(xmux, "maxConcurrency", {});
    l.maxConnections = readIntRange(xmux, "maxConnections", {});
    if (!l.maxConcurrency.isZero() && !l.maxConnections.isZero())
        xmux.fail("\"maxConcurrency\" and \"maxConnections\" cannot both be set");
    l.maxReuseTimes = readIntRange(xmux, "cMaxReuseTimes", {});
    l.maxRequestTimes = readIntRange(xmux, "hMaxRequestTimes", {});
    l.maxReusableSecs = readIntRange(xmux, "hMaxReusableSecs", {});
    const auto keepAlive = xmux.integer("hKeepAlivePeriod", 0, -1, 24 * 3600);
    if (keepAlive > 0)
        h2.pingInterval = std::chrono::seconds(keepAlive);
    const bool none = l.maxConcurrency.isZero() && l.maxConnections.isZero() && l.maxReuseTimes.isZero() &&
                      l.maxRequestTimes.isZero() && l.maxReusableSecs.isZero();
    if (none)
        l = defaultXmux();
}

// The members that "extra" may also carry; read from each node where present.
void readTunables(const JsonNode& s, XhttpOptions& o)
{
    if (s.has("headers")) {
        const JsonNode headers = s.object("headers");
        o.headers.clear();
        for (const auto& item : headers.json().items()) {
            const std::string value = headers.text(item.key());
            if (item.key() == "Host" || item.key() == "host") {
                if (o.host.empty())
                    o.host = value;
            } else {
                o.headers.emplace_back(item.key(), value);
            }
        }
    }
    o.padding = readIntRange(s, "xPaddingBytes", o.padding);
    if (o.padding.from <= 0)
        s.failMember("xPaddingBytes", "expected a positive range");
    o.maxEachPost = readIntRange(s, "scMaxEachPostBytes", o.maxEachPost);
    if (o.maxEachPost.from <= 0)
        s.failMember("scMaxEachPostBytes", "expected a positive range");
    o.minPostInterval = readIntRange(s, "scMinPostsIntervalMs", o.minPostInterval);
    o.noGrpcHeader = s.boolean("noGRPCHeader", o.noGrpcHeader);
    if (s.has("xmux"))
        readXmux(s.object("xmux"), o.xmux, o.h2);
    // The downlink through another server needs a second transport stack of its own.
    if (s.has("downloadSettings"))
        s.unsupportedValue("downloadSettings", "(a download through another server)");
}

std::optional<int> toInt(std::string_view t)
{
    int v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < 0)
        return std::nullopt;
    return v;
}

}  // namespace

IntRange readIntRange(const JsonNode& node, std::string_view name, IntRange fallback)
{
    if (!node.has(name))
        return fallback;
    const auto& v = node.json().at(std::string(name));
    if (v.is_number_integer()) {
        const int n = static_cast<int>(node.integer(name, 0, 0, 0x7FFFFFFF));
        return {n, n};
    }
    if (v.is_object()) {
        const JsonNode r = node.object(name);
        return {static_cast<int>(r.integer("from", 0, 0, 0x7FFFFFFF)),
                static_cast<int>(r.integer("to", 0, 0, 0x7FFFFFFF))};
    }
    const std::string text = node.text(name);
    const auto dash = text.find('-');
    const auto from = toInt(std::string_view(text).substr(0, dash));
    const auto to = dash == std::string::npos ? from : toInt(std::string_view(text).substr(dash + 1));
    if (!from || !to || *to < *from)
        node.failMember(name, "expected a number or a range \"from-to\"");
    return {*from, *to};
}

std::string xhttpPadding(const IntRange& range)
{
    return std::string(static_cast<std::size_t>(range.pick()), 'X');
}

XhttpOptions readXhttpOptions(const JsonNode& streamSettings)
{
    const std::string key = streamSettings.has("splithttpSettings") ? "splithttpSettings" : "xhttpSettings";
    const JsonNode s = streamSettings.object(key);
    const H2Target target = readH2Target(streamSettings);
    XhttpOptions o;
    o.xmux = defaultXmux();
    std::string path = s.text("path", "/");
    if (const auto q = path.find('?'); q != std::string::npos) {
        o.query = path.substr(q + 1);
        path.resize(q);
    }
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    if (path.back() != '/')
        path += '/';
    o.path = path;
    o.host = s.text("host");
    readTunables(s, o);
    if (s.has("extra")) {
        const JsonNode extra = s.object("extra");
        readTunables(extra, o);
    }

    o.secured = target.secured;
    o.http2 =
        target.reality || (target.secured && (target.alpn.empty() || target.alpn.front() != "http/1.1"));
    if (target.secured && !target.alpn.empty() && target.alpn.front() == "h3")
        streamSettings.object("tlsSettings").unsupportedValue("alpn", "h3");
    if (!target.secured && streamSettings.text("security", "none") != "none")
        streamSettings.unsupportedValue("security", streamSettings.text("security"));

    const std::string mode = s.choice("mode", "auto", {"auto", "packet-up", "stream-up", "stream-one"});
    if (mode == "auto")
        o.mode = target.reality ? XhttpMode::streamOne : XhttpMode::packetUp;
    else
        o.mode = mode == "packet-up"   ? XhttpMode::packetUp
                 : mode == "stream-up" ? XhttpMode::streamUp
                                       : XhttpMode::streamOne;
    // A streaming upload needs HTTP/2: HTTP/1.1 would hold a whole connection open for each direction.
    if (!o.http2 && o.mode != XhttpMode::packetUp)
        s.failMember(
            "mode", "\"" + mode +
                        "\" needs HTTP/2 (TLS with \"h2\", or REALITY); HTTP/1.1 carries \"packet-up\" only");
    return o;
}

}  // namespace tovra::engine
