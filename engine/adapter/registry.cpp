#include "engine/adapter/registry.h"

#include <map>

namespace tovra::engine {
namespace {

// Function-local tables: registrations run during static initialisation, in any order of files.
template <class Factory>
std::map<std::string, Factory, std::less<>>& table()
{
    static std::map<std::string, Factory, std::less<>> t;
    return t;
}

template <class Factory>
bool add(std::string name, Factory factory)
{
    table<Factory>()[std::move(name)] = std::move(factory);
    return true;
}

template <class Factory>
const Factory* find(std::string_view name)
{
    auto& t = table<Factory>();
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

// Distinct types for the tables whose factory signatures coincide.
struct TransportEntry
{
    TransportFactory factory;
};
struct SecurityEntry
{
    SecurityFactory factory;
};

MuxFactory& muxFactory()
{
    static MuxFactory f;
    return f;
}

}  // namespace

bool registerOutbound(std::string protocol, OutboundFactory factory)
{
    return add(std::move(protocol), std::move(factory));
}

bool registerInbound(std::string protocol, InboundFactory factory)
{
    return add(std::move(protocol), std::move(factory));
}

bool registerTransport(std::string network, TransportFactory factory)
{
    return add(std::move(network), TransportEntry{std::move(factory)});
}

bool registerSecurity(std::string security, SecurityFactory factory)
{
    return add(std::move(security), SecurityEntry{std::move(factory)});
}

bool registerTcpMask(std::string type, MaskFactory factory)
{
    return add(std::move(type), std::move(factory));
}

bool registerMux(MuxFactory factory)
{
    muxFactory() = std::move(factory);
    return true;
}

const OutboundFactory* findOutbound(std::string_view protocol)
{
    return find<OutboundFactory>(protocol);
}

const InboundFactory* findInbound(std::string_view protocol)
{
    return find<InboundFactory>(protocol);
}

const TransportFactory* findTransport(std::string_view network)
{
    auto* e = find<TransportEntry>(network);
    return e ? &e->factory : nullptr;
}

const SecurityFactory* findSecurity(std::string_view security)
{
    auto* e = find<SecurityEntry>(security);
    return e ? &e->factory : nullptr;
}

const MaskFactory* findTcpMask(std::string_view type)
{
    return find<MaskFactory>(type);
}

const MuxFactory* findMux()
{
    return muxFactory() ? &muxFactory() : nullptr;
}

}  // namespace tovra::engine
