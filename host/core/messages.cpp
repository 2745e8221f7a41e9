#include "host/core/messages.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/common/outside_json.h"

namespace tovra::host {

using nlohmann::ordered_json;

namespace {

bool readInt(const ordered_json& object, const char* key, std::int64_t& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    if (it->is_number_integer()) {  // also true for unsigned values, hence checked second
        out = it->get<std::int64_t>();
        return true;
    }
    return false;
}

bool readText(const ordered_json& object, const char* key, std::string& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line)
{
    const auto json = parseOutsideJsonOrDiscard<ordered_json>(line);
    if (!json.is_object())
        return std::nullopt;  // also covers a parse failure (discarded value)
    Request r;
    const bool ok = readInt(json, "id", r.id) && readText(json, "cmd", r.cmd) &&
                    readText(json, "config", r.config) && readInt(json, "timeout", r.timeout) &&
                    readText(json, "url", r.url) && readText(json, "headers", r.headers);
    if (!ok)
        return std::nullopt;
    return r;
}

std::string encodeResponseLine(Response response)
{
    ordered_json json;
    json["id"] = response.id;
    json["ok"] = response.ok;
    if (!response.error.empty())
        json["error"] = std::move(response.error);
    if (response.ms != 0)
        json["ms"] = response.ms;
    if (!response.result.empty())
        json["result"] = std::move(response.result);
    if (response.running)
        json["running"] = true;
    auto line = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += '\n';
    return line;
}

}  // namespace tovra::host
