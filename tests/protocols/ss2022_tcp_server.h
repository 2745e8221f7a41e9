#pragma once

// A minimal Shadowsocks 2022 TCP server written from the protocol description (no Debian package serves
// the 2022-blake3 methods): it follows the identity headers to a user key, checks the request header and
// answers with a response header that is correct, carries another salt, or carries a stale time; then it
// echoes every chunk.

#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/outbound/aead_chunks.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/shadowsocks_method.h"
#include "tests/protocols/ss2022_keys.h"
#include "tests/support/loopback_socket.h"

namespace tovra::engine::test {

enum class TcpReply {
    correct,
    foreignSalt,
    staleTime,
};

class Ss2022TcpServer
{
public:
    Ss2022TcpServer(const ShadowsocksMethod& method, ServerKeys keys, TcpReply reply)
        : _method(method), _keys(std::move(keys)), _reply(reply), _listener(false)
    {
        _thread = std::thread([this] { serve(); });
    }
    ~Ss2022TcpServer() { stop(); }
    // Waits for the session to end (the client closed); then the fields below may be read.
    void stop()
    {
        if (!_thread.joinable())
            return;
        ::shutdown(_listener.fd(), SHUT_RDWR);
        _thread.join();
    }
    int port() const { return _listener.port(); }
    std::string destination;  // what the request header asked for
    std::string problem;      // what the server found wrong with the request

private:
    bool fill(int fd, ByteBuffer& in)
    {
        auto room = in.prepare(64 * 1024);
        const ssize_t n = ::read(fd, room.data(), room.size());
        if (n <= 0)
            return false;
        in.commit(static_cast<std::size_t>(n));
        return true;
    }
    bool sendAll(int fd, const std::vector<std::uint8_t>& data)
    {
        return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    bool openBlock(int fd, ByteBuffer& in, AeadChunkReader& reader, std::size_t size, std::uint8_t* out)
    {
        for (;;) {
            const auto s = reader.openBlock(in, size, out);
            if (s == AeadChunkReader::Status::ready)
                return true;
            if (s == AeadChunkReader::Status::corrupt || !fill(fd, in))
                return false;
        }
    }

    void serve()
    {
        const int fd = _listener.acceptOne();
        if (fd < 0)
            return;
        session(fd);
        ::close(fd);
    }

    void session(int fd)
    {
        const std::size_t saltSize = _method.saltSize();
        ByteBuffer in;
        while (in.size() < saltSize)
            if (!fill(fd, in))
                return;
        const std::vector<std::uint8_t> clientSalt(in.data(), in.data() + saltSize);
        in.consume(saltSize);
        // Identity headers: the first 16 bytes of the next key's hash, one AES block each under a key
        // derived from the identity key and the salt.
        const std::size_t identitySize = 16 * _keys.identity.size();
        while (in.size() < identitySize)
            if (!fill(fd, in))
                return;
        const auto user = _keys.follow([&](std::size_t i) {
            crypto::Block block;
            crypto::AesBlockCipher(derive("shadowsocks 2022 identity subkey", _keys.identity[i], clientSalt))
                .decrypt(in.data() + 16 * i, block.data());
            return block;
        });
        in.consume(identitySize);
        if (!user) {
            problem = "unknown user";
            return;
        }
        AeadChunkReader reader(crypto::Aead(_method.aead, sessionSubkey(*user, clientSalt)), 0xFFFF);
        std::uint8_t fixed[11];
        if (!openBlock(fd, in, reader, sizeof fixed, fixed)) {
            problem = "fixed header does not open";
            return;
        }
        std::uint64_t ts = 0;
        for (int i = 1; i < 9; ++i)
            ts = ts << 8 | fixed[i];
        if (fixed[0] != 0 || ts + 30 < unixSeconds() || ts > unixSeconds() + 30) {
            problem = "bad type or time";
            return;
        }
        std::vector<std::uint8_t> variable(static_cast<std::size_t>(fixed[9] << 8 | fixed[10]));
        if (!openBlock(fd, in, reader, variable.size(), variable.data())) {
            problem = "variable header does not open";
            return;
        }
        const auto address = parseSocksAddress(variable);
        if (!address.address) {
            problem = "no address";
            return;
        }
        destination = address.address->destination.text();
        const std::size_t at = address.address->size;
        const std::size_t padding = static_cast<std::size_t>(variable[at] << 8 | variable[at + 1]);
        if (padding == 0 && at + 2 == variable.size())
            problem = "neither padding nor payload";

        std::vector<std::uint8_t> serverSalt(saltSize);
        crypto::randomBytes(serverSalt);
        AeadChunkWriter writer(crypto::Aead(_method.aead, sessionSubkey(*user, serverSalt)), 0xFFFF);
        const std::string hello = "hello from 2022";
        std::vector<std::uint8_t> header{1};
        const std::uint64_t t = _reply == TcpReply::staleTime ? unixSeconds() - 120 : unixSeconds();
        for (int i = 7; i >= 0; --i)
            header.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
        std::vector<std::uint8_t> salt = clientSalt;
        if (_reply == TcpReply::foreignSalt)
            salt[0] ^= 1;
        header.insert(header.end(), salt.begin(), salt.end());
        header.push_back(0);
        header.push_back(static_cast<std::uint8_t>(hello.size()));
        std::vector<std::uint8_t> out = serverSalt;
        out.resize(saltSize + header.size() + hello.size() + 2 * crypto::kAeadTagSize);
        std::size_t n = saltSize + writer.sealBlock(header, out.data() + saltSize);
        writer.sealBlock(crypto::asBytes(hello), out.data() + n);
        if (!sendAll(fd, out))
            return;
        // Then an echo of every chunk.
        for (;;) {
            const auto s = reader.poll(in);
            if (s == AeadChunkReader::Status::corrupt)
                return;
            if (s == AeadChunkReader::Status::needMore) {
                if (!fill(fd, in))
                    return;
                continue;
            }
            std::vector<std::uint8_t> payload(reader.payloadSize());
            if (!reader.openPayload(in, payload.data()))
                return;
            std::vector<std::uint8_t> sealed(writer.sealedSize(payload.size()));
            writer.seal(payload, sealed.data());
            if (!sendAll(fd, sealed))
                return;
        }
    }

    // A listening socket whose accept can be interrupted by shutdown().
    class Listener
    {
    public:
        explicit Listener(bool) : _fd(::socket(AF_INET, SOCK_STREAM, 0))
        {
            _port = tovra::test::bindLoopback(_fd);
            ::listen(_fd, 4);
        }
        ~Listener() { ::close(_fd); }
        int fd() const { return _fd; }
        int port() const { return _port; }
        int acceptOne() { return ::accept(_fd, nullptr, nullptr); }

    private:
        int _fd;
        int _port = 0;
    };

    const ShadowsocksMethod& _method;
    ServerKeys _keys;
    TcpReply _reply;
    Listener _listener;
    std::thread _thread;
};

}  // namespace tovra::engine::test
