// Shadowsocks 2022 UDP. Every flow is a session: a random 8-byte session id and a packet counter from 0.
// The message header starts the sealed body:
//
//     client → server: type 0, timestamp u64, padding length u16, padding, SOCKS address, payload
//     server → client: type 1, timestamp u64, client session id, padding length u16, padding, SOCKS
//                      address, payload
//
// AES methods: [separate header: session id | packet id u64, one AES block under the first identity key
//              (the key itself without them)][identity headers][body sealed with AES-GCM under
//              session key(user key, session id), nonce = bytes 4..16 of the plain separate header].
//              The server seals its separate header under the user key.
// ChaCha20:    [random 24-byte nonce][XChaCha20-Poly1305 under the key itself of:
//              session id | packet id u64 | message header...].
//
// The server answers from sessions of its own; each has a sliding replay window over its packet ids,
// and its messages must be within 30 s and name our session.

#include <array>
#include <chrono>
#include <cstring>

#include "engine/common/big_endian.h"
#include "engine/crypto/digest.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/replay_window.h"
#include "engine/outbound/shadowsocks_2022.h"
#include "engine/outbound/shadowsocks_packet.h"

namespace tovra::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kClientPacket = 0;
constexpr std::uint8_t kServerPacket = 1;
constexpr std::size_t kSessionIdSize = 8;
constexpr std::size_t kSeparateHeaderSize = 16;
constexpr std::size_t kXNonceSize = 24;
// type, timestamp, client session id, padding length: the shortest server message header before the address
constexpr std::size_t kServerHeaderSize = 1 + 8 + kSessionIdSize + 2;
// DNS queries are the short datagrams of a well-known shape; they are padded up to this size at random.
// Other datagrams keep their size, so that the tunnel's MTU is not eaten.
constexpr std::size_t kDnsPaddedSize = 900;
constexpr std::uint16_t kDnsPort = 53;
// A third server session is refused while the one before the current was heard from this recently.
constexpr auto kOldSessionLife = std::chrono::seconds(60);

// Outside ServerSessions: clang cannot default-construct a nested class with member initializers from
// inside the enclosing class's own inline functions.
struct ServerSession
{
    std::uint64_t id = 0;
    ReplayWindow window;
    Clock::time_point lastSeen;
    std::optional<crypto::Aead> aead;  // AES methods: the session's own key
};

// The server's sessions as one flow sees them: the current one and the one before it.
class ServerSessions
{
public:
    using Session = ServerSession;

    // The session of this id: a known one, or a new one to try when the server may start one now.
    Session* find(std::uint64_t id)
    {
        if (_current && _current->id == id)
            return &*_current;
        if (_old && _old->id == id)
            return &*_old;
        if (_old && Clock::now() - _old->lastSeen < kOldSessionLife)
            return nullptr;
        _candidate.emplace();
        _candidate->id = id;
        return &*_candidate;
    }

    // A datagram of `session` opened and is valid: true when its packet id is new. A tried session
    // becomes the current one.
    bool accept(Session* session, std::uint64_t packetId)
    {
        if (!session->window.accept(packetId))
            return false;
        if (_candidate && session == &*_candidate) {
            _old = std::move(_current);
            _current = std::move(_candidate);
            _candidate.reset();
            session = &*_current;
        }
        session->lastSeen = Clock::now();
        return true;
    }

private:
    std::optional<Session> _current;
    std::optional<Session> _old;
    std::optional<Session> _candidate;
};

std::size_t paddingFor(std::size_t payload, const Destination& to)
{
    if (to.port != kDnsPort || payload + 1 >= kDnsPaddedSize)
        return 0;
    std::uint8_t r[2];
    crypto::randomBytes(r);
    return 1 + readBigEndian<std::uint16_t>(r) % (kDnsPaddedSize - payload - 1);
}

