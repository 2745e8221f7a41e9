#include "engine/outbound/chunk_delivery.h"

#include <boost/asio/error.hpp>

namespace tovra::engine {

Task<error_code> readMoreChunks(Stream& inner, ByteBuffer& in)
{
    auto room = in.prepare(kChunkReadAhead);
    const auto r = co_await inner.readSome(asio::buffer(room.data(), room.size()));
    if (r.ec == asio::error::eof && !in.empty())
        co_return make_error_code(asio::error::connection_reset);
    if (!r.ec)
        in.commit(r.bytes);
    co_return r.ec;
}

}  // namespace tovra::engine
