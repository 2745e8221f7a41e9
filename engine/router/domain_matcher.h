#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tovra::engine {

class Regex;

// A set of domain patterns; a name matches when any pattern does. Names are compared in lower case.
//   plain/keyword  — the text appears anywhere in the name
//   domain         — the name is the text or a subdomain of it
//   full           — the name is exactly the text
//   regexp         — the regular expression matches somewhere in the name
class DomainMatcher
{
public:
    DomainMatcher();
    ~DomainMatcher();
    DomainMatcher(DomainMatcher&&) noexcept;
    DomainMatcher& operator=(DomainMatcher&&) noexcept;

    void addKeyword(std::string text);
    void addDomain(std::string text);
    void addFull(std::string text);
    // Empty on success, else the compiler's message.
    std::string addRegex(const std::string& pattern);

    bool empty() const;
    bool matches(std::string_view name) const;

private:
    std::unordered_set<std::string> _domains;
    std::unordered_set<std::string> _full;
    std::vector<std::string> _keywords;
    std::vector<std::unique_ptr<Regex>> _regexes;
};

}  // namespace tovra::engine
