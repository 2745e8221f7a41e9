#include "engine/transport/fragment.h"

#include <charconv>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/registry.h"
#include "engine/crypto/digest.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine {

namespace {

std::uint32_t draw(IntRange r)
{
    if (r.hi <= r.lo)
        return r.lo;
    std::uint32_t v = 0;
    crypto::randomBytes(crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return r.lo + v % (r.hi - r.lo + 1);
}

bool isClientHello(const std::uint8_t* p, std::size_t n)
{
    // Record type handshake, version 3.x, then a handshake of type client_hello.
    return n > 5 && p[0] == 0x16 && p[1] == 0x03 && p[5] == 0x01;
}

class FragmentStream final : public LayeredStream
{
public:
    FragmentStream(StreamPtr raw, FragmentOptions options)
        : LayeredStream(std::move(raw)), _options(std::move(options))
    {
    }

    Task<IoResult> readSome(asio::mutable_buffer buffer) override { return _inner->readSome(buffer); }

    Task<IoResult> writeAll(asio::const_buffer buffer) override
    {
        ++_writes;
        const auto* p = static_cast<const std::uint8_t*>(buffer.data());
        const bool split = _options.tlsHello
                               ? (!_helloSeen && isClientHello(p, buffer.size()))
                               : (_writes >= _options.packets.lo && _writes <= _options.packets.hi);
        if (!split)
            co_return co_await _inner->writeAll(buffer);
        _helloSeen = true;
        std::size_t pos = 0;
        std::size_t index = 0;
        for (const std::size_t n : fragmentSizes(buffer.size(), _options.length)) {
            if (index > 0 && !_options.delays.empty()) {
                const auto ms = draw(_options.delays[(index - 1) % _options.delays.size()]);
                if (ms > 0) {
                    asio::steady_timer timer(_inner->executor(), std::chrono::milliseconds(ms));
                    error_code ec;
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
            }
            const auto r = co_await _inner->writeAll(asio::buffer(p + pos, n));
            if (r.ec)
                co_return IoResult{r.ec, pos};
            pos += n;
            ++index;
        }
        co_return IoResult{{}, buffer.size()};
    }

private:
    FragmentOptions _options;
    std::uint32_t _writes = 0;
    bool _helloSeen = false;
};

}  // namespace

bool parseIntRange(const std::string& text, IntRange& out)
{
    const auto dash = text.find('-');
    auto number = [](std::string_view s, std::uint32_t& v) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    const std::string_view t(text);
    if (dash == std::string::npos) {
        if (!number(t, out.lo))
            return false;
        out.hi = out.lo;
        return true;
    }
    return number(t.substr(0, dash), out.lo) && number(t.substr(dash + 1), out.hi) && out.lo <= out.hi;
}

std::vector<std::size_t> fragmentSizes(std::size_t size, IntRange length)
{
    std::vector<std::size_t> sizes;
    const IntRange l{std::max<std::uint32_t>(length.lo, 1), std::max<std::uint32_t>(length.hi, 1)};
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min<std::size_t>(draw(l), left);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

StreamPtr wrapFragment(StreamPtr raw, FragmentOptions options)
{
    return std::make_unique<FragmentStream>(std::move(raw), std::move(options));
}

}  // namespace tovra::engine

namespace tovra::engine {
namespace {

class FragmentMask final : public StreamMask
{
public:
    explicit FragmentMask(FragmentOptions options) : _options(std::move(options)) {}
    StreamPtr wrap(StreamPtr raw) override { return wrapFragment(std::move(raw), _options); }

private:
    FragmentOptions _options;
};

MaskBuilder fragmentMask(const JsonNode& mask)
{
    const JsonNode settings = mask.object("settings");
    FragmentOptions options;
    const std::string packets = settings.text("packets", "tlshello");
    options.tlsHello = packets == "tlshello";
    if (!options.tlsHello && (!parseIntRange(packets, options.packets) || options.packets.lo == 0))
        settings.unknownValue("packets", packets);
    const std::string length = settings.text("length", "10-20");
    if (!parseIntRange(length, options.length) || options.length.lo == 0)
        settings.failMember("length", "expected a size or a range \"a-b\" of sizes above 0");
    for (const auto& delay : settings.texts("delays")) {
        IntRange r;
        if (!parseIntRange(delay, r))
            settings.failMember("delays", "expected milliseconds or ranges \"a-b\"");
        options.delays.push_back(r);
    }
    return [options](TransportEnv&) { return std::make_unique<FragmentMask>(options); };
}

const bool registered = registerTcpMask("fragment", fragmentMask);

}  // namespace
}  // namespace tovra::engine
