// The operating system's resolver, and the process-wide default that vpnhost may replace.

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/resolver.h"
#include "engine/dns/system_resolver.h"

namespace tovra::engine {
namespace {

std::mutex defaultMutex;
std::shared_ptr<Resolver> replacement;
std::vector<std::shared_ptr<Resolver>> retired;  // references to a replaced default may still be in use

}  // namespace

Task<Result<std::vector<asio::ip::address>>> SystemResolver::resolve(std::string name, IpFamilies families)
{
    using Addresses = std::vector<asio::ip::address>;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    error_code ec;
    auto protocol = families == IpFamilies::v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    asio::ip::tcp::resolver::results_type results;
    if (families == IpFamilies::both)
        results = co_await resolver.async_resolve(name, "", asio::redirect_error(asio::use_awaitable, ec));
    else
        results = co_await resolver.async_resolve(protocol, name, "",
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return Result<Addresses>::failure("lookup " + name + ": " + ec.message());
    Addresses v4, v6;
    for (const auto& entry : results) {
        auto ip = entry.endpoint().address();
        auto& list = ip.is_v4() ? v4 : v6;
        if (std::find(list.begin(), list.end(), ip) == list.end())
            list.push_back(ip);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (v4.empty())
        co_return Result<Addresses>::failure("lookup " + name + ": no address");
    co_return v4;
}

Resolver& defaultResolver()
{
    static SystemResolver system;
    std::lock_guard lock(defaultMutex);
    return replacement ? *replacement : system;
}

void setDefaultResolver(std::shared_ptr<Resolver> resolver)
{
    std::lock_guard lock(defaultMutex);
    if (replacement)
        retired.push_back(std::move(replacement));
    replacement = std::move(resolver);
}

}  // namespace tovra::engine
