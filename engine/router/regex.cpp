#include "engine/router/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tovra::engine {

void Regex::Free::operator()(pcre2_code* code) const
{
    pcre2_code_free(code);
}

Regex::Regex(const std::string& pattern, std::string& error)
{
    int errorCode = 0;
    PCRE2_SIZE offset = 0;
    _code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                              &errorCode, &offset, nullptr));
    if (!_code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        error = reinterpret_cast<const char*>(message);
        return;
    }
    pcre2_jit_compile(_code.get(), PCRE2_JIT_COMPLETE);
}

bool Regex::search(std::string_view text) const
{
    if (!_code)
        return false;
    // Match data per thread: matching happens on every I/O thread at once.
    struct Data
    {
        pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
        ~Data() { pcre2_match_data_free(data); }
    };
    thread_local Data local;
    int rc = pcre2_match(_code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         local.data, nullptr);
    return rc >= 0;
}

}  // namespace tovra::engine
