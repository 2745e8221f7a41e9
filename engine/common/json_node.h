#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovra::engine {

// A configuration fault; the message starts with the JSON path of the value at fault.
class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A read-only view of one JSON value and its path from the document root ("outbounds[0].settings").
// Readers check types and throw ConfigError naming the path, so loaders read like the format they check.
// A missing member or null reads as absent.
class JsonNode
{
public:
    JsonNode(const nlohmann::json& value, std::string path) : _v(&value), _path(std::move(path)) {}

    const nlohmann::json& json() const { return *_v; }
    const std::string& path() const { return _path; }
    std::string childPath(std::string_view key) const;

    bool has(std::string_view key) const;  // present and not null
    // The member as a node; absent members give an empty object node at that path.
    JsonNode member(std::string_view key) const;
    JsonNode object(std::string_view key) const;              // must be an object when present
    std::vector<JsonNode> array(std::string_view key) const;  // must be an array when present
    std::vector<JsonNode> elements() const;                   // this node must be an array

    std::string text(std::string_view key, std::string fallback = {}) const;
    std::optional<std::string> optionalText(std::string_view key) const;
    bool boolean(std::string_view key, bool fallback) const;
    std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t min,
                         std::int64_t max) const;
    // A port: a number or a decimal text, 0..65535.
    std::uint16_t port(std::string_view key, std::uint16_t fallback = 0) const;
    // One of `allowed`; anything else is `path: unknown value "x"`.
    std::string choice(std::string_view key, std::string fallback,
                       std::initializer_list<std::string_view> allowed) const;
    // A list of texts; a single text counts as a list of one.
    std::vector<std::string> texts(std::string_view key) const;

    // The node's own value as a text (for array elements).
    std::string asText() const;

    [[noreturn]] void fail(std::string_view message) const;
    [[noreturn]] void failMember(std::string_view key, std::string_view message) const;
    [[noreturn]] void unknownValue(std::string_view key, std::string_view value) const;
    [[noreturn]] void unsupportedValue(std::string_view key, std::string_view value) const;

private:
    const nlohmann::json* _v;
    std::string _path;
};

}  // namespace tovra::engine
