#include "engine/outbound/shadowsocks_packet.h"

#include "engine/crypto/digest.h"
#include "engine/outbound/proxy_address.h"

namespace tovra::engine {

namespace {

class AeadPacketCodec final : public ShadowsocksPacketCodec
{
public:
    AeadPacketCodec(const ShadowsocksMethod& method, std::vector<std::uint8_t> key)
        : _method(method), _key(std::move(key)), _nonce(crypto::aeadNonceSize(method.aead), 0)
    {
    }

    bool seal(crypto::Bytes payload, const Destination& to, std::vector<std::uint8_t>& out) override
    {
        const std::size_t salt = _method.saltSize();
        out.resize(salt);
        crypto::randomBytes(out);
        if (!appendSocksAddress(out, to))
            return false;
        out.insert(out.end(), payload.begin(), payload.end());
        const std::size_t plain = out.size() - salt;
        out.resize(out.size() + crypto::kAeadTagSize);
        sessionAead(crypto::Bytes(out.data(), salt))
            .seal(_nonce.data(), crypto::Bytes(out.data() + salt, plain), out.data() + salt);
        return true;
    }

    std::optional<OpenedPacket> open(crypto::MutableBytes packet) override
    {
        const std::size_t salt = _method.saltSize();
        if (packet.size() < salt + crypto::kAeadTagSize)
            return std::nullopt;
        const crypto::Bytes sealed(packet.data() + salt, packet.size() - salt);
        if (!sessionAead(crypto::Bytes(packet.data(), salt))
                 .open(_nonce.data(), sealed, packet.data() + salt))
            return std::nullopt;
        const crypto::Bytes plain(packet.data() + salt, sealed.size() - crypto::kAeadTagSize);
        const auto address = parseSocksAddress(plain);
        if (!address.address)
            return std::nullopt;
        return OpenedPacket{address.address->destination, salt + address.address->size,
                            plain.size() - address.address->size};
    }

private:
    crypto::Aead sessionAead(crypto::Bytes salt) const
    {
        return crypto::Aead(_method.aead, shadowsocksSessionKey(_method, _key, salt));
    }

    const ShadowsocksMethod& _method;
    std::vector<std::uint8_t> _key;
    std::vector<std::uint8_t> _nonce;  // every packet has a key of its own, so the nonce stays zero
};

}  // namespace

std::unique_ptr<ShadowsocksPacketCodec> makeShadowsocksPacketCodec(const ShadowsocksMethod& method,
                                                                   const ShadowsocksKeys& keys)
{
    if (method.is2022)
        return makeShadowsocks2022PacketCodec(method, keys);
    return std::make_unique<AeadPacketCodec>(method, keys.key);
}

}  // namespace tovra::engine
