// replaceDefaultResolver: the process's own DNS client in place of the system's.

#include <cstdlib>
#include <sstream>

#include "engine/common/task_group.h"
#include "engine/config/config.h"
#include "engine/dns/dns_client.h"
#include "engine/dns/system_resolver.h"

namespace tovra::engine {
namespace {

std::vector<std::string> serversFromEnvironment()
{
    const char* env = std::getenv("TOVRA_DNS");
    if (!env || !*env)
        return {"1.1.1.1", "8.8.8.8"};
    std::vector<std::string> out;
    std::stringstream list(env);
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

// A DNS client with what it needs to live for the rest of the process.
class ProcessResolver final : public Resolver
{
public:
    ProcessResolver(DnsConfig config, std::chrono::milliseconds limit)
        : _config(std::move(config)), _log(LogLevel::none, {}),
          _client(_config, nullptr, _tasks, _log, {}, limit)
    {
    }

    Task<Result<std::vector<asio::ip::address>>> resolve(std::string name, IpFamilies families) override
    {
        co_return co_await _client.resolve(std::move(name), families);
    }

private:
    DnsConfig _config;
    Logger _log;
    TaskGroup _tasks;
    DnsClient _client;
};

}  // namespace

void replaceDefaultResolver(std::vector<std::string> servers, std::chrono::milliseconds connectLimit)
{
    if (servers.empty())
        servers = serversFromEnvironment();
    // Reuse the configuration loader's reading of "ip" and "ip:port".
    nlohmann::json doc = {{"dns", {{"servers", servers}}}, {"outbounds", {{{"protocol", "blackhole"}}}}};
    auto config = loadConfig(doc.dump(), LoadOptions{});
    DnsConfig dns;
    if (config)
        dns = config.value()->dns;
    std::erase_if(dns.servers, [](const auto& s) { return s.kind != DnsServerConfig::Kind::udp; });
    if (dns.servers.empty())
        return;  // nothing usable: keep the system's
    setDefaultResolver(std::make_shared<ProcessResolver>(std::move(dns), connectLimit));
}

}  // namespace tovra::engine
