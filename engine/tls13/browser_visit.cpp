#include "engine/tls13/browser_visit.h"

#include "engine/common/deadline.h"
#include "engine/crypto/digest.h"

namespace tovra::engine::tls13 {

namespace {

constexpr std::size_t kReadCap = 256 * 1024;

// An HPACK string or integer with an n-bit prefix (RFC 7541 5.1), without Huffman coding.
void hpackInteger(WireWriter& w, std::uint8_t first, int prefixBits, std::size_t value)
{
    const std::size_t max = (std::size_t(1) << prefixBits) - 1;
    if (value < max) {
        w.u8(static_cast<std::uint8_t>(first | value));
        return;
    }
    w.u8(static_cast<std::uint8_t>(first | max));
    for (value -= max; value >= 128; value >>= 7)
        w.u8(static_cast<std::uint8_t>(value % 128 + 128));
    w.u8(static_cast<std::uint8_t>(value));
}

// A header "without indexing" whose name is in the static table.
void hpackHeader(WireWriter& w, std::size_t nameIndex, std::string_view value)
{
    hpackInteger(w, 0x00, 4, nameIndex);
    hpackInteger(w, 0x00, 7, value.size());
    w.text(value);
}

void frameHeader(WireWriter& w, std::size_t length, std::uint8_t type, std::uint8_t flags,
                 std::uint32_t stream)
{
    w.u24(static_cast<std::uint32_t>(length));
    w.u8(type);
    w.u8(flags);
    w.u16(static_cast<std::uint16_t>(stream >> 16));
    w.u16(static_cast<std::uint16_t>(stream));
}

ByteVector http2Request(const HelloShape& shape, const std::string& host, const std::string& path)
{
    ByteVector headers;
    WireWriter h(headers);
    h.u8(0x82);               // :method GET
    h.u8(0x87);               // :scheme https
    hpackHeader(h, 1, host);  // :authority
    hpackHeader(h, 4, path);  // :path
    hpackHeader(h, 58, shape.userAgent);
    hpackHeader(h, 19, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    hpackHeader(h, 16, "gzip, deflate, br");
    hpackHeader(h, 17, "en-US,en;q=0.9");

    ByteVector out;
    WireWriter w(out);
    w.text("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    const std::pair<std::uint16_t, std::uint32_t> settings[] = {
        {1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}};
    frameHeader(w, std::size(settings) * 6, 4, 0, 0);
    for (const auto& [id, value] : settings) {
        w.u16(id);
        w.u16(static_cast<std::uint16_t>(value >> 16));
        w.u16(static_cast<std::uint16_t>(value));
    }
    frameHeader(w, 4, 8, 0, 0);  // WINDOW_UPDATE of the connection
    w.u16(0x00ee);
    w.u16(0xff01);
    frameHeader(w, headers.size(), 1, 0x05, 1);  // HEADERS, END_STREAM | END_HEADERS
    w.bytes(headers);
    return out;
}

ByteVector http1Request(const HelloShape& shape, const std::string& host, const std::string& path)
{
    const std::string text =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + std::string(shape.userAgent) +
        "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\nConnection: close\r\n\r\n";
    return ByteVector(text.begin(), text.end());
}

// Whether the HTTP/2 bytes so far end stream 1; acknowledges the server's SETTINGS on the way.
struct Http2Reader
{
    ByteVector pending;
    std::size_t at = 0;
    bool settingsToAck = false;

    bool feed(Bytes data)
    {
        pending.insert(pending.end(), data.begin(), data.end());
        while (pending.size() - at >= 9) {
            const std::uint8_t* f = pending.data() + at;
            const std::size_t length = std::size_t(f[0]) << 16 | std::size_t(f[1]) << 8 | f[2];
            if (pending.size() - at < 9 + length)
                break;
            const std::uint8_t type = f[3], flags = f[4];
            const std::uint32_t stream =
                (std::uint32_t(f[5]) << 24 | std::uint32_t(f[6]) << 16 | std::uint32_t(f[7]) << 8 | f[8]) &
                0x7fffffff;
            at += 9 + length;
            if (type == 4 && !(flags & 1))
                settingsToAck = true;
            if (stream == 1 && (type == 0 || type == 1) && (flags & 1))
                return true;
            if (type == 7 || (stream == 1 && type == 3))  // GOAWAY, RST_STREAM
                return true;
        }
        return false;
    }
};

}  // namespace

Task<void> visitAsBrowser(ClientStream& stream, const HelloShape& shape, const std::string& host,
                          const std::string& path, std::chrono::steady_clock::duration limit)
{
    Deadline deadline(stream.executor(), limit, [&stream] { stream.close(); });
    const bool h2 = stream.alpn() == "h2";
    const std::string target = path.empty() ? "/" : path;
    const ByteVector request = h2 ? http2Request(shape, host, target) : http1Request(shape, host, target);
    const IoResult sent = co_await stream.writeAll(asio::buffer(request));
    if (!sent.ec) {
        Http2Reader reader;
        std::vector<std::uint8_t> buffer(16 * 1024);
        for (std::size_t total = 0; total < kReadCap;) {
            const IoResult r = co_await stream.readSome(asio::buffer(buffer));
            if (r.ec)
                break;
            total += r.bytes;
            if (h2 && reader.feed(Bytes(buffer.data(), r.bytes)))
                break;
            if (h2 && reader.settingsToAck) {
                reader.settingsToAck = false;
                const std::uint8_t ack[] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
                if ((co_await stream.writeAll(asio::buffer(ack))).ec)
                    break;
            }
        }
    }
    stream.close();
}

}  // namespace tovra::engine::tls13
