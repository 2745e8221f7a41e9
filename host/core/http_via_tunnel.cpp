#include "host/core/http_via_tunnel.h"

#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "engine/engine.h"
#include "engine/transport/tls_trust.h"
#include "host/core/engine_stream_adapter.h"

namespace tovra::host {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using engine::error_code;
using engine::Task;

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr char kUserAgent[] = "vpnhost/1.0";

asio::ssl::context& sharedTlsContext()
{
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        engine::loadSystemTrust(c.native_handle());
        c.set_verify_mode(asio::ssl::verify_peer);
        static const unsigned char alpn[] = "\x08http/1.1";
        SSL_CTX_set_alpn_protos(c.native_handle(), alpn, sizeof alpn - 1);
        return c;
    }();
    return context;
}

std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string text(boost::beast::string_view s)
{
    return std::string(s.data(), s.size());
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials go along on a redirect only to the same host or one of its subdomains.
bool keepsCredentials(const std::string& from, const std::string& to)
{
    return to == from ||
           (to.size() > from.size() && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
            to[to.size() - from.size() - 1] == '.');
}

struct Connection
{
    explicit Connection(engine::StreamPtr s) : stream(std::move(s)), adapter(*stream) {}
    ~Connection() { stream->close(); }

    std::string key;
    engine::StreamPtr stream;
    EngineStreamAdapter adapter;
    std::optional<asio::ssl::stream<EngineStreamAdapter&>> tls;
    boost::beast::flat_buffer buffer;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// One get() in flight: the caller waits on it until done or until its time is up.
struct Pending
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    HttpOutcome outcome;
    ConnectionPtr active;  // closed if the caller gives up

    // False when the caller has given up already; the connection is then closed.
    bool use(const ConnectionPtr& connection)
    {
        std::lock_guard lock(mutex);
        if (abandoned) {
            closeOnItsExecutor(connection);
            return false;
        }
        active = connection;
        return true;
    }
    // False when the caller gave up meanwhile: the connection is closed and must not be kept.
    bool release()
    {
        std::lock_guard lock(mutex);
        active.reset();
        return !abandoned;
    }
    static void closeOnItsExecutor(const ConnectionPtr& c)
    {
        asio::post(c->stream->executor(), [c] { c->stream->close(); });
    }
};

// The result of one request on one connection.
struct Hop
{
    std::optional<HttpResponse> response;
    std::string error;
    bool beforeResponse = false;  // failed before any response byte: a stale idle connection
    bool reusable = false;
    std::string location;

    static Hop failure(std::string error, bool beforeResponse)
    {
        Hop hop;
        hop.error = std::move(error);
        hop.beforeResponse = beforeResponse;
        return hop;
    }
};

}  // namespace

struct TunnelHttpClient::State
{
    std::shared_ptr<engine::Instance> instance;
    // The engine uses a stream only on the executor it was dialled from: all of this client's work,
    // idle connections included, stays on one strand.
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(engine::ioContext());
    std::mutex mutex;
    std::vector<ConnectionPtr> idle;

    ConnectionPtr takeIdle(const std::string& key)
    {
        std::lock_guard lock(mutex);
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if ((*it)->key == key) {
                auto c = std::move(*it);
                idle.erase(it);
                return c;
            }
        }
        return nullptr;
    }
    void putIdle(ConnectionPtr c)
    {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(c));
    }
};

namespace {

using State = TunnelHttpClient::State;

Task<Hop> connect(State& state, Pending& pending, const HttpUrl& url, ConnectionPtr& out)
{
    auto dialed = co_await engine::dial(*state.instance, url.host, url.port);
    if (!dialed)
        co_return Hop::failure("dial tcp " + url.hostHeader() + ": " + dialed.error(), true);
    auto c = std::make_shared<Connection>(std::move(dialed.value()));
    if (!pending.use(c))
        co_return Hop::failure("request abandoned", true);
    if (url.tls()) {
        c->tls.emplace(c->adapter, sharedTlsContext());
        SSL* ssl = c->tls->native_handle();
        error_code notIp;
        asio::ip::make_address(url.host, notIp);
        if (notIp) {
            SSL_set_tlsext_host_name(ssl, url.host.c_str());
            SSL_set1_host(ssl, url.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
        }
        error_code ec;
        co_await c->tls->async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return Hop::failure("tls: " + ec.message(), true);
    }
    out = std::move(c);
    co_return Hop{};
}

template <class Stream>
Task<Hop> transact(Stream& stream, Connection& c, const HttpUrl& url, const HeaderList& headers,
                   BodyMode mode, std::size_t limit)
{
    http::request<http::empty_body> request{http::verb::get, url.target(), 11};
    request.set(http::field::host, url.hostHeader());
    for (const auto& [name, value] : headers)
        request.set(name, value);
    if (!url.userinfo.empty() && request.find(http::field::authorization) == request.end())
        request.set(http::field::authorization, "Basic " + base64(decodeUserinfo(url.userinfo)));
    if (request.find(http::field::user_agent) == request.end())
        request.set(http::field::user_agent, kUserAgent);

    error_code ec;
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return Hop::failure(ec.message(), true);

    http::response_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Beast 1.74 treats boost::none as a limit of nothing: ask for the largest limit instead.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return Hop::failure(ec.message(), !parser.got_some());

    Hop hop;
    HttpResponse& response = hop.response.emplace();
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get())
        response.headers.emplace_back(text(field.name_string()), text(field.value()));
    if (isRedirect(response.status)) {
        if (const auto it = parser.get().find(http::field::location); it != parser.get().end()) {
            hop.location = text(it->value());
            co_return hop;  // its body is of no interest; the connection goes
        }
    }
    if (mode == BodyMode::Keep && parser.content_length())
        response.body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*parser.content_length(), limit)));
    if (mode != BodyMode::Skip) {
        std::array<char, 64 * 1024> chunk;
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            co_await http::async_read(stream, c.buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t got = chunk.size() - body.size;
            if (mode == BodyMode::Keep)
                response.body.append(chunk.data(), std::min(got, limit - response.body.size()));
            if (ec == http::error::need_buffer) {
                ec = {};
            } else if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
                error_code ignored;
                parser.put_eof(ignored);  // a body that ends with the connection, closed without TLS goodbye
                ec = {};
            }
            if (ec)
                co_return Hop::failure(ec.message(), false);
            if (mode == BodyMode::Keep && response.body.size() >= limit)
                break;
        }
    }
    hop.reusable = parser.is_done() && parser.keep_alive();
    co_return hop;
}

