// vpnhost's request input on any bytes: the line framing splits them as a plain split would, whatever the
// read sizes; every line decodes or is skipped; a decoded request's reply is one JSON line; its fetch URL and
// headers parse or are refused, and what parses writes out again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "host/core/http_headers.h"
#include "host/core/http_url.h"
#include "host/core/line_reader.h"
#include "host/core/messages.h"

namespace {

using namespace tovra::host;

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The lines a reader must give for `input`: split at "\n", one "\r" before it dropped, a last line
// without "\n" kept, and nothing from the first line longer than `maxLine` on.
std::vector<std::string> plainSplit(std::string_view input, std::size_t maxLine)
{
    std::vector<std::string> lines;
    while (!input.empty()) {
        const auto newline = input.find('\n');
        auto line = input.substr(0, newline);
        if (line.size() > maxLine)
            break;
        input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

void checkUrl(const std::string& text, std::string_view reference)
{
    const auto parsed = parseHttpUrl(text);
    check(parsed.url.has_value() != !parsed.error.empty());
    if (!parsed.url)
        return;
    const HttpUrl& url = *parsed.url;
    const auto again = parseHttpUrl(url.text());
    check(again.url && again.url->text() == url.text());
    (void)url.target();
    (void)decodeUserinfo(url.userinfo);
    if (const auto resolved = resolveReference(url, reference); resolved.url)
        check(parseHttpUrl(resolved.url->text()).url.has_value());
}

void checkHeaders(const Request& request)
{
    HeaderList headers;
    for (auto& [name, value] : decodeHeaderObject(request.headers)) {
        if (!validHeaderName(name) || !validHeaderValue(value))
            continue;
        headers.emplace_back(canonicalHeaderName(name), value);
    }
    const auto result =
        nlohmann::json::parse(encodeFetchResult(200, headers, request.config), nullptr, false);
    check(result.is_object() && result.size() == 3);
}

// The reply vpnhost would write: one line of one JSON object carrying the request's id.
void checkReply(const Request& request)
{
    Response response;
    response.id = request.id;
    response.ok = request.timeout % 2 == 0;
    response.error = request.cmd;
    response.ms = request.timeout;
    response.result = request.config;
    response.running = !request.url.empty();
    const std::string line = encodeResponseLine(response);
    check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
    const auto json = nlohmann::json::parse(line, nullptr, false);
    check(json.is_object() && json.value("id", std::int64_t(-1)) == request.id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const auto initialBuffer = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
    const auto maxLine = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
    auto readSize = provider.ConsumeIntegral<std::uint32_t>();
    const std::string input = provider.ConsumeRemainingBytesAsString();

    std::size_t offset = 0;
    LineReader reader(
        [&](char* out, std::size_t room) -> std::ptrdiff_t {
            readSize = readSize * 1103515245u + 12345u;  // read sizes from the input, 1..31 bytes
            const std::size_t n =
                std::min({room, std::size_t(1 + (readSize >> 16) % 31), input.size() - offset});
            std::memcpy(out, input.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        },
        initialBuffer, maxLine);

    std::vector<std::string> lines;
    while (const auto line = reader.next()) {
        lines.emplace_back(*line);
        const auto request = decodeRequest(*line);
        if (!request)
            continue;
        checkReply(*request);
        checkUrl(request->url, request->config);
        checkHeaders(*request);
    }
    check(!reader.next());
    check(lines == plainSplit(input, maxLine));
    return 0;
}
