#pragma once

// Drives an engine instance built around one outbound, as an application would: an HTTP GET, a sized
// echo, UDP datagrams. Every exchange has a deadline so that a peer that stalls fails the test quickly.

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "engine/common/deadline.h"
#include "engine/crypto/digest.h"
#include "engine/engine.h"
#include "engine/instance/instance.h"
#include "engine/transport/tls.h"
#include "tests/engine/run_task.h"

namespace tovra::engine::test {

using nlohmann::json;

class EngineWith
{
public:
    // `log`: the configuration's "log" object.
    explicit EngineWith(json outbound, json log = {{"loglevel", "warning"}})
    {
        outbound["tag"] = "proxy";
        const json config = {{"log", std::move(log)}, {"outbounds", json::array({outbound})}};
        auto loaded = loadConfig(config.dump());
        if (!loaded) {
            error = loaded.error();
            return;
        }
        auto created = createInstance(loaded.value());
        if (!created) {
            error = created.error();
            return;
        }
        _instance = created.value();
        error = startInstance(*_instance);
    }
    ~EngineWith()
    {
        if (_instance)
            closeInstance(*_instance);
    }
    Instance& instance() { return *_instance; }
    std::string error;

private:
    std::shared_ptr<Instance> _instance;
};

struct Fetched
{
    std::string error;
    int status = 0;
    std::size_t bodySize = 0;
    std::string bodySha256;
};

inline std::string sha256Hex(const std::string& data)
{
    return crypto::toHex(crypto::sha256(crypto::asBytes(data)));
}

// One HTTP/1.1 exchange on a kept-alive connection: the request, then the response head and as many
// body bytes as its Content-Length says. Gives an error text, empty when it went well.
inline Task<std::string> keepAliveGet(Stream& stream, const std::string& path)
{
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: peer.test\r\nUser-Agent: tovra-test\r\n\r\n";
    if (auto w = co_await stream.writeAll(asio::buffer(request)); w.ec)
        co_return "write: " + w.ec.message();
    std::string response;
    std::vector<char> buf(16 * 1024);
    for (;;) {
        const auto end = response.find("\r\n\r\n");
        const auto length = response.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos &&
            response.size() >= end + 4 + std::stoul(response.substr(length + 16)))
            co_return "";
        const auto r = co_await stream.readSome(asio::buffer(buf));
        if (r.ec)
            co_return "read: " + r.ec.message();
        response.append(buf.data(), r.bytes);
    }
}

// GET http://127.0.0.1:port/path through the instance (https:// with `tls`, to a server named
// "dest.test"); HTTP/1.0 so that the end of the body is the end of the stream. `before`: a path fetched
// first on the same connection, as a browser's first small request.
inline Task<Fetched> fetch(Instance& instance, int port, std::string path, std::chrono::seconds limit,
                           std::shared_ptr<TlsClient> tls = nullptr, std::string before = {})
{
    Fetched f;
    auto dialed = co_await dial(instance, "127.0.0.1", static_cast<std::uint16_t>(port));
    if (dialed && tls)
        dialed = co_await tls->connect(std::move(dialed.value()), "dest.test");
    if (!dialed) {
        f.error = dialed.error();
        co_return f;
    }
    StreamPtr stream = std::move(dialed.value());
    Deadline deadline(co_await asio::this_coro::executor, limit, [&stream] { stream->close(); });
    if (!before.empty()) {
        f.error = co_await keepAliveGet(*stream, before);
        if (!f.error.empty())
            co_return f;
    }
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: peer.test\r\nUser-Agent: tovra-test\r\n\r\n";
    if (auto w = co_await stream->writeAll(asio::buffer(request)); w.ec) {
        f.error = "write: " + w.ec.message();
        co_return f;
    }
    std::string head;
    std::vector<char> buf(64 * 1024);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    bool inBody = false;
    for (;;) {
        const auto r = co_await stream->readSome(asio::buffer(buf));
        if (r.ec) {
            if (r.ec != asio::error::eof)
                f.error = deadline.expired() ? "timed out" : "read: " + r.ec.message();
            break;
        }
        std::size_t at = 0;
        if (!inBody) {
            head.append(buf.data(), r.bytes);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            inBody = true;
            at = r.bytes - (head.size() - end - 4);
            head.resize(end);
        }
        EVP_DigestUpdate(sha, buf.data() + at, r.bytes - at);
        f.bodySize += r.bytes - at;
    }
    unsigned char digest[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha, digest, &len);
    EVP_MD_CTX_free(sha);
    f.bodySha256 = crypto::toHex(crypto::Bytes(digest, 32));
    if (head.size() >= 12 && head.rfind("HTTP/1.", 0) == 0)
        f.status = std::stoi(head.substr(9, 3));
    else if (f.error.empty())
        f.error = "no HTTP response";
    co_return f;
}