// Appends the client message header (after the session fields) and the payload to out.
bool appendClientMessage(std::vector<std::uint8_t>& out, crypto::Bytes payload, const Destination& to)
{
    const std::size_t padding = paddingFor(payload.size(), to);
    const std::size_t at = out.size();
    out.resize(at + 1 + 8 + 2 + padding);
    out[at] = kClientPacket;
    writeBigEndian(out.data() + at + 1, static_cast<std::uint64_t>(ss2022::unixNow()));
    writeBigEndian(out.data() + at + 9, static_cast<std::uint16_t>(padding));
    crypto::randomBytes(crypto::MutableBytes(out.data() + at + 11, padding));
    if (!appendSocksAddress(out, to))
        return false;
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

using SeparateHeader = std::array<std::uint8_t, kSeparateHeaderSize>;

class Ss2022PacketCodec : public ShadowsocksPacketCodec
{
protected:
    Ss2022PacketCodec() { crypto::randomBytes(crypto::MutableBytes(_separate.data(), kSessionIdSize)); }

    crypto::Bytes sessionId() const { return crypto::Bytes(_separate.data(), kSessionIdSize); }

    // The plain separate header of the next packet: our session id and the next packet id.
    const SeparateHeader& nextSeparateHeader()
    {
        writeBigEndian(_separate.data() + kSessionIdSize, static_cast<std::uint64_t>(_packetId++));
        return _separate;
    }

    // The opened message of a server datagram (size bytes at packet + at), if valid and not a replay.
    std::optional<OpenedPacket> acceptMessage(ServerSessions::Session* session, std::uint64_t packetId,
                                              const std::uint8_t* packet, std::size_t at, std::size_t size)
    {
        const crypto::Bytes m(packet + at, size);
        if (m.size() < kServerHeaderSize || m[0] != kServerPacket ||
            !ss2022::isFresh(readBigEndian<std::uint64_t>(m.data() + 1)) ||
            std::memcmp(m.data() + 9, _separate.data(), kSessionIdSize) != 0)
            return std::nullopt;
        const std::size_t addressAt = kServerHeaderSize + readBigEndian<std::uint16_t>(m.data() + 17);
        if (addressAt > m.size())
            return std::nullopt;
        const auto address = parseSocksAddress(m.subspan(addressAt));
        if (!address.address || !_servers.accept(session, packetId))
            return std::nullopt;
        const std::size_t payloadAt = addressAt + address.address->size;
        return OpenedPacket{address.address->destination, at + payloadAt, m.size() - payloadAt};
    }

    ServerSessions _servers;

private:
    SeparateHeader _separate{};
    std::uint64_t _packetId = 0;
};

class AesPacketCodec final : public Ss2022PacketCodec
{
public:
    AesPacketCodec(const ShadowsocksMethod& method, const ShadowsocksKeys& keys)
        : _method(method), _key(keys.key),
          _headerCipher(keys.identityKeys.empty() ? keys.key : keys.identityKeys.front()),
          _serverHeaderCipher(keys.key), _nextKeyHashes(keys.nextKeyHashes),
          _aead(method.aead, shadowsocksSessionKey(method, keys.key, sessionId()))
    {
        for (const auto& k : keys.identityKeys)
            _identityCiphers.emplace_back(k);
    }

    bool seal(crypto::Bytes payload, const Destination& to, std::vector<std::uint8_t>& out) override
    {
        const SeparateHeader& separate = nextSeparateHeader();
        out.resize(kSeparateHeaderSize * (1 + _identityCiphers.size()));
        _headerCipher.encrypt(separate.data(), out.data());
        for (std::size_t i = 0; i < _identityCiphers.size(); ++i) {
            crypto::Block block = _nextKeyHashes[i];
            for (std::size_t b = 0; b < block.size(); ++b)
                block[b] ^= separate[b];
            _identityCiphers[i].encrypt(block.data(), out.data() + kSeparateHeaderSize * (1 + i));
        }
        const std::size_t bodyAt = out.size();
        if (!appendClientMessage(out, payload, to))
            return false;
        const std::size_t plain = out.size() - bodyAt;
        out.resize(out.size() + crypto::kAeadTagSize);
        _aead.seal(separate.data() + 4, crypto::Bytes(out.data() + bodyAt, plain), out.data() + bodyAt);
        return true;
    }

    std::optional<OpenedPacket> open(crypto::MutableBytes packet) override
    {
        if (packet.size() < kSeparateHeaderSize + kServerHeaderSize + crypto::kAeadTagSize)
            return std::nullopt;
        SeparateHeader separate;
        _serverHeaderCipher.decrypt(packet.data(), separate.data());
        auto* session = _servers.find(readBigEndian<std::uint64_t>(separate.data()));
        if (!session)
            return std::nullopt;
        if (!session->aead)
            session->aead.emplace(
                _method.aead,
                shadowsocksSessionKey(_method, _key, crypto::Bytes(separate.data(), kSessionIdSize)));
        const crypto::Bytes sealed(packet.data() + kSeparateHeaderSize, packet.size() - kSeparateHeaderSize);
        if (!session->aead->open(separate.data() + 4, sealed, packet.data() + kSeparateHeaderSize))
            return std::nullopt;
        return acceptMessage(session, readBigEndian<std::uint64_t>(separate.data() + kSessionIdSize),
                             packet.data(), kSeparateHeaderSize, sealed.size() - crypto::kAeadTagSize);
    }

private:
    const ShadowsocksMethod& _method;
    std::vector<std::uint8_t> _key;
    crypto::AesBlockCipher _headerCipher;        // seals our separate headers
    crypto::AesBlockCipher _serverHeaderCipher;  // opens the server's (always under the user key)
    std::vector<crypto::AesBlockCipher> _identityCiphers;
    std::vector<crypto::Block> _nextKeyHashes;
    crypto::Aead _aead;  // our session's body key
};

class ChaChaPacketCodec final : public Ss2022PacketCodec
{
public:
    explicit ChaChaPacketCodec(const ShadowsocksKeys& keys)
        : _aead(crypto::AeadKind::XChaCha20Poly1305, keys.key)
    {
    }

    bool seal(crypto::Bytes payload, const Destination& to, std::vector<std::uint8_t>& out) override
    {
        out.resize(kXNonceSize);
        crypto::randomBytes(out);
        const SeparateHeader& separate = nextSeparateHeader();
        out.insert(out.end(), separate.begin(), separate.end());
        if (!appendClientMessage(out, payload, to))
            return false;
        const std::size_t plain = out.size() - kXNonceSize;
        out.resize(out.size() + crypto::kAeadTagSize);
        _aead.seal(out.data(), crypto::Bytes(out.data() + kXNonceSize, plain), out.data() + kXNonceSize);
        return true;
    }

    std::optional<OpenedPacket> open(crypto::MutableBytes packet) override
    {
        if (packet.size() < kXNonceSize + kSeparateHeaderSize + kServerHeaderSize + crypto::kAeadTagSize)
            return std::nullopt;
        const crypto::Bytes sealed(packet.data() + kXNonceSize, packet.size() - kXNonceSize);
        std::uint8_t* plain = packet.data() + kXNonceSize;
        if (!_aead.open(packet.data(), sealed, plain))
            return std::nullopt;
        auto* session = _servers.find(readBigEndian<std::uint64_t>(plain));
        if (!session)
            return std::nullopt;
        return acceptMessage(session, readBigEndian<std::uint64_t>(plain + kSessionIdSize), packet.data(),
                             kXNonceSize + kSeparateHeaderSize,
                             sealed.size() - crypto::kAeadTagSize - kSeparateHeaderSize);
    }

private:
    crypto::Aead _aead;
};

}  // namespace

std::unique_ptr<ShadowsocksPacketCodec> makeShadowsocks2022PacketCodec(const ShadowsocksMethod& method,
                                                                       const ShadowsocksKeys& keys)
{
    if (method.aead == crypto::AeadKind::ChaCha20Poly1305)
        return std::make_unique<ChaChaPacketCodec>(keys);
    return std::make_unique<AesPacketCodec>(method, keys);
}

}  // namespace tovra::engine
