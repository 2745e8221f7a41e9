#include "engine/tls13/hello_shape.h"

#include <random>

#include "engine/tls13/key_share.h"

namespace tovra::engine::tls13 {

namespace {

using namespace ext;

// Chrome 133 and later (desktop and Android, and the Chromium browsers: Edge, 360, QQ).
const HelloShape kChrome{
    .name = "chrome",
    .cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                     0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {kGrease, serverName, extendedMasterSecret, renegotiationInfo, supportedGroups,
                   ecPointFormats, sessionTicket, alpn, statusRequest, signatureAlgorithms, sct, keyShare,
                   pskModes, supportedVersions, compressCertificate, applicationSettings, echOuter, kGrease},
    .permuteExtensions = true,
    .groups = {kGrease, kGroupX25519, kGroupP256, kGroupP384},
    .keyShares = {kGrease, kGroupX25519},
    .signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
    .versions = {kGrease, 0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .certificateCompression = {0x0002},
    .userAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/143.0.0.0 Safari/537.36",
};

// Firefox 135 and later.
const HelloShape kFirefox{
    .name = "firefox",
    .cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
                     0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
    .extensions = {serverName, extendedMasterSecret, renegotiationInfo, supportedGroups, ecPointFormats,
                   sessionTicket, alpn, statusRequest, delegatedCredentials, sct, keyShare, supportedVersions,
                   signatureAlgorithms, pskModes, recordSizeLimit, compressCertificate, echOuter},
    .groups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, 0x0100, 0x0101},
    .keyShares = {kGroupX25519, kGroupP256},
    .signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203,
                            0x0201},
    .versions = {0x0304, 0x0303},
    .alpn = {"h2", "http/1.1"},
    .certificateCompression = {0x0001, 0x0002, 0x0003},
    .delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203},
    .recordSizeLimit = 0x4001,
    .userAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:146.0) Gecko/20100101 Firefox/146.0",
};

// Safari 26 on macOS and iOS.
const HelloShape kSafari{
    .name = "safari",
    .cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                     0xc009,  0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
    .extensions = {kGrease, serverName, extendedMasterSecret, renegotiationInfo, supportedGroups,
                   ecPointFormats, alpn, statusRequest, signatureAlgorithms, sct, keyShare, pskModes,
                   supportedVersions, compressCertificate, kGrease},
    .groups = {kGrease, kGroupX25519, kGroupP256, kGroupP384, kGroupP521},
    .keyShares = {kGrease, kGroupX25519},
    .signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201},
    .versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301},
    .alpn = {"h2", "http/1.1"},
    .certificateCompression = {0x0001},
    .userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                 "Version/26.0 Safari/605.1.15",
};

// Chrome's offer with both lists shuffled on every connection and BoringSSL's padding: no browser's
// fingerprint, and a different JA3 and JA4 each time.
HelloShape randomizedShape()
{
    HelloShape shape = kChrome;
    shape.name = "randomized";
    shape.permuteCipherSuites = true;
    shape.extensions.insert(shape.extensions.end() - 1, padding);
    return shape;
}
const HelloShape kRandomized = randomizedShape();

// The same without ALPN, for servers that refuse a protocol list they do not know.
HelloShape randomizedNoAlpnShape()
{
    HelloShape shape = randomizedShape();
    shape.name = "randomizednoalpn";
    shape.alpn.clear();
    return shape;
}
const HelloShape kRandomizedNoAlpn = randomizedNoAlpnShape();

const HelloShape* const kBrowsers[] = {&kChrome, &kFirefox, &kSafari};

}  // namespace

const HelloShape* helloShape(std::string_view fingerprint)
{
    if (fingerprint.empty() || fingerprint == "chrome" || fingerprint == "android" || fingerprint == "edge" ||
        fingerprint == "360" || fingerprint == "qq")
        return &kChrome;
    if (fingerprint == "firefox")
        return &kFirefox;
    if (fingerprint == "safari" || fingerprint == "ios")
        return &kSafari;
    if (fingerprint == "randomized")
        return &kRandomized;
    if (fingerprint == "randomizednoalpn")
        return &kRandomizedNoAlpn;
    if (fingerprint == "random") {
        thread_local std::mt19937 pick{std::random_device{}()};
        return kBrowsers[std::uniform_int_distribution<std::size_t>(0, std::size(kBrowsers) - 1)(pick)];
    }
    return nullptr;
}

const std::vector<std::string_view>& fingerprintNames()
{
    static const std::vector<std::string_view> names = {
        "chrome", "firefox", "safari", "ios",        "android",         "edge",
        "360",    "qq",      "random", "randomized", "randomizednoalpn"};
    return names;
}

}  // namespace tovra::engine::tls13
