#include "engine/common/json_node.h"

#include <charconv>
#include <limits>

namespace tovra::engine {
namespace {

const nlohmann::json& emptyObject()
{
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

}  // namespace

std::string JsonNode::childPath(std::string_view key) const
{
    return _path.empty() ? std::string(key) : _path + "." + std::string(key);
}

bool JsonNode::has(std::string_view key) const
{
    if (!_v->is_object())
        return false;
    auto it = _v->find(key);
    return it != _v->end() && !it->is_null();
}

JsonNode JsonNode::member(std::string_view key) const
{
    if (!has(key))
        return JsonNode(emptyObject(), childPath(key));
    return JsonNode(_v->find(key).value(), childPath(key));
}

JsonNode JsonNode::object(std::string_view key) const
{
    JsonNode node = member(key);
    if (!node.json().is_object())
        failMember(key, "expected object");
    return node;
}

std::vector<JsonNode> JsonNode::array(std::string_view key) const
{
    if (!has(key))
        return {};
    return member(key).elements();
}

std::vector<JsonNode> JsonNode::elements() const
{
    if (!_v->is_array())
        fail("expected array");
    std::vector<JsonNode> out;
    out.reserve(_v->size());
    for (std::size_t i = 0; i < _v->size(); ++i)
        out.emplace_back((*_v)[i], _path + "[" + std::to_string(i) + "]");
    return out;
}

std::string JsonNode::text(std::string_view key, std::string fallback) const
{
    return optionalText(key).value_or(std::move(fallback));
}

std::optional<std::string> JsonNode::optionalText(std::string_view key) const
{
    if (!has(key))
        return std::nullopt;
    const auto& v = _v->find(key).value();
    if (!v.is_string())
        failMember(key, "expected string");
    return v.get<std::string>();
}

bool JsonNode::boolean(std::string_view key, bool fallback) const
{
    if (!has(key))
        return fallback;
    const auto& v = _v->find(key).value();
    if (!v.is_boolean())
        failMember(key, "expected boolean");
    return v.get<bool>();
}

std::int64_t JsonNode::integer(std::string_view key, std::int64_t fallback, std::int64_t min,
                               std::int64_t max) const
{
    if (!has(key))
        return fallback;
    const auto& v = _v->find(key).value();
    if (!v.is_number_integer())
        failMember(key, "expected integer");
    std::int64_t n = v.is_number_unsigned() &&
                             v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : v.get<std::int64_t>();
    if (n < min || n > max)
        failMember(key, "out of range " + std::to_string(min) + ".." + std::to_string(max));
    return n;
}

std::uint16_t JsonNode::port(std::string_view key, std::uint16_t fallback) const
{
    if (!has(key))
        return fallback;
    const auto& v = _v->find(key).value();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        unsigned n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size() || s.empty() || n > 65535)
            failMember(key, "invalid port \"" + s + "\"");
        return std::uint16_t(n);
    }
    return std::uint16_t(integer(key, fallback, 0, 65535));
}

std::string JsonNode::choice(std::string_view key, std::string fallback,
                             std::initializer_list<std::string_view> allowed) const
{
    std::string value = text(key, std::move(fallback));
    for (auto a : allowed)
        if (a == value)
            return value;
    unknownValue(key, value);
}

std::vector<std::string> JsonNode::texts(std::string_view key) const
{
    if (!has(key))
        return {};
    JsonNode node = member(key);
    if (node.json().is_string())
        return {node.json().get<std::string>()};
    std::vector<std::string> out;
    for (const auto& e : node.elements())
        out.push_back(e.asText());
    return out;
}

std::string JsonNode::asText() const
{
    if (!_v->is_string())
        fail("expected string");
    return _v->get<std::string>();
}

void JsonNode::fail(std::string_view message) const
{
    throw ConfigError((_path.empty() ? std::string() : _path + ": ") + std::string(message));
}

void JsonNode::failMember(std::string_view key, std::string_view message) const
{
    throw ConfigError(childPath(key) + ": " + std::string(message));
}

void JsonNode::unknownValue(std::string_view key, std::string_view value) const
{
    failMember(key, "unknown value \"" + std::string(value) + "\"");
}

void JsonNode::unsupportedValue(std::string_view key, std::string_view value) const
{
    failMember(key, "unsupported value \"" + std::string(value) + "\"");
}

}  // namespace tovra::engine
