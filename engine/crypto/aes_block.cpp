#include "engine/crypto/aes_block.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace tovra::engine::crypto {

struct AesBlockCipher::Contexts
{
    EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();

    ~Contexts()
    {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
    }
};

namespace {

void run(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in, 16) != 1 || len != 16)
        throw std::runtime_error("aes block failed");
}

}  // namespace

AesBlockCipher::AesBlockCipher(Bytes key) : _ctx(std::make_unique<Contexts>())
{
    if (key.size() != 16 && key.size() != 32)
        throw std::invalid_argument("aes block: wrong key size");
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    const bool ok = _ctx->encrypt && _ctx->decrypt &&
                    EVP_CipherInit_ex2(_ctx->encrypt, cipher, key.data(), nullptr, 1, nullptr) == 1 &&
                    EVP_CipherInit_ex2(_ctx->decrypt, cipher, key.data(), nullptr, 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(_ctx->encrypt, 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(_ctx->decrypt, 0) == 1;
    if (!ok)
        throw std::runtime_error("aes block: cannot set up the cipher");
}

AesBlockCipher::~AesBlockCipher() = default;
AesBlockCipher::AesBlockCipher(AesBlockCipher&&) noexcept = default;
AesBlockCipher& AesBlockCipher::operator=(AesBlockCipher&&) noexcept = default;

void AesBlockCipher::encrypt(const std::uint8_t* in, std::uint8_t* out)
{
    run(_ctx->encrypt, in, out);
}

void AesBlockCipher::decrypt(const std::uint8_t* in, std::uint8_t* out)
{
    run(_ctx->decrypt, in, out);
}

Block aesEncryptBlock(Bytes key, const Block& block)
{
    Block out{};
    AesBlockCipher(key).encrypt(block.data(), out.data());
    return out;
}

}  // namespace tovra::engine::crypto