// One request to `url`, on an idle connection to the same origin if there is one.
Task<Hop> exchange(State& state, Pending& pending, const HttpUrl& url, const HeaderList& headers,
                   BodyMode mode, std::size_t limit)
{
    const std::string key = url.scheme + "://" + url.hostHeader();
    for (;;) {
        ConnectionPtr c = state.takeIdle(key);
        const bool reused = c != nullptr;
        if (!reused) {
            auto failed = co_await connect(state, pending, url, c);
            if (!c)
                co_return failed;
            c->key = key;
        } else if (!pending.use(c)) {
            co_return Hop::failure("request abandoned", true);
        }
        Hop hop;
        if (c->tls)
            hop = co_await transact(*c->tls, *c, url, headers, mode, limit);
        else
            hop = co_await transact(c->adapter, *c, url, headers, mode, limit);
        const bool stillWanted = pending.release();
        if (!hop.response && hop.beforeResponse && reused && stillWanted)
            continue;  // the server closed the idle connection meanwhile
        if (hop.reusable && stillWanted)
            state.putIdle(std::move(c));
        co_return hop;
    }
}

Task<HttpOutcome> follow(State& state, Pending& pending, HttpUrl url, HeaderList headers, BodyMode mode,
                         std::size_t limit)
{
    for (int redirects = 0;; ++redirects) {
        Hop hop = co_await exchange(state, pending, url, headers, mode, limit);
        if (!hop.response)
            co_return HttpOutcome{std::nullopt, "Get \"" + url.text() + "\": " + hop.error};
        if (hop.location.empty())
            co_return HttpOutcome{std::move(hop.response), {}};
        if (redirects == kMaxRedirects)
            co_return HttpOutcome{std::nullopt, "Get \"" + url.text() + "\": stopped after 10 redirects"};
        auto next = resolveReference(url, hop.location);
        if (!next.url)
            co_return HttpOutcome{std::nullopt, "Get \"" + url.text() + "\": bad Location: " + next.error};
        if (!keepsCredentials(url.host, next.url->host)) {
            std::erase_if(headers, [](const auto& h) {
                return h.first == "Authorization" || h.first == "Www-Authenticate" || h.first == "Cookie" ||
                       h.first == "Cookie2";
            });
        }
        url = std::move(*next.url);
    }
}

Task<void> run(std::shared_ptr<State> state, std::shared_ptr<Pending> pending, HttpUrl url,
               HeaderList headers, BodyMode mode, std::size_t limit)
{
    HttpOutcome outcome;
    try {
        outcome = co_await follow(*state, *pending, std::move(url), std::move(headers), mode, limit);
    } catch (const std::exception& e) {
        outcome = {std::nullopt, e.what()};
    }
    std::lock_guard lock(pending->mutex);
    pending->outcome = std::move(outcome);
    pending->done = true;
    pending->finished.notify_all();
}

}  // namespace

TunnelHttpClient::TunnelHttpClient(std::shared_ptr<engine::Instance> instance,
                                   std::chrono::milliseconds timeout)
    : _state(std::make_shared<State>()), _timeout(timeout)
{
    _state->instance = std::move(instance);
}

TunnelHttpClient::~TunnelHttpClient()
{
    std::vector<ConnectionPtr> idle;
    {
        std::lock_guard lock(_state->mutex);
        idle.swap(_state->idle);
    }
    // Closed where they live.
    asio::post(_state->strand, [idle = std::move(idle)] {});
}

HttpOutcome TunnelHttpClient::get(const HttpUrl& url, const HeaderList& headers, BodyMode body,
                                  std::size_t bodyLimit)
{
    auto pending = std::make_shared<Pending>();
    asio::co_spawn(_state->strand, run(_state, pending, url, headers, body, bodyLimit), asio::detached);
    std::unique_lock lock(pending->mutex);
    if (pending->finished.wait_for(lock, _timeout, [&] { return pending->done; }))
        return std::move(pending->outcome);
    pending->abandoned = true;
    if (pending->active)
        Pending::closeOnItsExecutor(pending->active);
    return {std::nullopt,
            "Get \"" + url.text() + "\": timed out after " + std::to_string(_timeout.count()) + " ms"};
}

std::unique_ptr<TunnelHttpClient> httpViaTunnel(std::shared_ptr<engine::Instance> instance,
                                                std::chrono::milliseconds timeout)
{
    return std::make_unique<TunnelHttpClient>(std::move(instance), timeout);
}

}  // namespace tovra::host
