#include "engine/tls13/certificate_compression.h"

#include <algorithm>

#include <brotli/decode.h>
#include <zlib.h>

namespace tovra::engine::tls13 {

namespace {

// Far above any real chain; a server cannot make us reserve more.
constexpr std::size_t kMaxCertificateMessage = 1 << 20;

bool inflateInto(std::uint16_t algorithm, Bytes compressed, ByteVector& out)
{
    switch (algorithm) {
    case kCompressZlib: {
        uLongf size = static_cast<uLongf>(out.size());
        return uncompress(out.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) ==
                   Z_OK &&
               size == out.size();
    }
    case kCompressBrotli: {
        std::size_t size = out.size();
        return BrotliDecoderDecompress(compressed.size(), compressed.data(), &size, out.data()) ==
                   BROTLI_DECODER_RESULT_SUCCESS &&
               size == out.size();
    }
    default: return false;
    }
}

}  // namespace

std::optional<ByteVector> decompressCertificate(Bytes body, const std::vector<std::uint16_t>& offered)
{
    WireReader r(body);
    const std::uint16_t algorithm = r.u16();
    const std::size_t length = r.u24();
    const Bytes compressed = r.vector(3);
    if (!r.done() || compressed.empty() || length == 0 || length > kMaxCertificateMessage ||
        std::find(offered.begin(), offered.end(), algorithm) == offered.end())
        return std::nullopt;
    ByteVector out(length);
    if (!inflateInto(algorithm, compressed, out))
        return std::nullopt;
    return out;
}

}  // namespace tovra::engine::tls13
