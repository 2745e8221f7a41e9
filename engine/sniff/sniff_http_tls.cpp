#include "engine/sniff/sniff.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "engine/common/big_endian.h"

namespace tovra::engine::netstack {

namespace {

constexpr std::size_t kMaxHttpHead = 8192;

std::string lower(std::string_view s)
{
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return r;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "example.com:8080" → "example.com", "[::1]:80" → "::1".
std::string_view hostWithoutPort(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Reads big-endian integers from a bounded buffer; any read past the end marks the reader short.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> data) : _data(data) {}
    bool short_() const { return _short; }
    std::size_t left() const { return _short ? 0 : _data.size() - _pos; }
    std::uint32_t uint(std::size_t bytes)
    {
        if (left() < bytes) {
            _short = true;
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            v = (v << 8) | _data[_pos++];
        }
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n)
    {
        if (left() < n) {
            _short = true;
            return {};
        }
        auto r = _data.subspan(_pos, n);
        _pos += n;
        return r;
    }

private:
    std::span<const std::uint8_t> _data;
    std::size_t _pos = 0;
    bool _short = false;
};

SniffResult serverNameOf(std::span<const std::uint8_t> extensions)
{
    Reader r(extensions);
    while (r.left() >= 4) {
        const auto type = r.uint(2);
        const auto body = r.take(r.uint(2));
        if (r.short_()) {
            return {};
        }
        if (type != 0) {
            continue;
        }
        Reader names(body);
        Reader list(names.take(names.uint(2)));
        while (list.left() >= 3) {
            const auto nameType = list.uint(1);
            const auto name = list.take(list.uint(2));
            if (list.short_()) {
                return {};
            }
            if (nameType == 0 && !name.empty()) {
                return {SniffStatus::Found, lower({reinterpret_cast<const char*>(name.data()), name.size()})};
            }
        }
        return {};
    }
    return {};
}

}  // namespace

SniffResult sniffHttp(std::span<const std::uint8_t> data)
{
    static constexpr std::array<std::string_view, 9> kMethods = {
        "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "CONNECT ", "PATCH ", "TRACE "};
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    bool prefixOfMethod = false;
    bool method = false;
    for (const auto m : kMethods) {
        if (text.size() >= m.size() ? text.starts_with(m) : m.starts_with(text)) {
            (text.size() >= m.size() ? method : prefixOfMethod) = true;
        }
    }
    if (!method) {
        return {prefixOfMethod ? SniffStatus::NeedMore : SniffStatus::NotThis, {}};
    }
    std::size_t lineStart = text.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        const auto lineEnd = text.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) {
            break;
        }
        const auto line = text.substr(lineStart, lineEnd - lineStart);
        if (line.empty()) {
            return {};  // end of the head without a Host
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == "host") {
            const auto host = hostWithoutPort(trim(line.substr(colon + 1)));
            if (host.empty()) {
                return {};
            }
            return {SniffStatus::Found, lower(host)};
        }
        lineStart = lineEnd;
    }
    return {text.size() < kMaxHttpHead ? SniffStatus::NeedMore : SniffStatus::NotThis, {}};
}

SniffResult sniffClientHello(std::span<const std::uint8_t> message)
{
    Reader r(message);
    if (r.uint(1) != 1) {
        return {r.short_() ? SniffStatus::NeedMore : SniffStatus::NotThis, {}};
    }
    const auto length = r.uint(3);
    const auto body = r.take(length);
    if (r.short_()) {
        return {SniffStatus::NeedMore, {}};
    }
    Reader hello(body);
    hello.take(2 + 32);         // legacy version, random
    hello.take(hello.uint(1));  // session id
    hello.take(hello.uint(2));  // cipher suites
    hello.take(hello.uint(1));  // compression methods
    const auto extensions = hello.take(hello.uint(2));
    if (hello.short_()) {
        return {};
    }
    return serverNameOf(extensions);
}

SniffResult sniffTls(std::span<const std::uint8_t> data)
{
    // Record header: handshake (22), version 3.x, length.
    if (data.size() >= 1 && data[0] != 22) {
        return {};
    }
    if (data.size() >= 2 && data[1] != 3) {
        return {};
    }
    if (data.size() < 5) {
        return {SniffStatus::NeedMore, {}};
    }
    const std::size_t recordLength = readBigEndian<std::uint16_t>(data.data() + 3);
    const auto fragment = data.subspan(5, std::min(recordLength, data.size() - 5));
    const auto result = sniffClientHello(fragment);
    // A ClientHello larger than its first record would need records joined; none we meet is.
    if (result.status == SniffStatus::NeedMore && fragment.size() == recordLength) {
        return {};
    }
    return result;
}

SniffResult sniffStream(std::span<const std::uint8_t> data, bool http, bool tls)
{
    bool needMore = false;
    for (const auto& sniffer : {http ? &sniffHttp : nullptr, tls ? &sniffTls : nullptr}) {
        if (!sniffer) {
            continue;
        }
        auto r = sniffer(data);
        if (r.status == SniffStatus::Found) {
            return r;
        }
        needMore = needMore || r.status == SniffStatus::NeedMore;
    }
    return {needMore ? SniffStatus::NeedMore : SniffStatus::NotThis, {}};
}

}  // namespace tovra::engine::netstack
