#include "engine/quic/salamander.h"

#include <array>

#include <sodium.h>

namespace tovra::engine::quic {

void Salamander::applyKey(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out) const
{
    std::array<std::uint8_t, 32> key{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, key.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(_password.data()),
                              _password.size());
    crypto_generichash_update(&state, salt.data(), salt.size());
    crypto_generichash_final(&state, key.data(), key.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = in[i] ^ key[i % key.size()];
}

void Salamander::obfuscate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) const
{
    randombytes_buf(out.data(), kOverhead);
    applyKey(out.first(kOverhead), packet, out.subspan(kOverhead));
}

std::optional<std::size_t> Salamander::reveal(std::span<std::uint8_t> packet) const
{
    if (packet.size() <= kOverhead)
        return std::nullopt;
    const auto body = packet.subspan(kOverhead);
    applyKey(packet.first(kOverhead), body, body);
    return body.size();
}

}  // namespace tovra::engine::quic
