#pragma once

#include <memory>

#include "engine/common/resolver.h"

namespace tovra::engine {

// The operating system's resolver (getaddrinfo on asio's resolver thread).
class SystemResolver final : public Resolver
{
public:
    Task<Result<std::vector<asio::ip::address>>> resolve(std::string name, IpFamilies families) override;
};

// Makes `resolver` the process's default (see defaultResolver); kept for the life of the process,
// because instances and streams may hold on to the default at any time.
void setDefaultResolver(std::shared_ptr<Resolver> resolver);

}  // namespace tovra::engine
