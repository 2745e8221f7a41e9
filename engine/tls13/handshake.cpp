#include "engine/tls13/handshake.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "engine/tls13/certificate_check.h"
#include "engine/tls13/certificate_compression.h"
#include "engine/tls13/handshake_reader.h"
#include "engine/tls13/key_schedule.h"

namespace tovra::engine::tls13 {

namespace {

// SHA-256 of "HelloRetryRequest": the random of a HelloRetryRequest.
constexpr std::uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
constexpr std::uint8_t kChangeCipherSpec[] = {20, 3, 3, 0, 1, 1};
// "DOWNGRD" and then 1 (TLS 1.2) or 0 (older) at the end of a downgraded answer's random.
constexpr std::uint8_t kDowngradeMark[7] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44};

enum : std::uint8_t {
    kServerHello = 2,
    kEncryptedExtensions = 8,
    kCertificate = 11,
    kCertificateRequest = 13,
    kCertificateVerify = 15,
    kFinished = 20,
    kCompressedCertificate = 25,
};

using R = Result<HandshakeResult>;

template <class T, class U>
bool offered(const std::vector<T>& list, const U& code)
{
    return std::find(list.begin(), list.end(), code) != list.end();
}

ByteVector firstRecord(Bytes hello)
{
    // The first hello's record says TLS 1.0, as browsers send it.
    ByteVector out;
    WireWriter w(out);
    w.u8(22);
    w.u16(0x0301);
    w.vector(2, hello);
    return out;
}

// The transcript restarts after HelloRetryRequest with the hash of the first hello (RFC 8446 4.4.1).
ByteVector restartedTranscript(const CipherSuite& suite, Bytes firstHello)
{
    ByteVector out;
    WireWriter w(out);
    w.u8(254);
    w.vector(3, digest(suite.hash(), firstHello));
    return out;
}

void append(ByteVector& transcript, Bytes message)
{
    transcript.insert(transcript.end(), message.begin(), message.end());
}

}  // namespace

std::optional<ServerHello> parseServerHello(Bytes body)
{
    WireReader r(body);
    ServerHello hello;
    r.u16();
    const Bytes random = r.bytes(32);
    hello.retryRequest = r.ok() && std::equal(random.begin(), random.end(), kRetryRandom);
    hello.downgradeMarked =
        r.ok() && std::equal(random.end() - 8, random.end() - 1, kDowngradeMark) && random.back() <= 1;
    const Bytes sid = r.vector(1);
    hello.sessionId.assign(sid.begin(), sid.end());
    hello.cipherSuite = r.u16();
    if (r.u8() != 0)
        return std::nullopt;
    if (r.done())  // an old server's hello may end here
        return hello;
    WireReader exts = r.sub(2);
    while (exts.ok() && !exts.empty()) {
        const std::uint16_t type = exts.u16();
        WireReader e = exts.sub(2);
        if (type == 43)
            hello.version = e.u16();
        else if (type == 51) {
            hello.group = e.u16();
            if (!hello.retryRequest) {
                const Bytes key = e.vector(2);
                hello.keyShare.assign(key.begin(), key.end());
            }
        } else if (type == 44) {
            const Bytes cookie = e.vector(2);
            hello.cookie.assign(cookie.begin(), cookie.end());
        } else
            continue;
        if (!e.done())
            return std::nullopt;
    }
    if (!exts.done() || !r.done())
        return std::nullopt;
    return hello;
}

std::optional<std::string> parseEncryptedExtensions(Bytes body)
{
    WireReader r(body);
    WireReader exts = r.sub(2);
    std::string alpn;
    while (exts.ok() && !exts.empty()) {
        const std::uint16_t type = exts.u16();
        WireReader e = exts.sub(2);
        if (type != 16)
            continue;
        WireReader list = e.sub(2);
        const Bytes name = list.vector(1);
        if (!list.done() || !e.done() || name.empty())
            return std::nullopt;
        alpn.assign(name.begin(), name.end());
    }
    if (!exts.done() || !r.done())
        return std::nullopt;
    return alpn;
}

