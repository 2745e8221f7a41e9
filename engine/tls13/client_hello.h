#pragma once

// Builds the ClientHello of one connection from a browser's shape. The plan holds what a browser keeps
// for a second hello after HelloRetryRequest: random, session id, GREASE values, extension order.

#include <array>
#include <string>
#include <vector>

#include "engine/tls13/hello_shape.h"
#include "engine/tls13/key_share.h"
#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

// Offsets inside the handshake message (type and length first).
inline constexpr std::size_t kHelloRandomOffset = 6;
inline constexpr std::size_t kHelloSessionIdOffset = 39;

struct HelloPlan
{
    const HelloShape* shape = nullptr;
    std::string serverName;  // empty: no server_name
    std::vector<std::string> alpn;
    std::array<std::uint8_t, 32> random{};
    std::array<std::uint8_t, 32> sessionId{};
    std::vector<std::uint16_t> cipherSuites;
    std::vector<std::uint16_t> extensions;
    std::array<std::uint16_t, 4> grease{};  // suites and first extension, groups, versions, last extension
    ByteVector echPayload;                  // the ECH GREASE body, the same in both hellos
    std::vector<KeyShare> shares;
    ByteVector cookie;  // from HelloRetryRequest
};

// `serverName` goes in server_name unless it is empty or an IP address; `alpn` replaces the shape's
// when not empty.
HelloPlan planHello(const HelloShape& shape, const std::string& serverName, std::vector<std::string> alpn);
// The handshake message (type 1, length, body).
ByteVector buildClientHello(const HelloPlan& plan);

}  // namespace tovra::engine::tls13
