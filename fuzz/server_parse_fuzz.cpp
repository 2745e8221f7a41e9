// Server::parse on any text: never a crash, and every server it gives can be shown and written out.
#include <cstddef>
#include <cstdint>

#include "app/links/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto server = tovra::Server::parse(text);
    if (!server)
        return 0;
    (void)server->outbound.dump();
    (void)server->description();
    (void)server->salamander();
    (void)tovra::randomHopPort(server->link, server->port);
    // A stored link must rebuild a server.
    if (!tovra::Server::parse(server->link))
        __builtin_trap();
    return 0;
}