std::optional<std::vector<ByteVector>> parseCertificate(Bytes body)
{
    WireReader r(body);
    r.vector(1);  // the request context, empty for a server
    WireReader list = r.sub(3);
    std::vector<ByteVector> chain;
    while (list.ok() && !list.empty()) {
        const Bytes cert = list.vector(3);
        list.vector(2);  // per-certificate extensions (OCSP, SCT)
        if (cert.empty())
            return std::nullopt;
        chain.emplace_back(cert.begin(), cert.end());
    }
    if (!list.done() || !r.done() || chain.empty())
        return std::nullopt;
    return chain;
}

Task<Result<HandshakeResult>> runHandshake(RecordLayer& records, HelloPlan plan, HandshakeHooks& hooks)
{
    HandshakeReader reader(records);
    HandshakeResult result;
    ByteVector hello = buildClientHello(plan);
    hooks.sealHello(hello, plan);
    std::copy_n(hello.begin() + kHelloSessionIdOffset, plan.sessionId.size(), plan.sessionId.begin());
    ByteVector transcript = hello;
    if (const error_code ec = co_await records.writeRaw(firstRecord(hello)))
        co_return R::failure("tls: sending the ClientHello: " + ec.message());

    std::optional<ServerHello> sh;
    std::optional<CipherSuite> suite;
    for (;;) {
        HandshakeReader::Message m;
        if (const std::string why = co_await reader.next(m); !why.empty())
            co_return R::failure("tls: " + why);
        if (m.type != kServerHello || !(sh = parseServerHello(m.body)))
            co_return R::failure("tls: expected a ServerHello");
        // An older server does not echo the session id either: tell it apart first. A TLS 1.3 server
        // that marks its older answer saw a hello someone stripped of TLS 1.3 on the way.
        if (sh->version == 0 && sh->downgradeMarked)
            co_return R::failure("tls: the server's answer says our hello was downgraded on the way");
        if (sh->version == 0)
            co_return R::failure(std::string(kOlderTlsAnswer));
        if (sh->version != 0x0304)
            co_return R::failure("tls: the server does not speak TLS 1.3");
        if (sh->sessionId != ByteVector(plan.sessionId.begin(), plan.sessionId.end()))
            co_return R::failure("tls: the ServerHello does not echo the session id");
        if (!offered(plan.cipherSuites, sh->cipherSuite) || !cipherSuite(sh->cipherSuite) ||
            (suite && suite->code != sh->cipherSuite))
            co_return R::failure("tls: the server chose a cipher suite we did not offer");
        suite = cipherSuite(sh->cipherSuite);
        if (!sh->retryRequest) {
            append(transcript, m.raw);
            hooks.helloExchanged(hello, m.raw);
            break;
        }
        const bool haveShare = std::any_of(plan.shares.begin(), plan.shares.end(),
                                           [&](const KeyShare& s) { return s.group() == sh->group; });
        if (result.retried || haveShare || !offered(plan.shape->groups, sh->group))
            co_return R::failure("tls: unexpected HelloRetryRequest");
        if (!keyShareSupported(sh->group))
            co_return R::failure("tls: the server asks for key exchange group " + std::to_string(sh->group) +
                                 ", which we do not support");
        result.retried = true;
        transcript = restartedTranscript(*suite, transcript);
        append(transcript, m.raw);
        plan.shares.clear();
        plan.shares.emplace_back(sh->group);
        plan.cookie = sh->cookie;
        hello = buildClientHello(plan);
        append(transcript, hello);
        records.append(ContentType::handshake, hello);
        if (const error_code ec = co_await records.writeRaw(kChangeCipherSpec))
            co_return R::failure("tls: sending the second ClientHello: " + ec.message());
        if (const error_code ec = co_await records.flush())
            co_return R::failure("tls: sending the second ClientHello: " + ec.message());
    }

    const auto share = std::find_if(plan.shares.begin(), plan.shares.end(),
                                    [&](const KeyShare& s) { return s.group() == sh->group; });
    if (share == plan.shares.end())
        co_return R::failure("tls: the server's key share is for a group we did not send");
    const std::optional<ByteVector> shared = share->agree(sh->keyShare);
    if (!shared)
        co_return R::failure("tls: the server's key share is malformed");
    result.cipherSuite = suite->code;
    result.group = sh->group;
    KeySchedule keys(*suite);
    keys.setHandshakeSecret(*shared, keys.transcriptHash(transcript));
    records.setReadKeys(*suite, keys.serverHandshake());

    HandshakeReader::Message m;
    if (const std::string why = co_await reader.next(m); !why.empty())
        co_return R::failure("tls: " + why);
    std::optional<std::string> alpn;
    if (m.type != kEncryptedExtensions || !(alpn = parseEncryptedExtensions(m.body)))
        co_return R::failure("tls: expected EncryptedExtensions");
    if (!alpn->empty() && !offered(plan.alpn, *alpn))
        co_return R::failure("tls: the server chose a protocol we did not offer");
    result.alpn = *alpn;
    append(transcript, m.raw);

    if (const std::string why = co_await reader.next(m); !why.empty())
        co_return R::failure("tls: " + why);
    if (m.type == kCertificateRequest)
        co_return R::failure("tls: the server asks for a client certificate");
    std::optional<std::vector<ByteVector>> chain;
    if (m.type == kCompressedCertificate) {
        const std::optional<ByteVector> body =
            decompressCertificate(m.body, plan.shape->certificateCompression);
        if (!body || !(chain = parseCertificate(*body)))
            co_return R::failure("tls: unreadable compressed Certificate");
    } else if (m.type != kCertificate || !(chain = parseCertificate(m.body)))
        co_return R::failure("tls: expected the server's Certificate");
    append(transcript, m.raw);
    result.untrusted = hooks.checkCertificate(*chain);

    if (const std::string why = co_await reader.next(m); !why.empty())
        co_return R::failure("tls: " + why);
    if (m.type != kCertificateVerify)
        co_return R::failure("tls: expected CertificateVerify");
    {
        WireReader r(m.body);
        const std::uint16_t scheme = r.u16();
        const Bytes signature = r.vector(2);
        if (!r.done())
            co_return R::failure("tls: malformed CertificateVerify");
        if (const std::string why =
                verifyServerSignature(chain->front(), scheme, keys.transcriptHash(transcript), signature);
            !why.empty())
            co_return R::failure("tls: " + why);
    }
    append(transcript, m.raw);

    if (const std::string why = co_await reader.next(m); !why.empty())
        co_return R::failure("tls: " + why);
    const ByteVector expected = keys.finished(keys.serverHandshake(), keys.transcriptHash(transcript));
    if (m.type != kFinished || m.body.size() != expected.size() ||
        CRYPTO_memcmp(m.body.data(), expected.data(), expected.size()) != 0)
        co_return R::failure("tls: the server's Finished does not verify");
    append(transcript, m.raw);
    if (!reader.drained())
        co_return R::failure("tls: handshake data past the server's Finished");
    keys.setMasterSecret(keys.transcriptHash(transcript));

    ByteVector finished;
    WireWriter w(finished);
    w.u8(kFinished);
    w.vector(3, keys.finished(keys.clientHandshake(), keys.transcriptHash(transcript)));
    // change_cipher_spec goes once, before the second hello or before Finished.
    if (!result.retried) {
        if (const error_code ec = co_await records.writeRaw(kChangeCipherSpec))
            co_return R::failure("tls: sending Finished: " + ec.message());
    }
    records.setWriteKeys(*suite, keys.clientHandshake());
    records.append(ContentType::handshake, finished);
    records.setWriteKeys(*suite, keys.clientApplication());
    records.setReadKeys(*suite, keys.serverApplication());
    if (const error_code ec = co_await records.flush())
        co_return R::failure("tls: sending Finished: " + ec.message());
    co_return result;
}

}  // namespace tovra::engine::tls13