inline std::string randomText(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Sends `data` to the TCP echo server while reading the echo; gives what came back (or an error text).
inline Task<std::string> echo(Instance& instance, int port, std::string data, std::chrono::seconds limit)
{
    auto dialed = co_await dial(instance, "127.0.0.1", static_cast<std::uint16_t>(port));
    if (!dialed)
        co_return "dial: " + dialed.error();
    std::shared_ptr<Stream> stream(std::move(dialed.value()));
    auto executor = co_await asio::this_coro::executor;
    Deadline deadline(executor, limit, [stream] { stream->close(); });
    auto payload = std::make_shared<std::string>(std::move(data));
    asio::co_spawn(
        executor,
        [stream, payload]() -> Task<void> {
            for (std::size_t pos = 0; pos < payload->size(); pos += 100000) {
                const auto n = std::min<std::size_t>(100000, payload->size() - pos);
                if ((co_await stream->writeAll(asio::buffer(payload->data() + pos, n))).ec)
                    co_return;
            }
        },
        asio::detached);
    std::string back;
    std::vector<char> buf(32 * 1024);
    while (back.size() < payload->size()) {
        const auto r = co_await stream->readSome(asio::buffer(buf));
        if (r.ec)
            co_return back + "\n[read error: " + r.ec.message() + "]";
        back.append(buf.data(), r.bytes);
    }
    stream->close();
    co_return back;
}

// g++ 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Sends datagrams to `to` through the instance, each after the answer to the one before, and gives the
// answers in order (with where each came from, when asked).
inline Task<std::vector<std::string>> udpExchange(Instance& instance, Destination to,
                                                  std::vector<std::string> datagrams,
                                                  std::chrono::seconds limit, std::string& error,
                                                  std::vector<Destination>* sources = nullptr)
{
    Session session;
    session.destination = std::move(to);
    auto opened = co_await instance.dispatcher().openPacket(session);
    std::vector<std::string> back;
    if (!opened) {
        error = opened.error();
        co_return back;
    }
    PacketConnPtr conn = std::move(opened.value());
    {
        Deadline deadline(co_await asio::this_coro::executor, limit, [c = conn.get()] { c->close(); });
        std::vector<char> buf(64 * 1024);
        for (const auto& d : datagrams) {
            if (auto ec = co_await conn->sendTo(asio::buffer(d), session.destination)) {
                error = "send: " + ec.message();
                break;
            }
            // One at a time: UDP may reorder, and the test compares in order.
            Destination from;
            const auto r = co_await conn->receiveFrom(asio::buffer(buf), from);
            if (r.ec) {
                error = "receive: " + r.ec.message();
                break;
            }
            back.emplace_back(buf.data(), r.bytes);
            if (sources)
                sources->push_back(from);
        }
    }
    conn->close();
    co_return back;
}

// Datagrams to the UDP echo server on this port, and what came back, in order.
inline Task<std::vector<std::string>> udpEcho(Instance& instance, int port,
                                              std::vector<std::string> datagrams, std::chrono::seconds limit,
                                              std::string& error)
{
    auto back = co_await udpExchange(
        instance, Destination::parse("127.0.0.1", static_cast<std::uint16_t>(port), Network::udp),
        std::move(datagrams), limit, error);
    co_return back;
}
#pragma GCC diagnostic pop

}  // namespace tovra::engine::test
