#pragma once

// A minimal Shadowsocks 2022 UDP server written from the protocol description: it opens each client
// packet (separate header, identity headers and body for the AES methods; the XChaCha20 packet for
// chacha20), checks the message header and the session's packet ids, and answers as the destination
// would: a DNS answer for port 53, else an echo. After each answer it may send a decoy that a client
// must drop: a replay of the answer, a stale one, one for another client session, one with a packet id
// behind the replay window, one sealed with another key; or it may answer from a new session each time.

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/outbound/proxy_address.h"
#include "engine/outbound/shadowsocks_method.h"
#include "tests/protocols/ss2022_keys.h"
#include "tests/support/loopback_socket.h"

namespace tovra::engine::test {

enum class UdpReply {
    plain,
    thenReplay,
    thenStale,
    thenForeignSession,
    thenOldPacketId,
    thenForged,
    newSessionEach,
};

class Ss2022UdpServer
{
public:
    Ss2022UdpServer(const ShadowsocksMethod& method, ServerKeys keys, UdpReply reply)
        : _method(method), _keys(std::move(keys)), _reply(reply)
    {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        _port = tovra::test::bindLoopback(_fd);
        crypto::randomBytes(crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(&_serverSession), 8));
        _thread = std::thread([this] { serve(); });
    }
    ~Ss2022UdpServer()
    {
        stop();
        ::close(_fd);
    }
    // Ends the server; then the fields below may be read.
    void stop()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }
    int port() const { return _port; }

    int accepted = 0;                     // client packets that opened and were valid
    int rejected = 0;                     // client packets that did not open (unknown key or user)
    std::string problem;                  // what was wrong with a packet that did open
    std::vector<std::size_t> dnsPadding;  // the padding of each packet to port 53

