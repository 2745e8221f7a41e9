#include "engine/transport/http_head.h"

#include <algorithm>
#include <cctype>

namespace tovra::engine {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Task<Result<std::string>> readHttpHead(Stream& stream, ByteBuffer& in)
{
    std::size_t searched = 0;
    for (;;) {
        const std::string_view seen(reinterpret_cast<const char*>(in.data()), in.size());
        const auto end = seen.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
        if (end != std::string_view::npos) {
            std::string head(seen.substr(0, end));
            in.consume(end + 4);
            co_return head;
        }
        searched = in.size();
        if (in.size() > kMaxHttpHead)
            co_return Result<std::string>::failure("HTTP response head too large");
        auto room = in.prepare(4096);
        const auto r = co_await stream.readSome(asio::buffer(room.data(), room.size()));
        if (r.ec)
            co_return Result<std::string>::failure(
                r.ec == asio::error::eof ? "connection closed before the HTTP response" : r.ec.message());
        in.commit(r.bytes);
    }
}

int httpStatus(std::string_view head)
{
    if (head.substr(0, 7) != "HTTP/1." || head.size() < 12 || head[8] != ' ')
        return 0;
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(head[i])))
            return 0;
        code = code * 10 + (head[i] - '0');
    }
    return code;
}

std::optional<std::string> httpHeader(std::string_view head, std::string_view name)
{
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 2;
        const std::size_t next = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, next == std::string_view::npos ? head.npos : next - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
        pos = next;
    }
    return std::nullopt;
}

}  // namespace tovra::engine
