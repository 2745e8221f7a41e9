#include "engine/outbound/server_entry.h"

#include "engine/outbound/user_id.h"

namespace tovra::engine {

namespace {

JsonNode firstElement(const JsonNode& node, std::string_view key, std::string_view missing)
{
    auto elements = node.array(key);
    if (elements.empty())
        node.failMember(key, missing);
    return elements.front();
}

// An empty address would parse as 0.0.0.0, which reaches this machine.
Destination serverAddress(const JsonNode& server)
{
    const std::string address = server.text("address");
    auto destination = Destination::parse(address, server.port("port"));
    if (address.empty() || destination.port == 0)
        server.fail("expected \"address\" and \"port\"");
    return destination;
}

}  // namespace

ServerEntry firstServer(const JsonNode& outbound)
{
    JsonNode server = firstElement(outbound.object("settings"), "servers", "expected one server");
    Destination destination = serverAddress(server);
    return {std::move(server), std::move(destination)};
}

VnextUser firstVnextUser(const JsonNode& outbound)
{
    const JsonNode server = firstElement(outbound.object("settings"), "vnext", "expected one server");
    JsonNode user = firstElement(server, "users", "expected one user");
    Destination destination = serverAddress(server);
    const auto id = userId(user.text("id"));
    if (!id)
        user.failMember("id", "expected a UUID or a text of 1 to 30 bytes");
    return {std::move(user), std::move(destination), *id};
}

}  // namespace tovra::engine
