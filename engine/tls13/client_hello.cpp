#include "engine/tls13/client_hello.h"

#include <algorithm>
#include <random>

#include "engine/common/destination.h"
#include "engine/crypto/digest.h"

namespace tovra::engine::tls13 {

namespace {

std::mt19937& randomOrder()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

// GREASE values are 0x?a?a; the two GREASE extensions of one hello differ.
std::array<std::uint16_t, 4> pickGrease()
{
    std::array<std::uint8_t, 4> seed;
    crypto::randomBytes(seed);
    std::array<std::uint16_t, 4> grease;
    for (std::size_t i = 0; i < grease.size(); ++i) {
        const std::uint16_t nibble = seed[i] & 0xf0;
        grease[i] = static_cast<std::uint16_t>((nibble | 0x0a) << 8 | nibble | 0x0a);
    }
    if (grease[3] == grease[0])
        grease[3] ^= 0x1010;
    return grease;
}

std::uint16_t resolve(std::uint16_t value, std::uint16_t grease)
{
    return value == kGrease ? grease : value;
}

void writeCodes(WireWriter& w, int lengthSize, const std::vector<std::uint16_t>& codes, std::uint16_t grease)
{
    const std::size_t at = w.open(lengthSize);
    for (std::uint16_t code : codes)
        w.u16(resolve(code, grease));
    w.close(at, lengthSize);
}

void writeAlpn(WireWriter& w, const std::vector<std::string>& protocols)
{
    const std::size_t at = w.open(2);
    for (const std::string& p : protocols) {
        const std::size_t one = w.open(1);
        w.text(p);
        w.close(one, 1);
    }
    w.close(at, 2);
}

// The body of one extension (padding is sized by buildClientHello, after all the others).
void writeExtensionBody(WireWriter& w, std::uint16_t type, const HelloPlan& plan, bool lastGrease)
{
    const HelloShape& s = *plan.shape;
    switch (type) {
    case kGrease:
        if (lastGrease)
            w.u8(0);
        break;
    case ext::serverName: {
        const std::size_t list = w.open(2);
        w.u8(0);
        w.vector(2, crypto::asBytes(plan.serverName));
        w.close(list, 2);
        break;
    }
    case ext::statusRequest:
        w.u8(1);
        w.u16(0);
        w.u16(0);
        break;
    case ext::supportedGroups: writeCodes(w, 2, s.groups, plan.grease[1]); break;
    case ext::ecPointFormats:
        w.u8(1);
        w.u8(0);
        break;
    case ext::signatureAlgorithms: writeCodes(w, 2, s.signatureAlgorithms, 0); break;
    case ext::alpn: writeAlpn(w, plan.alpn); break;
    case ext::compressCertificate: {
        const std::size_t at = w.open(1);
        for (std::uint16_t a : s.certificateCompression)
            w.u16(a);
        w.close(at, 1);
        break;
    }
    case ext::recordSizeLimit: w.u16(s.recordSizeLimit); break;
    case ext::delegatedCredentials: writeCodes(w, 2, s.delegatedCredentials, 0); break;
    case ext::supportedVersions: {
        const std::size_t at = w.open(1);
        for (std::uint16_t v : s.versions)
            w.u16(resolve(v, plan.grease[2]));
        w.close(at, 1);
        break;
    }
    case ext::cookie: w.vector(2, plan.cookie); break;
    case ext::pskModes:
        w.u8(1);
        w.u8(1);
        break;
    case ext::keyShare: {
        const std::size_t at = w.open(2);
        // A GREASE share goes only into the first hello, whose shares follow the shape.
        if (plan.cookie.empty() && plan.shares.size() > 1 && !s.keyShares.empty() &&
            s.keyShares[0] == kGrease) {
            w.u16(plan.grease[1]);
            w.u16(1);
            w.u8(0);
        }
        for (const KeyShare& share : plan.shares) {
            w.u16(share.group());
            w.vector(2, share.publicKey());
        }
        w.close(at, 2);
        break;
    }
    case ext::applicationSettings: {
        const std::size_t at = w.open(2);
        const std::size_t one = w.open(1);
        w.text("h2");
        w.close(one, 1);
        w.close(at, 2);
        break;
    }
    case ext::echOuter: w.bytes(plan.echPayload); break;
    case ext::renegotiationInfo: w.u8(0); break;  // an empty renegotiated_connection
    default: break;                               // extended_master_secret, session_ticket, SCT: empty
    }
}

bool wanted(std::uint16_t type, const HelloPlan& plan)
{
    if (type == ext::serverName)
        return !plan.serverName.empty();
    if (type == ext::alpn)
        return !plan.alpn.empty();
    if (type == ext::applicationSettings)
        return std::find(plan.alpn.begin(), plan.alpn.end(), "h2") != plan.alpn.end();
    return true;
}

ByteVector echGreasePayload()
{
    ByteVector body;
    WireWriter w(body);
    w.u8(0);        // outer
    w.u16(0x0001);  // HKDF-SHA256
    w.u16(0x0001);  // AES-128-GCM
    std::array<std::uint8_t, 1 + 32 + 240> noise;
    crypto::randomBytes(noise);
    w.u8(noise[0]);  // config id
    w.vector(2, Bytes(noise).subspan(1, 32));
    const std::size_t sizes[] = {144, 176, 208, 240};
    w.vector(2, Bytes(noise).subspan(33, sizes[noise[1] & 3]));
    return body;
}

}  // namespace

HelloPlan planHello(const HelloShape& shape, const std::string& serverName, std::vector<std::string> alpn)
{
    HelloPlan plan;
    plan.shape = &shape;
    if (!parseIp(serverName))
        plan.serverName = serverName;
    plan.alpn = alpn.empty() ? shape.alpn : std::move(alpn);
    crypto::randomBytes(plan.random);
    crypto::randomBytes(plan.sessionId);
    plan.grease = pickGrease();
    plan.cipherSuites = shape.cipherSuites;
    if (shape.permuteCipherSuites) {
        const auto tail = std::find_if(plan.cipherSuites.begin(), plan.cipherSuites.end(),
                                       [](std::uint16_t c) { return c != kGrease && c >> 8 != 0x13; });
        std::shuffle(tail, plan.cipherSuites.end(), randomOrder());
    }
    plan.extensions = shape.extensions;
    if (shape.permuteExtensions) {
        auto first = plan.extensions.begin();
        auto last = plan.extensions.end();
        if (first != last && *first == kGrease)
            ++first;
        if (first != last && *(last - 1) == kGrease)
            --last;
        // Padding stays last: its size depends on everything before it.
        if (first != last && *(last - 1) == ext::padding)
            --last;
        std::shuffle(first, last, randomOrder());
    }
    if (std::find(plan.extensions.begin(), plan.extensions.end(), ext::echOuter) != plan.extensions.end())
        plan.echPayload = echGreasePayload();
    for (std::uint16_t group : shape.keyShares)
        if (group != kGrease)
            plan.shares.emplace_back(group);
    return plan;
}

ByteVector buildClientHello(const HelloPlan& plan)
{
    ByteVector out;
    WireWriter w(out);
    w.u8(1);
    const std::size_t message = w.open(3);
    w.u16(0x0303);
    w.bytes(plan.random);
    w.vector(1, plan.sessionId);
    writeCodes(w, 2, plan.cipherSuites, plan.grease[0]);
    w.u8(1);
    w.u8(0);
    const std::size_t extensions = w.open(2);
    bool seenGrease = false;
    bool pad = false;
    for (std::uint16_t type : plan.extensions) {
        if (type == ext::padding) {
            pad = true;
            continue;
        }
        if (!wanted(type, plan))
            continue;
        const bool lastGrease = type == kGrease && seenGrease;
        w.u16(type == kGrease ? plan.grease[lastGrease ? 3 : 0] : type);
        const std::size_t body = w.open(2);
        writeExtensionBody(w, type, plan, lastGrease);
        w.close(body, 2);
        seenGrease = seenGrease || type == kGrease;
        // A second hello echoes the server's cookie right after the key shares.
        if (type == ext::keyShare && !plan.cookie.empty()) {
            w.u16(ext::cookie);
            const std::size_t cookie = w.open(2);
            writeExtensionBody(w, ext::cookie, plan, false);
            w.close(cookie, 2);
        }
    }
    // BoringSSL pads hellos of 256 to 511 bytes to 512, past a middlebox bug with those sizes.
    if (pad && out.size() > 0xff && out.size() < 0x200) {
        const std::size_t fill = std::max<std::size_t>(0x200 - out.size(), 5) - 4;
        w.u16(ext::padding);
        w.vector(2, ByteVector(fill, 0));
    }
    w.close(extensions, 2);
    w.close(message, 3);
    return out;
}

}  // namespace tovra::engine::tls13
