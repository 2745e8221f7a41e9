#include "host/core/http_headers.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "engine/common/outside_json.h"

namespace tovra::host {

std::string canonicalHeaderName(std::string_view name)
{
    std::string out(name);
    bool upper = true;
    for (auto& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
        upper = ch == '-';
    }
    return out;
}

HeaderList decodeHeaderObject(std::string_view json)
{
    const auto object = parseOutsideJsonOrDiscard<nlohmann::ordered_json>(json);
    HeaderList entries;
    if (!object.is_object())
        return entries;
    for (const auto& [name, value] : object.items()) {
        if (value.is_string())
            entries.emplace_back(name, value.get<std::string>());
        else if (value.is_null())
            entries.emplace_back(name, std::string());
    }
    return entries;
}

bool validHeaderName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    });
}

bool validHeaderValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

std::string encodeFetchResult(int status, const HeaderList& headers, std::string body)
{
    // Plain json sorts keys, so the object always reads body, headers, status.
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [name, value] : headers) {
        std::string key(name);
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!names.contains(key))
            names[key] = value;
    }
    nlohmann::json result;
    result["body"] = std::move(body);
    result["headers"] = std::move(names);
    result["status"] = status;
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovra::host
