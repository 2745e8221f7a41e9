#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/common/result.h"
#include "engine/common/task.h"

namespace tovra::engine {

enum class IpFamilies { v4, v6, both };

// Name to addresses. With `both`, IPv4 addresses come first.
class Resolver
{
public:
    virtual ~Resolver() = default;
    virtual Task<Result<std::vector<asio::ip::address>>> resolve(std::string name, IpFamilies families) = 0;
};

// The process's default resolver: the operating system's, unless replaced (replaceDefaultResolver).
// Used for proxy server names and the "localhost" DNS server.
Resolver& defaultResolver();

}  // namespace tovra::engine
