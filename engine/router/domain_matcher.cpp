#include "engine/router/domain_matcher.h"

#include <algorithm>
#include <cctype>

#include "engine/router/regex.h"

namespace tovra::engine {
namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

}  // namespace

DomainMatcher::DomainMatcher() = default;
DomainMatcher::~DomainMatcher() = default;
DomainMatcher::DomainMatcher(DomainMatcher&&) noexcept = default;
DomainMatcher& DomainMatcher::operator=(DomainMatcher&&) noexcept = default;

void DomainMatcher::addKeyword(std::string text)
{
    _keywords.push_back(lower(std::move(text)));
}

void DomainMatcher::addDomain(std::string text)
{
    _domains.insert(lower(std::move(text)));
}

void DomainMatcher::addFull(std::string text)
{
    _full.insert(lower(std::move(text)));
}

std::string DomainMatcher::addRegex(const std::string& pattern)
{
    std::string error;
    auto regex = std::make_unique<Regex>(pattern, error);
    if (error.empty())
        _regexes.push_back(std::move(regex));
    return error;
}

bool DomainMatcher::empty() const
{
    return _domains.empty() && _full.empty() && _keywords.empty() && _regexes.empty();
}

bool DomainMatcher::matches(std::string_view name) const
{
    std::string n = lower(std::string(name));
    if (!n.empty() && n.back() == '.')
        n.pop_back();
    if (_full.count(n))
        return true;
    if (!_domains.empty()) {
        // The name itself, then each parent: "a.b.c", "b.c", "c".
        for (std::size_t start = 0;;) {
            if (_domains.count(n.substr(start)))
                return true;
            auto dot = n.find('.', start);
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
    }
    for (const auto& k : _keywords)
        if (n.find(k) != std::string::npos)
            return true;
    for (const auto& r : _regexes)
        if (r->search(n))
            return true;
    return false;
}

}  // namespace tovra::engine
