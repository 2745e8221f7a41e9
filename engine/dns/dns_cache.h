#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/dns/message.h"

namespace tovra::engine {

// Answers by (name, type) until their TTL runs out. Bounded: when full, expired entries go first, then
// the entry closest to expiry. Safe to use from several threads.
class DnsCache
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kMaxEntries = 4096;

    explicit DnsCache(Clock clock);

    std::optional<std::vector<boost::asio::ip::address>> get(const std::string& name, RecordType type);
    void put(const std::string& name, RecordType type, std::vector<boost::asio::ip::address> addresses,
             std::chrono::seconds ttl);

private:
    struct Entry
    {
        std::vector<boost::asio::ip::address> addresses;
        std::chrono::steady_clock::time_point expires;
    };
    Clock _clock;
    std::mutex _mutex;
    std::map<std::pair<std::string, RecordType>, Entry> _entries;
};

}  // namespace tovra::engine
