// DNS over HTTPS (RFC 8484): POST of the wire-form query with Content-Type application/dns-message,
// over HTTP/1.1 and TLS, one connection per exchange.

#include "engine/dns/doh.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/dispatcher.h"
#include "engine/common/deadline.h"
#include "engine/common/destination.h"
#include "engine/common/task_group.h"
#include "engine/transport/tcp_stream.h"
#include "engine/transport/tls.h"

namespace tovra::engine {
namespace {

constexpr std::size_t kMaxResponse = 70 * 1024;

struct DohUrl
{
    bool local = false;
    std::string host;
    std::uint16_t port = 443;
    std::string path = "/dns-query";
};

std::optional<DohUrl> parseUrl(const std::string& url)
{
    DohUrl u;
    std::string rest;
    if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else if (url.rfind("https+local://", 0) == 0) {
        u.local = true;
        rest = url.substr(14);
    } else
        return std::nullopt;
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos)
        u.path = rest.substr(slash);
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        unsigned port = 0;
        auto digits = std::string_view(authority).substr(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return std::nullopt;
        u.port = std::uint16_t(port);
        authority = authority.substr(0, colon);
    }
    if (authority.size() >= 2 && authority.front() == '[')
        authority = authority.substr(1, authority.size() - 2);
    if (authority.empty())
        return std::nullopt;
    u.host = authority;
    return u;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The body of a complete HTTP/1.1 response, or why there is none.
Result<std::string> responseBody(const std::string& response)
{
    using R = Result<std::string>;
    auto headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return R::failure("incomplete HTTP response");
    std::string head = lower(response.substr(0, headEnd));
    if (head.rfind("http/1.", 0) != 0 || head.size() < 12)
        return R::failure("not an HTTP response");
    if (head.substr(9, 3) != "200")
        return R::failure("HTTP status " + head.substr(9, 3));
    std::string body = response.substr(headEnd + 4);
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::string out;
        for (std::size_t p = 0;;) {
            auto lineEnd = body.find("\r\n", p);
            if (lineEnd == std::string::npos)
                return R::failure("broken chunked body");
            std::size_t size = 0;
            std::from_chars(body.data() + p, body.data() + lineEnd, size, 16);
            if (size == 0)
                return out;
            if (lineEnd + 2 + size > body.size())
                return R::failure("broken chunked body");
            out.append(body, lineEnd + 2, size);
            p = lineEnd + 2 + size + 2;
        }
    }
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        std::size_t length = 0;
        std::size_t start = head.find_first_not_of(' ', at + 17);
        std::from_chars(head.data() + start, head.data() + head.size(), length);
        if (body.size() < length)
            return R::failure("body cut short");
        body.resize(length);
    }
    return body;
}

// Checked against the system's trust store and the URL's host, as the "tls" security does with no options.
std::shared_ptr<TlsClient> dohTlsClient()
{
    TlsOptions options;
    options.alpn = {"http/1.1"};
    return TlsClient::create(std::move(options)).value();
}

}  // namespace

std::string dohHostOf(const std::string& url)
{
    auto u = parseUrl(url);
    return u ? lower(u->host) : std::string();
}

Task<Result<std::string>> dohExchange(const std::string& url, const std::string& query,
                                      Dispatcher* dispatcher, TaskGroup& tasks,
                                      std::chrono::milliseconds limit)
{
    using R = Result<std::string>;
    auto u = parseUrl(url);
    if (!u)
        co_return R::failure(url + ": not a DNS-over-HTTPS URL");
    static const auto client = dohTlsClient();
    auto executor = co_await asio::this_coro::executor;
    Destination server = Destination::parse(u->host, u->port);

    Result<StreamPtr> opened = Result<StreamPtr>::failure("");
    if (dispatcher && !u->local) {
        Session session;
        session.destination = server;
        session.inboundTag = "dns";
        opened = co_await dispatcher->open(std::move(session));
    } else {
        opened = co_await connectTcp(server, defaultResolver(), tasks, limit);
    }
    if (!opened)
        co_return R::failure(opened.error());

    StreamPtr stream;
    auto hook = tasks.onClose(executor, [&] {
        if (stream)
            stream->close();
    });
    StreamPtr raw = std::move(opened.value());
    Stream* rawView = raw.get();
    Deadline deadline(executor, limit, [&] { (stream ? stream.get() : rawView)->close(); });
    auto secured = co_await client->connect(std::move(raw), u->host);
    if (!secured)
        co_return R::failure(u->host + ": " + secured.error());
    stream = std::move(secured.value());

    std::string request = "POST " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                          "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                          "Content-Length: " +
                          std::to_string(query.size()) + "\r\nConnection: close\r\n\r\n" + query;
    if ((co_await stream->writeAll(asio::buffer(request))).ec)
        co_return R::failure(url + ": request not sent");
    std::string response;
    char buffer[8192];
    while (response.size() < kMaxResponse) {
        IoResult r = co_await stream->readSome(asio::buffer(buffer));
        if (r.ec)
            break;
        response.append(buffer, r.bytes);
    }
    stream->close();
    if (deadline.expired())
        co_return R::failure(url + ": no answer");
    auto body = responseBody(response);
    if (!body)
        co_return R::failure(url + ": " + body.error());
    co_return body;
}

}  // namespace tovra::engine
