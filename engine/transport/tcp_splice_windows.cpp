#include "engine/transport/tcp_splice.h"

namespace tovra::engine {

// Windows has no splice between sockets: relays copy through a buffer.
std::unique_ptr<TcpSplice> TcpSplice::between(Stream&, Stream&)
{
    return nullptr;
}

}  // namespace tovra::engine
