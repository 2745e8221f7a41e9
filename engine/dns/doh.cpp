#include "engine/dns/doh.h"

namespace tovra::engine {

std::string dohHostOf(const std::string& url)
{
    auto start = url.find("://");
    if (start == std::string::npos)
        return {};
    start += 3;
    auto end = url.find_first_of(":/", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Task<Result<std::string>> dohExchange(const std::string& url, const std::string&, Dispatcher*, TaskGroup&,
                                      std::chrono::milliseconds)
{
    co_return Result<std::string>::failure(url + ": DNS over HTTPS is not available yet");
}

}  // namespace tovra::engine
