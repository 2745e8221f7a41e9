#include "engine/dns/dns_cache.h"

#include <algorithm>

namespace tovra::engine {

DnsCache::DnsCache(Clock clock) : _clock(std::move(clock)) {}

std::optional<std::vector<boost::asio::ip::address>> DnsCache::get(const std::string& name, RecordType type)
{
    std::lock_guard lock(_mutex);
    auto it = _entries.find({name, type});
    if (it == _entries.end())
        return std::nullopt;
    if (it->second.expires <= _clock()) {
        _entries.erase(it);
        return std::nullopt;
    }
    return it->second.addresses;
}

void DnsCache::put(const std::string& name, RecordType type, std::vector<boost::asio::ip::address> addresses,
                   std::chrono::seconds ttl)
{
    if (ttl.count() <= 0)
        return;
    auto now = _clock();
    std::lock_guard lock(_mutex);
    if (_entries.size() >= kMaxEntries) {
        std::erase_if(_entries, [&](const auto& e) { return e.second.expires <= now; });
        if (_entries.size() >= kMaxEntries)
            _entries.erase(
                std::min_element(_entries.begin(), _entries.end(), [](const auto& a, const auto& b) {
                    return a.second.expires < b.second.expires;
                }));
    }
    _entries[{name, type}] = Entry{std::move(addresses), now + ttl};
}

}  // namespace tovra::engine
