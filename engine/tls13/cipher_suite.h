#pragma once

// The TLS 1.3 cipher suites this client speaks: the AEAD of the records and the hash of the key schedule.

#include <cstdint>
#include <optional>

#include <openssl/evp.h>

#include "engine/crypto/aead.h"

namespace tovra::engine::tls13 {

struct CipherSuite
{
    std::uint16_t code;
    crypto::AeadKind aead;
    const EVP_MD* (*hash)();
    std::size_t keySize;
    std::size_t hashSize;
};

// None for a suite that is not TLS 1.3 (or not one of the three every server has).
std::optional<CipherSuite> cipherSuite(std::uint16_t code);

}  // namespace tovra::engine::tls13
