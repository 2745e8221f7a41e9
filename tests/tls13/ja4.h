#pragma once

// Reads a ClientHello back the way a TLS fingerprinting tool does and gives its JA4 and JA3 strings.
// The parse is strict (each extension's body must be exactly its structure), so a malformed hello fails
// here before a server refuses it.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/digest.h"
#include "engine/tls13/wire.h"

namespace tovra::test {

using engine::tls13::Bytes;
using engine::tls13::WireReader;

struct ParsedHello
{
    std::vector<std::uint16_t> ciphers, extensions, groups, signatureAlgorithms, versions, shareGroups;
    std::vector<std::uint8_t> pointFormats;
    std::vector<std::string> alpn;
    bool sni = false;
};

inline bool isGrease(std::uint16_t v)
{
    return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

// `message` is the handshake message (type 1 and length first). None when malformed.
inline std::optional<ParsedHello> parseClientHello(Bytes message)
{
    WireReader m(message);
    if (m.u8() != 1)
        return std::nullopt;
    WireReader r = m.sub(3);
    ParsedHello h;
    r.u16();
    r.bytes(32);
    r.vector(1);
    for (WireReader c = r.sub(2); c.ok() && !c.empty();)
        h.ciphers.push_back(c.u16());
    r.vector(1);
    WireReader exts = r.sub(2);
    auto codes = [](WireReader list, std::vector<std::uint16_t>& out) {
        while (list.ok() && !list.empty())
            out.push_back(list.u16());
        return list.ok() && !out.empty();
    };
    while (exts.ok() && !exts.empty()) {
        const std::uint16_t type = exts.u16();
        WireReader e = exts.sub(2);
        h.extensions.push_back(type);
        bool ok = true;
        switch (type) {
        case 0: {
            WireReader list = e.sub(2);
            ok = list.u8() == 0 && !list.vector(2).empty() && list.done();
            h.sni = true;
            break;
        }
        case 5: ok = e.u8() == 1 && e.vector(2).empty() && e.vector(2).empty(); break;
        case 10: ok = codes(e.sub(2), h.groups); break;
        case 11: {
            const Bytes f = e.vector(1);
            h.pointFormats.assign(f.begin(), f.end());
            ok = !f.empty();
            break;
        }
        case 13: ok = codes(e.sub(2), h.signatureAlgorithms); break;
        case 16:
            for (WireReader list = e.sub(2); list.ok() && !list.empty();) {
                const Bytes p = list.vector(1);
                h.alpn.emplace_back(p.begin(), p.end());
            }
            ok = !h.alpn.empty();
            break;
        case 43: ok = codes(WireReader(e.vector(1)), h.versions); break;
        case 51:
            for (WireReader list = e.sub(2); list.ok() && !list.empty();) {
                h.shareGroups.push_back(list.u16());
                ok = ok && !list.vector(2).empty();
            }
            break;
        case 65281: ok = e.vector(1).empty(); break;
        default: e.bytes(e.left()); break;
        }
        if (!ok || !e.done())
            return std::nullopt;
    }
    if (!exts.done() || !r.done() || !m.done())
        return std::nullopt;
    return h;
}

// The ClientHello message at the start of what a client sent: the payloads of its first handshake
// records joined (a fragment mask may split the hello over several). None when it is not there whole.
inline std::optional<std::vector<std::uint8_t>> helloOnTheWire(const std::string& sent)
{
    WireReader records(Bytes(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()));
    std::vector<std::uint8_t> message;
    while (records.ok() && !records.empty()) {
        if (records.u8() != 22)
            return std::nullopt;
        records.u16();
        const Bytes payload = records.vector(2);
        message.insert(message.end(), payload.begin(), payload.end());
        if (message.size() >= 4) {
            const std::size_t length =
                std::size_t(message[1]) << 16 | std::size_t(message[2]) << 8 | message[3];
            if (message.size() >= 4 + length) {
                message.resize(4 + length);
                return message;
            }
        }
    }
    return std::nullopt;
}

inline std::string hex4(std::uint16_t v)
{
    char b[5];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

inline std::string joined(const std::vector<std::uint16_t>& values, const char* separator, bool decimal)
{
    std::string out;
    for (std::uint16_t v : values) {
        if (isGrease(v))
            continue;
        out += (out.empty() ? "" : separator) + (decimal ? std::to_string(v) : hex4(v));
    }
    return out;
}

inline std::string truncatedSha256(const std::string& text)
{
    return engine::crypto::toHex(engine::crypto::sha256(engine::crypto::asBytes(text))).substr(0, 12);
}

inline std::string ja4(const ParsedHello& h)
{
    auto count = [](const std::vector<std::uint16_t>& v) {
        const auto n = std::count_if(v.begin(), v.end(), [](std::uint16_t x) { return !isGrease(x); });
        char b[3];
        std::snprintf(b, sizeof b, "%02d", static_cast<int>(std::min<long>(n, 99)));
        return std::string(b);
    };
    std::uint16_t version = 0;
    for (std::uint16_t v : h.versions)
        if (!isGrease(v))
            version = std::max(version, v);
    const std::string tls = version == 0x0304 ? "13" : version == 0x0303 ? "12" : "00";
    const std::string alpn = h.alpn.empty() ? "00" : std::string{h.alpn[0].front(), h.alpn[0].back()};
    std::vector<std::uint16_t> ciphers = h.ciphers, extensions;
    std::sort(ciphers.begin(), ciphers.end());
    for (std::uint16_t e : h.extensions)
        if (e != 0 && e != 16)
            extensions.push_back(e);
    std::sort(extensions.begin(), extensions.end());
    return "t" + tls + (h.sni ? "d" : "i") + count(h.ciphers) + count(h.extensions) + alpn + "_" +
           truncatedSha256(joined(ciphers, ",", false)) + "_" +
           truncatedSha256(joined(extensions, ",", false) + "_" + joined(h.signatureAlgorithms, ",", false));
}

inline std::string ja3(const ParsedHello& h)
{
    std::string formats;
    for (std::uint8_t f : h.pointFormats)
        formats += (formats.empty() ? "" : "-") + std::to_string(f);
    return "771," + joined(h.ciphers, "-", true) + "," + joined(h.extensions, "-", true) + "," +
           joined(h.groups, "-", true) + "," + formats;
}

}  // namespace tovra::test