private:
    struct ClientPacket
    {
        std::vector<std::uint8_t> sessionId;
        std::uint64_t packetId = 0;
        std::vector<std::uint8_t> message;  // the message header and payload
        Key user;
    };

    bool isChaCha() const { return _method.aead == crypto::AeadKind::ChaCha20Poly1305; }

    void serve()
    {
        std::vector<std::uint8_t> buf(70000);
        pollfd p{_fd, POLLIN, 0};
        while (!_stop) {
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            auto packet = isChaCha() ? openChaCha(buf.data(), static_cast<std::size_t>(n))
                                     : openAes(buf.data(), static_cast<std::size_t>(n));
            if (!packet) {
                ++rejected;
                continue;
            }
            answer(*packet, from);
        }
    }

    std::optional<ClientPacket> openAes(const std::uint8_t* p, std::size_t n)
    {
        const std::size_t layers = _keys.identity.size();
        const std::size_t bodyAt = 16 * (1 + layers);
        if (n < bodyAt + crypto::kAeadTagSize)
            return std::nullopt;
        crypto::Block separate;
        crypto::AesBlockCipher(layers ? _keys.identity.front() : _keys.users.front())
            .decrypt(p, separate.data());
        const auto user = _keys.follow([&](std::size_t i) {
            crypto::Block block;
            crypto::AesBlockCipher(_keys.identity[i]).decrypt(p + 16 * (1 + i), block.data());
            for (std::size_t b = 0; b < 16; ++b)
                block[b] ^= separate[b];
            return block;
        });
        if (!user)
            return std::nullopt;
        ClientPacket packet;
        packet.sessionId.assign(separate.begin(), separate.begin() + 8);
        packet.packetId = readBigEndian(separate.data() + 8, 8);
        packet.user = *user;
        packet.message.resize(n - bodyAt - crypto::kAeadTagSize);
        crypto::Aead aead(_method.aead, sessionSubkey(*user, packet.sessionId));
        if (!aead.open(separate.data() + 4, crypto::Bytes(p + bodyAt, n - bodyAt), packet.message.data()))
            return std::nullopt;
        return packet;
    }

    std::optional<ClientPacket> openChaCha(const std::uint8_t* p, std::size_t n)
    {
        if (n < 24 + 16 + crypto::kAeadTagSize)
            return std::nullopt;
        std::vector<std::uint8_t> plain(n - 24 - crypto::kAeadTagSize);
        crypto::Aead aead(crypto::AeadKind::XChaCha20Poly1305, _keys.users.front());
        if (!aead.open(p, crypto::Bytes(p + 24, n - 24), plain.data()))
            return std::nullopt;
        ClientPacket packet;
        packet.sessionId.assign(plain.begin(), plain.begin() + 8);
        packet.packetId = readBigEndian(plain.data() + 8, 8);
        packet.message.assign(plain.begin() + 16, plain.end());
        packet.user = _keys.users.front();
        return packet;
    }

    void answer(const ClientPacket& packet, const sockaddr_in& to)
    {
        const auto& m = packet.message;
        if (m.size() < 11 || m[0] != 0 || !fresh(readBigEndian(m.data() + 1, 8))) {
            problem = "bad type or time";
            return;
        }
        const std::size_t padding = readBigEndian(m.data() + 9, 2);
        const auto address = 11 + padding <= m.size()
                                 ? parseSocksAddress(crypto::Bytes(m).subspan(11 + padding))
                                 : SocksAddressParse{};
        if (!address.address) {
            problem = "no address";
            return;
        }
        // Loopback keeps order, so a session's packet ids must count 0, 1, 2...
        const std::uint64_t session = readBigEndian(packet.sessionId.data(), 8);
        if (packet.packetId != _nextPacketId[session]++) {
            problem = "packet ids do not count up from 0";
            return;
        }
        ++accepted;
        const Destination& from = address.address->destination;
        std::vector<std::uint8_t> payload(
            m.begin() + static_cast<std::ptrdiff_t>(11 + padding + address.address->size), m.end());
        if (from.port == 53) {
            dnsPadding.push_back(padding);
            payload = dnsAnswer(payload);
        }

        if (_reply == UdpReply::newSessionEach)
            ++_serverSession;
        const std::uint64_t id = _serverPacketId++;
        const auto real =
            seal(packet.user, _serverSession, id, packet.sessionId, unixSeconds(), from, payload);
        send(real, to);
        std::vector<std::uint8_t> clientSession = packet.sessionId;
        clientSession[0] ^= 1;
        const std::vector<std::uint8_t> decoy = {'d', 'e', 'c', 'o', 'y'};
        switch (_reply) {
        case UdpReply::plain:
        case UdpReply::newSessionEach: break;
        case UdpReply::thenReplay: send(real, to); break;
        case UdpReply::thenStale:
            send(seal(packet.user, _serverSession, _serverPacketId++, packet.sessionId, unixSeconds() - 120,
                      from, decoy),
                 to);
            break;
        case UdpReply::thenForeignSession:
            send(seal(packet.user, _serverSession, _serverPacketId++, clientSession, unixSeconds(), from,
                      decoy),
                 to);
            break;
        case UdpReply::thenOldPacketId:
            // Far enough behind the answer's id to be out of any reasonable window.
            send(seal(packet.user, _serverSession, id - 5000, packet.sessionId, unixSeconds(), from, decoy),
                 to);
            break;
        case UdpReply::thenForged:
            send(seal(randomKey(packet.user.size()), _serverSession, _serverPacketId++, packet.sessionId,
                      unixSeconds(), from, decoy),
                 to);
            break;
        }
    }

    std::vector<std::uint8_t> seal(const Key& user, std::uint64_t serverSession, std::uint64_t packetId,
                                   const std::vector<std::uint8_t>& clientSession, std::uint64_t ts,
                                   const Destination& from, const std::vector<std::uint8_t>& payload) const
    {
        std::vector<std::uint8_t> separate;
        appendBigEndian(separate, serverSession, 8);
        appendBigEndian(separate, packetId, 8);
        std::vector<std::uint8_t> message{1};
        appendBigEndian(message, ts, 8);
        message.insert(message.end(), clientSession.begin(), clientSession.end());
        appendBigEndian(message, 0, 2);
        appendSocksAddress(message, from);
        message.insert(message.end(), payload.begin(), payload.end());

        std::vector<std::uint8_t> out;
        if (isChaCha()) {
            out.resize(24);
            crypto::randomBytes(out);
            separate.insert(separate.end(), message.begin(), message.end());
            out.resize(24 + separate.size() + crypto::kAeadTagSize);
            crypto::Aead(crypto::AeadKind::XChaCha20Poly1305, user)
                .seal(out.data(), separate, out.data() + 24);
            return out;
        }
        out.resize(16 + message.size() + crypto::kAeadTagSize);
        crypto::AesBlockCipher(user).encrypt(separate.data(), out.data());
        crypto::Aead(_method.aead, sessionSubkey(user, crypto::Bytes(separate.data(), 8)))
            .seal(separate.data() + 4, message, out.data() + 16);
        return out;
    }

    // The query with QR and RA set and one answer, 192.0.2.7 for 60 s.
    static std::vector<std::uint8_t> dnsAnswer(std::vector<std::uint8_t> query)
    {
        if (query.size() < 12)
            return query;
        query[2] |= 0x80;
        query[3] = 0x80;
        query[7] = 1;
        const std::uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
        query.insert(query.end(), std::begin(answer), std::end(answer));
        return query;
    }

    void send(const std::vector<std::uint8_t>& packet, const sockaddr_in& to)
    {
        ::sendto(_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    const ShadowsocksMethod& _method;
    ServerKeys _keys;
    UdpReply _reply;
    int _fd = -1;
    int _port = 0;
    std::uint64_t _serverSession = 0;
    // Answers start far from 0, so that the old-packet decoy has room behind them.
    std::uint64_t _serverPacketId = 1000000;
    std::map<std::uint64_t, std::uint64_t> _nextPacketId;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace tovra::engine::test
