#include "engine/outbound/vmess_header.h"

#include <cstring>
#include <vector>

#include "engine/common/big_endian.h"
#include "engine/crypto/aes_block.h"
#include "engine/crypto/digest.h"
#include "engine/mux/mux_frame.h"
#include "engine/outbound/proxy_address.h"

namespace tovra::engine {

namespace {

using crypto::asBytes;
using crypto::Bytes;

constexpr std::size_t kHmacBlock = 64;

// Level 0 is SHA-256; level i is HMAC keyed with path[i-1] over the hash of level i-1.
std::array<std::uint8_t, 32> nestedHash(const std::vector<Bytes>& path, std::size_t level, Bytes data)
{
    if (level == 0)
        return crypto::sha256(data);
    std::array<std::uint8_t, kHmacBlock> key{};
    const Bytes k = path[level - 1];
    if (k.size() > kHmacBlock) {
        const auto h = nestedHash(path, level - 1, k);
        std::copy(h.begin(), h.end(), key.begin());
    } else {
        std::copy(k.begin(), k.end(), key.begin());
    }
    std::vector<std::uint8_t> buf(kHmacBlock + std::max<std::size_t>(data.size(), 32));
    for (std::size_t i = 0; i < kHmacBlock; ++i)
        buf[i] = key[i] ^ 0x36;
    std::copy(data.begin(), data.end(), buf.begin() + kHmacBlock);
    const auto inner = nestedHash(path, level - 1, Bytes(buf.data(), kHmacBlock + data.size()));
    for (std::size_t i = 0; i < kHmacBlock; ++i)
        buf[i] = key[i] ^ 0x5c;
    std::copy(inner.begin(), inner.end(), buf.begin() + kHmacBlock);
    return nestedHash(path, level - 1, Bytes(buf.data(), kHmacBlock + inner.size()));
}

Key16 kdf16(Bytes key, std::initializer_list<Bytes> path)
{
    const auto full = vmessKdf(key, path);
    Key16 out;
    std::copy_n(full.begin(), 16, out.begin());
    return out;
}

std::uint32_t crc32(Bytes data)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void putUint(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> sealAes128Gcm(const Key16& key, Bytes nonce12, Bytes plain, Bytes aad)
{
    crypto::Aead aead(crypto::AeadKind::Aes128Gcm, key);
    std::vector<std::uint8_t> out(plain.size() + crypto::kAeadTagSize);
    aead.seal(nonce12.data(), plain, out.data(), aad);
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> vmessKdf(Bytes key, std::initializer_list<Bytes> path)
{
    std::vector<Bytes> full{asBytes("VMess AEAD KDF")};
    full.insert(full.end(), path.begin(), path.end());
    return nestedHash(full, full.size(), key);
}

Key16 vmessCmdKey(const Key16& uuid)
{
    std::vector<std::uint8_t> buf(uuid.begin(), uuid.end());
    const auto salt = asBytes("c48619fe-8f02-49e0-b9e9-edf763e17e21");
    buf.insert(buf.end(), salt.begin(), salt.end());
    return crypto::md5(buf);
}

std::optional<Key16> parseUuid(std::string_view text)
{
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex.push_back(c);
    if (hex.size() != 32 || text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        return std::nullopt;
    const auto bytes = crypto::fromHex(hex);
    if (bytes.size() != 16)
        return std::nullopt;
    Key16 out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

VmessRequest newVmessRequest(VmessSecurity security, bool udp)
{
    VmessRequest r;
    crypto::randomBytes(r.bodyKey);
    crypto::randomBytes(r.bodyIv);
    crypto::randomBytes(crypto::MutableBytes(&r.responseCheck, 1));
    r.security = security;
    r.udp = udp;
    return r;
}

std::vector<std::uint8_t> sealVmessRequest(const Key16& cmdKey, const VmessRequest& request,
                                           const Destination& to, std::int64_t unixTime)
{
    constexpr std::uint8_t kChunkStream = 0x01, kChunkMasking = 0x04;
    std::vector<std::uint8_t> header{1};
    header.insert(header.end(), request.bodyIv.begin(), request.bodyIv.end());
    header.insert(header.end(), request.bodyKey.begin(), request.bodyKey.end());
    header.push_back(request.responseCheck);
    const bool raw = request.security == VmessSecurity::zero;
    header.push_back(raw ? 0 : kChunkStream | kChunkMasking);
    std::uint8_t paddingSize = 0;
    crypto::randomBytes(crypto::MutableBytes(&paddingSize, 1));
    paddingSize &= 0x0F;
    const auto security = raw ? VmessSecurity::none : request.security;
    header.push_back(static_cast<std::uint8_t>(paddingSize << 4 | static_cast<std::uint8_t>(security)));
    header.push_back(0);
    if (mux::isMuxCool(to)) {
        header.push_back(mux::kMuxCommand);  // no address: the frames name their targets
    } else {
        header.push_back(request.udp ? 2 : 1);
        if (!appendVAddress(header, to))
            return {};
    }
    const std::size_t at = header.size();
    header.resize(at + paddingSize);
    crypto::randomBytes(crypto::MutableBytes(header.data() + at, paddingSize));
    putUint(header, crypto::fnv1a32(header), 4);

    std::vector<std::uint8_t> plainId;
    putUint(plainId, static_cast<std::uint64_t>(unixTime), 8);
    plainId.resize(12);
    crypto::randomBytes(crypto::MutableBytes(plainId.data() + 8, 4));
    putUint(plainId, crc32(plainId), 4);
    std::array<std::uint8_t, 16> idBlock;
    std::copy(plainId.begin(), plainId.end(), idBlock.begin());
    const auto authId = crypto::aesEncryptBlock(kdf16(cmdKey, {asBytes("AES Auth ID Encryption")}), idBlock);

    std::array<std::uint8_t, 8> nonce;
    crypto::randomBytes(nonce);
    const auto lengthKey = kdf16(cmdKey, {asBytes("VMess Header AEAD Key_Length"), authId, nonce});
    const auto lengthIv = vmessKdf(cmdKey, {asBytes("VMess Header AEAD Nonce_Length"), authId, nonce});
    const auto headerKey = kdf16(cmdKey, {asBytes("VMess Header AEAD Key"), authId, nonce});
    const auto headerIv = vmessKdf(cmdKey, {asBytes("VMess Header AEAD Nonce"), authId, nonce});

    std::vector<std::uint8_t> length;
    putUint(length, header.size(), 2);
    std::vector<std::uint8_t> out(authId.begin(), authId.end());
    const auto sealedLength = sealAes128Gcm(lengthKey, Bytes(lengthIv.data(), 12), length, authId);
    out.insert(out.end(), sealedLength.begin(), sealedLength.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    const auto sealedHeader = sealAes128Gcm(headerKey, Bytes(headerIv.data(), 12), header, authId);
    out.insert(out.end(), sealedHeader.begin(), sealedHeader.end());
    return out;
}

VmessResponseKeys vmessResponseKeys(const VmessRequest& request)
{
    VmessResponseKeys k;
    const auto key = crypto::sha256(request.bodyKey);
    const auto iv = crypto::sha256(request.bodyIv);
    std::copy_n(key.begin(), 16, k.key.begin());
    std::copy_n(iv.begin(), 16, k.iv.begin());
    return k;
}

std::optional<std::size_t> openVmessResponse(const VmessResponseKeys& keys, std::uint8_t responseCheck,
                                             Bytes in)
{
    constexpr std::size_t kSealedLength = 2 + crypto::kAeadTagSize;
    if (in.size() < kSealedLength)
        return 0;
    crypto::Aead lengthAead(crypto::AeadKind::Aes128Gcm,
                            kdf16(keys.key, {asBytes("AEAD Resp Header Len Key")}));
    const auto lengthIv = vmessKdf(keys.iv, {asBytes("AEAD Resp Header Len IV")});
    std::uint8_t length[2];
    if (!lengthAead.open(lengthIv.data(), in.first(kSealedLength), length))
        return std::nullopt;
    const std::size_t size = readBigEndian<std::uint16_t>(length);
    if (size < 4)
        return std::nullopt;
    if (in.size() < kSealedLength + size + crypto::kAeadTagSize)
        return 0;
    crypto::Aead headerAead(crypto::AeadKind::Aes128Gcm, kdf16(keys.key, {asBytes("AEAD Resp Header Key")}));
    const auto headerIv = vmessKdf(keys.iv, {asBytes("AEAD Resp Header IV")});
    std::vector<std::uint8_t> header(size);
    if (!headerAead.open(headerIv.data(), in.subspan(kSealedLength, size + crypto::kAeadTagSize),
                         header.data()))
        return std::nullopt;
    if (header[0] != responseCheck)
        return std::nullopt;
    return kSealedLength + size + crypto::kAeadTagSize;
}

}  // namespace tovra::engine
