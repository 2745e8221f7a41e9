#include "engine/dns/dns_client.h"

#include "engine/config/config.h"

namespace tovra::engine {

struct DnsClient::Impl
{
};

DnsClient::DnsClient(const DnsConfig&, Dispatcher*, TaskGroup&, Logger&, Clock) : _impl(std::make_unique<Impl>()) {}

DnsClient::~DnsClient() = default;

Task<Result<std::vector<asio::ip::address>>> DnsClient::resolve(std::string name, IpFamilies families)
{
    co_return co_await defaultResolver().resolve(std::move(name), families);
}

}  // namespace tovra::engine
