#pragma once

// The line protocol of vpnhost: one JSON request per input line, one JSON reply per output line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::host {

struct Request
{
    std::int64_t id = 0;
    std::string cmd;
    std::string config;
    std::int64_t timeout = 0;  // milliseconds
    std::string url;
    std::string headers;  // a JSON object as text
};

struct Response
{
    std::int64_t id = 0;
    bool ok = false;
    std::string error;
    std::int64_t ms = 0;
    std::string result;
    bool running = false;
};

// None when the line is not a JSON object or a known key holds a value of the wrong type.
// Missing keys and nulls leave a field empty; unknown keys are ignored.
std::optional<Request> decodeRequest(std::string_view line);

// One JSON object with the keys in protocol order, empty fields left out, and a "\n". Texts are taken
// over rather than copied (a fetch result can be megabytes).
std::string encodeResponseLine(Response response);

}  // namespace tovra::host
