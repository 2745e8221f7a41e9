// parseSubscriptionBody on any body: servers or a JsonFormatError, never a crash.
#include <cstddef>
#include <cstdint>

#include "app/links/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString body = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        for (const tovra::ServerPtr& server : tovra::parseSubscriptionBody(body)) {
            (void)server->outbound.dump();
            (void)server->id();
        }
    } catch (const tovra::JsonFormatError&) {
        // Valid JSON of the wrong shape: the caller reports it.
    }
    return 0;
}
