#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace tovra::engine {

// A compiled PCRE2 pattern (JIT when available), safe to match from several threads at once.
class Regex
{
public:
    // Empty error on success.
    Regex(const std::string& pattern, std::string& error);

    bool search(std::string_view text) const;

private:
    struct Free
    {
        void operator()(pcre2_real_code_8* code) const;
    };
    std::unique_ptr<pcre2_real_code_8, Free> _code;
};

}  // namespace tovra::engine
