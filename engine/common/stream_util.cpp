#include "engine/common/stream_util.h"

#include <array>

#include "engine/common/big_endian.h"

namespace tovra::engine {

Task<IoResult> readExactly(Stream& stream, asio::mutable_buffer buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        IoResult r = co_await stream.readSome(buffer + done);
        if (r.ec)
            co_return IoResult{r.ec, done};
        done += r.bytes;
    }
    co_return IoResult{{}, done};
}

Task<error_code> exchange(Stream& stream, asio::const_buffer request, asio::mutable_buffer reply)
{
    IoResult w = co_await stream.writeAll(request);
    if (w.ec)
        co_return w.ec;
    IoResult r = co_await readExactly(stream, reply);
    co_return r.ec;
}

bool appendSocksAddress(std::string& out, const Destination& d)
{
    if (d.isDomain()) {
        if (d.domain.size() > 255)
            return false;
        out.push_back(char(3));
        out.push_back(char(d.domain.size()));
        out += d.domain;
    } else if (d.ip.is_v4()) {
        out.push_back(char(1));
        auto b = d.ip.to_v4().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        out.push_back(char(4));
        auto b = d.ip.to_v6().to_bytes();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    appendBigEndian(out, d.port);
    return true;
}

Task<SocksAddressRead> readSocksAddress(Stream& stream)
{
    SocksAddressRead out;
    std::array<std::uint8_t, 258> b{};
    IoResult r = co_await readExactly(stream, asio::buffer(b.data(), 1));
    if (r.ec) {
        out.ec = r.ec;
        co_return out;
    }
    std::uint8_t type = b[0];
    std::size_t length = type == 1 ? 4 : type == 4 ? 16 : 0;
    if (type == 3) {
        r = co_await readExactly(stream, asio::buffer(b.data(), 1));
        if (r.ec) {
            out.ec = r.ec;
            co_return out;
        }
        length = b[0];
    } else if (length == 0) {
        out.ec = make_error_code(asio::error::invalid_argument);
        co_return out;
    }
    r = co_await readExactly(stream, asio::buffer(b.data(), length + 2));
    if (r.ec) {
        out.ec = r.ec;
        co_return out;
    }
    std::uint16_t port = readBigEndian<std::uint16_t>(b.data() + length);
    if (type == 1) {
        asio::ip::address_v4::bytes_type v4;
        std::copy_n(b.begin(), 4, v4.begin());
        out.destination = Destination::fromIp(asio::ip::address_v4(v4), port);
    } else if (type == 4) {
        asio::ip::address_v6::bytes_type v6;
        std::copy_n(b.begin(), 16, v6.begin());
        out.destination = Destination::fromIp(asio::ip::address_v6(v6), port);
    } else {
        out.destination =
            Destination::parse(std::string(reinterpret_cast<const char*>(b.data()), length), port);
    }
    co_return out;
}

}  // namespace tovra::engine
