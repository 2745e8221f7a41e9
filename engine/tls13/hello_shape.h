#pragma once

// The ClientHellos of the browsers we look like, chosen by "fingerprint": what each sends and in which
// order. No post-quantum hybrid share is offered (X25519MLKEM768 needs ML-KEM), so the groups and key
// shares are those browsers sent before they added it; JA4, which does not hash groups, is unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::engine::tls13 {

// Stands for a GREASE value (RFC 8701) in the lists below; each connection picks its own.
inline constexpr std::uint16_t kGrease = 0x0a0a;

namespace ext {
inline constexpr std::uint16_t serverName = 0, statusRequest = 5, supportedGroups = 10, ecPointFormats = 11,
                               signatureAlgorithms = 13, alpn = 16, sct = 18, padding = 21,
                               extendedMasterSecret = 23, compressCertificate = 27, recordSizeLimit = 28,
                               delegatedCredentials = 34, sessionTicket = 35, supportedVersions = 43,
                               cookie = 44, pskModes = 45, keyShare = 51, applicationSettings = 17613,
                               echOuter = 65037, renegotiationInfo = 65281;
}  // namespace ext

struct HelloShape
{
    std::string_view name;
    std::vector<std::uint16_t> cipherSuites{};
    std::vector<std::uint16_t> extensions{};  // in the order sent; kGrease for a GREASE extension
    // Chrome shuffles its extensions on every connection (all but the GREASE ones).
    bool permuteExtensions = false;
    // Also shuffles the cipher suites after the TLS 1.3 ones ("randomized").
    bool permuteCipherSuites = false;
    std::vector<std::uint16_t> groups{};
    std::vector<std::uint16_t> keyShares{};  // groups that get a share in the first hello
    std::vector<std::uint16_t> signatureAlgorithms{};
    std::vector<std::uint16_t> versions{};
    std::vector<std::string> alpn{};
    std::vector<std::uint16_t> certificateCompression{};
    std::vector<std::uint16_t> delegatedCredentials{};
    std::uint16_t recordSizeLimit = 0;
    // What the browser says it is in HTTP (a visit to a site that is not what we expected).
    std::string_view userAgent{};
};

// The shape of a "fingerprint" value: "" is "chrome"; "random" picks one browser at random on each
// call. Null for a value we do not know.
const HelloShape* helloShape(std::string_view fingerprint);
// Every value helloShape() knows, "random" included.
const std::vector<std::string_view>& fingerprintNames();

}  // namespace tovra::engine::tls13
