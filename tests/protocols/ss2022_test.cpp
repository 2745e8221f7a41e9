// Shadowsocks 2022 against a minimal server written here from the protocol description (no Debian
// package serves 2022-blake3 methods): it checks the client's request header and answers with a
// response header that is correct, carries another salt, or carries a stale time.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"
#include "engine/outbound/aead_chunks.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/shadowsocks_method.h"
#include "tests/protocols/engine_client.h"
#include "tests/protocols/interop_outbounds.h"

namespace tovra::engine::test {
namespace {

enum class Reply
{
    correct,
    foreignSalt,
    staleTime,
};

std::uint64_t now()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class Ss2022Server
{
public:
    Ss2022Server(const ShadowsocksMethod& method, std::vector<std::uint8_t> key, Reply reply)
        : _method(method), _key(std::move(key)), _reply(reply), _listener(false)
    {
        _thread = std::thread([this] { serve(); });
    }
    ~Ss2022Server()
    {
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
        AeadChunkReader reader(crypto::Aead(_method.aead, shadowsocksSessionKey(_method, _key, clientSalt)), 0xFFFF);
        std::uint8_t fixed[11];
        if (!openBlock(fd, in, reader, sizeof fixed, fixed)) {
            problem = "fixed header does not open";
            return;
        }
        std::uint64_t ts = 0;
        for (int i = 1; i < 9; ++i)
            ts = ts << 8 | fixed[i];
        if (fixed[0] != 0 || ts + 30 < now() || ts > now() + 30) {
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
        AeadChunkWriter writer(crypto::Aead(_method.aead, shadowsocksSessionKey(_method, _key, serverSalt)), 0xFFFF);
        const std::string hello = "hello from 2022";
        std::vector<std::uint8_t> header{1};
        const std::uint64_t t = _reply == Reply::staleTime ? now() - 120 : now();
        for (int i = 7; i >= 0; --i)
            header.push_back(static_cast<std::uint8_t>(t >> (8 * i)));
        std::vector<std::uint8_t> salt = clientSalt;
        if (_reply == Reply::foreignSalt)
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
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            socklen_t len = sizeof addr;
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
            _port = ntohs(addr.sin_port);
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
    std::vector<std::uint8_t> _key;
    Reply _reply;
    Listener _listener;
    std::thread _thread;
};

// Reads the greeting, then sends `data` and reads its echo.
Task<std::string> greetingAndEcho(Instance& instance, std::string data)
{
    auto dialed = co_await dial(instance, "example.test", 443);
    if (!dialed)
        co_return "dial: " + dialed.error();
    StreamPtr stream = std::move(dialed.value());
    Deadline deadline(co_await asio::this_coro::executor, std::chrono::seconds(5), [&stream] { stream->close(); });
    std::string got;
    std::vector<char> buf(70000);
    if ((co_await stream->writeAll(asio::buffer(data))).ec)
        co_return "write failed";
    while (got.size() < 15 + data.size()) {
        const auto r = co_await stream->readSome(asio::buffer(buf));
        if (r.ec)
            co_return got + "[" + r.ec.message() + "]";
        got.append(buf.data(), r.bytes);
    }
    co_return got;
}

class Shadowsocks2022 : public ::testing::TestWithParam<const char*>
{
protected:
    std::string run(Reply reply, const std::string& data, std::string* destination = nullptr)
    {
        const ShadowsocksMethod& method = *findShadowsocksMethod(GetParam());
        std::vector<std::uint8_t> key(method.keySize);
        crypto::randomBytes(key);
        Ss2022Server server(method, key, reply);
        EngineWith engine(shadowsocks(server.port(), GetParam(), crypto::toBase64(key)));
        EXPECT_EQ(engine.error, "");
        const auto got = runTask(greetingAndEcho(engine.instance(), data));
        EXPECT_EQ(server.problem, "");
        if (destination)
            *destination = server.destination;
        return got;
    }
};

TEST_P(Shadowsocks2022, RequestHeaderIsAcceptedAndChunksEchoBack)
{
    const std::string data = randomText(200000, 3);
    std::string destination;
    EXPECT_TRUE(run(Reply::correct, data, &destination) == "hello from 2022" + data);
    EXPECT_EQ(destination, "example.test:443");
}

TEST_P(Shadowsocks2022, ResponseForAnotherSaltOrStaleTimeIsRefused)
{
    for (Reply reply : {Reply::foreignSalt, Reply::staleTime}) {
        const auto got = run(reply, "x");
        EXPECT_EQ(got.find("hello"), std::string::npos) << got;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, Shadowsocks2022,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(Shadowsocks2022Config, KeysOfTheWrongSizeOrForSeveralUsersFailToLoad)
{
    const auto error = [](const std::string& method, const std::string& password) {
        auto loaded = loadConfig(json{{"outbounds", json::array({shadowsocks(1, method, password)})}}.dump());
        return loaded ? std::string() : loaded.error();
    };
    const std::string key16 = crypto::toBase64(std::vector<std::uint8_t>(16, 1));
    const std::string key32 = crypto::toBase64(std::vector<std::uint8_t>(32, 1));
    EXPECT_EQ(error("2022-blake3-aes-128-gcm", key16), "");
    EXPECT_NE(error("2022-blake3-aes-256-gcm", key16).find("32-byte"), std::string::npos);
    EXPECT_NE(error("2022-blake3-aes-128-gcm", "not base64!"), "");
    EXPECT_NE(error("2022-blake3-aes-256-gcm", key32 + ":" + key32).find("multi-user"), std::string::npos);
    EXPECT_NE(error("rc4-md5", "x").find("rc4-md5"), std::string::npos);
}

}  // namespace
}  // namespace tovra::engine::test
