#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/resolver.h"

namespace tovra::engine {

class Dispatcher;
class Logger;
class TaskGroup;
struct DnsConfig;

// The DNS of an instance: asks the configured servers in order (plain addresses over UDP, TCP when the
// answer is truncated; DNS-over-HTTPS URLs through the instance's routing; "localhost" the process's
// default resolver) and caches answers for their TTL. With no servers it uses the default resolver.
class DnsClient final : public Resolver
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds kQueryLimit{5000};

    // `dispatcher` routes the queries (null: straight from our own sockets); `limit` bounds each
    // exchange with one server.
    DnsClient(const DnsConfig& config, Dispatcher* dispatcher, TaskGroup& tasks, Logger& log,
              Clock clock = {}, std::chrono::milliseconds limit = kQueryLimit);
    ~DnsClient() override;

    Task<Result<std::vector<asio::ip::address>>> resolve(std::string name, IpFamilies families) override;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace tovra::engine
