#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tovra::engine::quic {

// The Salamander obfuscation of every UDP packet: an 8-byte random salt, then the packet XORed with
// BLAKE2b-256(password, salt) repeated.
class Salamander
{
public:
    static constexpr std::size_t kOverhead = 8;

    explicit Salamander(std::string password) : _password(std::move(password)) {}

    // `out` holds packet.size() + kOverhead bytes; the packet may already sit at out[kOverhead].
    void obfuscate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) const;
    // In place: the packet's bytes now start at packet[kOverhead]; none when too short.
    std::optional<std::size_t> reveal(std::span<std::uint8_t> packet) const;

private:
    void applyKey(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> in,
                  std::span<std::uint8_t> out) const;

    std::string _password;
};

}  // namespace tovra::engine::quic
