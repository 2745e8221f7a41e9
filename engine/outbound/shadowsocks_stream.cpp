#include "engine/outbound/shadowsocks_stream.h"

#include <cstring>

#include "engine/common/big_endian.h"
#include "engine/crypto/digest.h"
#include "engine/outbound/chunk_delivery.h"
#include "engine/outbound/proxy_address.h"
#include "engine/outbound/shadowsocks_2022.h"

namespace tovra::engine {

namespace {

}  // namespace

ShadowsocksStream::ShadowsocksStream(StreamPtr inner, const ShadowsocksMethod& method,
                                     std::shared_ptr<const ShadowsocksKeys> keys)
    : LayeredStream(std::move(inner)), _method(method), _keys(std::move(keys)), _salt(method.saltSize()),
      _in(kChunkReadAhead + 1024)
{
    crypto::randomBytes(_salt);
    _writer.emplace(crypto::Aead(method.aead, shadowsocksSessionKey(method, _keys->key, _salt)),
                    method.maxPayload());
}

Task<Result<StreamPtr>> ShadowsocksStream::open(StreamPtr inner, const ShadowsocksMethod& method,
                                                std::shared_ptr<const ShadowsocksKeys> keys,
                                                const Destination& to)
{
    auto stream = std::make_unique<ShadowsocksStream>(std::move(inner), method, std::move(keys));
    if (!stream->writeHeader(to))
        co_return Result<StreamPtr>::failure("shadowsocks: destination name too long");
    const auto r = co_await stream->_inner->writeAll(asio::buffer(stream->_out.data(), stream->_out.size()));
    if (r.ec)
        co_return Result<StreamPtr>::failure("shadowsocks: " + r.ec.message());
    stream->_out.clear();
    co_return StreamPtr(std::move(stream));
}

bool ShadowsocksStream::writeHeader(const Destination& to)
{
    std::vector<std::uint8_t> header;
    if (!appendSocksAddress(header, to))
        return false;
    _out.clear();
    _out.append(_salt);
    if (!_method.is2022) {
        auto room = _out.prepare(_writer->sealedSize(header.size()));
        _out.commit(_writer->seal(header, room.data()));
        return true;
    }
    if (!_keys->identityKeys.empty()) {
        std::vector<std::uint8_t> identity;
        appendTcpIdentityHeaders(*_keys, _salt, identity);
        _out.append(identity);
    }
    // No initial payload here, so the padding must not be empty: it hides the header's length.
    std::uint8_t paddingSize[2];
    crypto::randomBytes(paddingSize);
    const std::size_t padding = 1 + readBigEndian<std::uint16_t>(paddingSize) % 900;
    const std::size_t at = header.size();
    header.resize(at + 2 + padding);
    writeBigEndian(header.data() + at, static_cast<std::uint16_t>(padding));
    crypto::randomBytes(crypto::MutableBytes(header.data() + at + 2, padding));

    std::uint8_t fixed[11];
    fixed[0] = 0;
    writeBigEndian(fixed + 1, static_cast<std::uint64_t>(ss2022::unixNow()));
    writeBigEndian(fixed + 9, static_cast<std::uint16_t>(header.size()));
    auto room = _out.prepare(sizeof fixed + header.size() + 2 * crypto::kAeadTagSize);
    std::size_t n = _writer->sealBlock(crypto::Bytes(fixed, sizeof fixed), room.data());
    n += _writer->sealBlock(header, room.data() + n);
    _out.commit(n);
    return true;
}

bool ShadowsocksStream::openResponse()
{
    const std::size_t saltSize = _method.saltSize();
    if (!_reader) {
        if (_in.size() < saltSize)
            return true;
        const auto sessionKey =
            shadowsocksSessionKey(_method, _keys->key, crypto::Bytes(_in.data(), saltSize));
        _reader.emplace(crypto::Aead(_method.aead, sessionKey), _method.maxPayload());
        _in.consume(saltSize);
        if (!_method.is2022) {
            _responseOpen = true;
            return true;
        }
    }
    std::vector<std::uint8_t> fixed(1 + 8 + saltSize + 2);
    const auto s = _reader->openBlock(_in, fixed.size(), fixed.data());
    if (s == AeadChunkReader::Status::needMore)
        return true;
    if (s == AeadChunkReader::Status::corrupt || fixed[0] != 1)
        return false;
    if (!ss2022::isFresh(readBigEndian<std::uint64_t>(fixed.data() + 1)))
        return false;
    if (std::memcmp(fixed.data() + 9, _salt.data(), saltSize) != 0)
        return false;
    _reader->expectPayload(readBigEndian<std::uint16_t>(fixed.data() + 9 + saltSize));
    _responseOpen = true;
    return true;
}

Task<IoResult> ShadowsocksStream::readSome(asio::mutable_buffer buffer)
{
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    for (;;) {
        if (!_responseOpen && !openResponse())
            co_return IoResult{corruptStreamError(), 0};
        if (_responseOpen) {
            const auto d = deliverChunks(*_reader, _in, _spill, out, buffer.size());
            if (d.bytes > 0)
                co_return IoResult{{}, d.bytes};
            if (d.corrupt)
                co_return IoResult{corruptStreamError(), 0};
        }
        const auto ec = co_await readMoreChunks(*_inner, _in);
        if (ec)
            co_return IoResult{ec, 0};
    }
}

Task<IoResult> ShadowsocksStream::writeAll(asio::const_buffer buffer)
{
    return writeSealed(*_inner, *_writer, _out, buffer);
}

}  // namespace tovra::engine
