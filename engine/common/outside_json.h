#pragma once

// JSON text from outside (a subscription, a manifest, a stored record, a request line) checked before it
// is parsed. Far beyond anything we read or write: depth bounds the recursion of copying and writing a
// value, the member count bounds parsing (an ordered object checks every member on each insert), the
// size bounds memory. Header-only so that the app and the host share it without linking each other.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

inline constexpr std::size_t kMaxJsonDepth = 100;
inline constexpr int kMaxJsonObjectMembers = 10000;
inline constexpr std::size_t kMaxJsonBytes = std::size_t(64) << 20;

// Empty when `text` is within the limits, else which one it passes. Brackets and members are counted
// outside strings; the parser itself finds every other fault.
inline std::string outsideJsonProblem(std::string_view text)
{
    if (text.size() > kMaxJsonBytes)
        return "JSON text larger than " + std::to_string(kMaxJsonBytes >> 20) + " MiB";
    std::vector<int> members;  // per open container: members so far, or -1 for a list
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            members.push_back(c == '{' ? 1 : -1);
            if (members.size() > kMaxJsonDepth)
                return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        } else if (c == ']' || c == '}') {
            if (!members.empty())
                members.pop_back();
        } else if (c == ',' && !members.empty() && members.back() > 0) {
            if (++members.back() > kMaxJsonObjectMembers)
                return "JSON object with more than " + std::to_string(kMaxJsonObjectMembers) + " members";
        }
    }
    return {};
}

// The value of `text`, or a discarded value (is_discarded()) when it is not JSON or passes the limits.
template <typename JsonType>
JsonType parseOutsideJsonOrDiscard(std::string_view text)
{
    if (!outsideJsonProblem(text).empty())
        return JsonType(JsonType::value_t::discarded);
    return JsonType::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tovra
