#pragma once

// TLS alerts: the ones this client sends and the names of those it receives.

#include <cstdint>
#include <string>

namespace tovra::engine::tls13 {

inline constexpr std::uint8_t kAlertCloseNotify = 0;
inline constexpr std::uint8_t kAlertUnexpectedMessage = 10;
inline constexpr std::uint8_t kAlertBadRecordMac = 20;
inline constexpr std::uint8_t kAlertDecodeError = 50;

// "handshake_failure (40)" and the like.
std::string alertName(std::uint8_t description);

}  // namespace tovra::engine::tls13
