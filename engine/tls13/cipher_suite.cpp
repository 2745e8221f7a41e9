#include "engine/tls13/cipher_suite.h"

namespace tovra::engine::tls13 {

std::optional<CipherSuite> cipherSuite(std::uint16_t code)
{
    switch (code) {
    case 0x1301: return CipherSuite{code, crypto::AeadKind::Aes128Gcm, EVP_sha256, 16, 32};
    case 0x1302: return CipherSuite{code, crypto::AeadKind::Aes256Gcm, EVP_sha384, 32, 48};
    case 0x1303: return CipherSuite{code, crypto::AeadKind::ChaCha20Poly1305, EVP_sha256, 32, 32};
    default: return std::nullopt;
    }
}

}  // namespace tovra::engine::tls13
