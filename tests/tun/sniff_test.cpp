#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "engine/sniff/quic_initial.h"
#include "engine/sniff/sniff.h"

namespace tovra::engine::netstack {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A real ClientHello record, as OpenSSL's client writes it for `serverName` (none: no SNI).
std::vector<std::uint8_t> clientHello(const char* serverName)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    if (serverName) {
        SSL_set_tlsext_host_name(ssl.get(), serverName);
    }
    SSL_connect(ssl.get());
    std::vector<std::uint8_t> hello(std::size_t(BIO_ctrl_pending(out)));
    BIO_read(out, hello.data(), int(hello.size()));
    return hello;
}

TEST(SniffHttp, FindsTheHostOfARequest)
{
    struct Case
    {
        std::string request;
        SniffStatus status;
        std::string domain;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: Example.COM\r\nAccept: */*\r\n\r\n", SniffStatus::Found, "example.com"},
        {"POST /x HTTP/1.1\r\nUser-Agent: a\r\nhost:  api.test:8080 \r\n\r\n", SniffStatus::Found,
         "api.test"},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", SniffStatus::Found, "2001:db8::1"},
        {"GET / HTTP/1.1\r\nHost: example.com", SniffStatus::NeedMore, ""},  // line not finished
        {"GE", SniffStatus::NeedMore, ""},
        {"GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", SniffStatus::NotThis, ""},  // no Host at all
        {"SSH-2.0-OpenSSH_9.2\r\n", SniffStatus::NotThis, ""},
        {"GETX / HTTP/1.1\r\nHost: a\r\n\r\n", SniffStatus::NotThis, ""},
        {"GET / HTTP/1.1\r\nX-Host: wrong.test\r\nHost: right.test\r\n\r\n", SniffStatus::Found,
         "right.test"},
    };
    for (const auto& c : cases) {
        const auto r = sniffHttp(bytes(c.request));
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.domain, c.domain) << c.request;
    }
}

TEST(SniffTls, FindsTheServerNameOfARealClientHello)
{
    const auto hello = clientHello("Video.Example.ORG");
    ASSERT_GT(hello.size(), 100u);
    const auto r = sniffTls(hello);
    EXPECT_EQ(r.status, SniffStatus::Found);
    EXPECT_EQ(r.domain, "video.example.org");
    // Every prefix asks for more rather than giving up or inventing a name.
    for (std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(40), hello.size() - 1}) {
        EXPECT_EQ(sniffTls(std::span(hello).first(n)).status, SniffStatus::NeedMore) << n;
    }
}

TEST(SniffTls, GivesNothingWithoutServerNameOrForOtherBytes)
{
    EXPECT_EQ(sniffTls(clientHello(nullptr)).status, SniffStatus::NotThis);
    EXPECT_EQ(sniffTls(bytes("GET / HTTP/1.1\r\n")).status, SniffStatus::NotThis);
    auto hello = clientHello("a.test");
    hello[5] = 2;  // a ServerHello is not what we look for
    EXPECT_EQ(sniffTls(hello).status, SniffStatus::NotThis);
    // A corrupt extensions length must not read past the record.
    auto corrupt = clientHello("a.test");
    corrupt.resize(corrupt.size() - 20);
    corrupt[3] = std::uint8_t((corrupt.size() - 5) >> 8);
    corrupt[4] = std::uint8_t(corrupt.size() - 5);
    corrupt[6] = std::uint8_t((corrupt.size() - 9) >> 16);
    corrupt[7] = std::uint8_t((corrupt.size() - 9) >> 8);
    corrupt[8] = std::uint8_t(corrupt.size() - 9);
    EXPECT_EQ(sniffTls(corrupt).status, SniffStatus::NotThis);
}

TEST(SniffStream, TriesTheEnabledSniffersOnly)
{
    const auto hello = clientHello("sni.test");
    EXPECT_EQ(sniffStream(hello, true, true).domain, "sni.test");
    EXPECT_EQ(sniffStream(hello, true, false).status, SniffStatus::NotThis);
    const std::string get = "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n";
    EXPECT_EQ(sniffStream(bytes(get), true, true).domain, "h.test");
    EXPECT_EQ(sniffStream(bytes(get), false, true).status, SniffStatus::NotThis);
    EXPECT_EQ(sniffStream(bytes("G"), true, true).status, SniffStatus::NeedMore);
}

std::vector<std::uint8_t> hex(const std::string& h)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(std::uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(QuicInitial, DerivesTheKeysOfThePublishedExample)
{
    const auto keys = quicClientInitialKeys(hex("8394c8f03e515708"));
    EXPECT_EQ(std::vector<std::uint8_t>(keys.key.begin(), keys.key.end()),
              hex("1f369613dd76d5467730efcbe3b1a22d"));
    EXPECT_EQ(std::vector<std::uint8_t>(keys.iv.begin(), keys.iv.end()), hex("fa044b2f42a3fd3b46fb255c"));
    EXPECT_EQ(std::vector<std::uint8_t>(keys.hp.begin(), keys.hp.end()),
              hex("9f50449e04a0e810283a1e9933adedd2"));
}

void varint(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    if (v < 64) {
        out.push_back(std::uint8_t(v));
    } else {
        out.push_back(std::uint8_t(0x40 | (v >> 8)));
        out.push_back(std::uint8_t(v));
    }
}

// Seals one client Initial the way a QUIC client does (AES-128-GCM, then header protection), padded to
// 1200 bytes, with the given frames.
std::vector<std::uint8_t> sealInitial(const std::vector<std::uint8_t>& dcid, std::uint32_t packetNumber,
                                      std::vector<std::uint8_t> frames)
{
    const auto keys = quicClientInitialKeys(dcid);
    std::vector<std::uint8_t> header = {0xc1, 0, 0, 0, 1, std::uint8_t(dcid.size())};  // 2-byte packet number
    header.insert(header.end(), dcid.begin(), dcid.end());
    header.push_back(0);                                           // no source connection ID
    header.push_back(0);                                           // no token
    frames.resize(std::max<std::size_t>(frames.size(), 1100), 0);  // PADDING
    varint(header, 2 + frames.size() + 16);
    const std::size_t pnOffset = header.size();
    header.push_back(std::uint8_t(packetNumber >> 8));
    header.push_back(std::uint8_t(packetNumber));

    auto nonce = keys.iv;
    nonce[10] ^= std::uint8_t(packetNumber >> 8);
    nonce[11] ^= std::uint8_t(packetNumber);
    std::vector<std::uint8_t> sealed(frames.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
    EVP_EncryptUpdate(ctx.get(), nullptr, &n, header.data(), int(header.size()));
    EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, frames.data(), int(frames.size()));
    EVP_EncryptFinal_ex(ctx.get(), sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + frames.size());

    std::vector<std::uint8_t> packet = header;
    packet.insert(packet.end(), sealed.begin(), sealed.end());
    std::uint8_t mask[16];
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ecb(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
    EVP_EncryptUpdate(ecb.get(), mask, &n, packet.data() + pnOffset + 4, 16);
    packet[0] ^= mask[0] & 0x0f;
    packet[pnOffset] ^= mask[1];
    packet[pnOffset + 1] ^= mask[2];
    return packet;
}

std::vector<std::uint8_t> cryptoFrame(const std::vector<std::uint8_t>& message, std::size_t from,
                                      std::size_t to)
{
    std::vector<std::uint8_t> f = {0x06};
    varint(f, from);
    varint(f, to - from);
    f.insert(f.end(), message.begin() + std::ptrdiff_t(from), message.begin() + std::ptrdiff_t(to));
    return f;
}

TEST(SniffQuic, FindsTheServerNameOfAClientInitial)
{
    const auto record = clientHello("quic.example.net");
    const std::vector<std::uint8_t> message(record.begin() + 5, record.end());  // QUIC carries no records
    const auto dcid = hex("0011223344556677");
    auto frames = std::vector<std::uint8_t>{0x01};  // PING first, as some clients do
    const auto crypto = cryptoFrame(message, 0, message.size());
    frames.insert(frames.end(), crypto.begin(), crypto.end());
    QuicSniffer sniffer;
    const auto r = sniffer.feed(sealInitial(dcid, 0, frames));
    EXPECT_EQ(r.status, SniffStatus::Found);
    EXPECT_EQ(r.domain, "quic.example.net");
}

TEST(SniffQuic, JoinsAClientHelloSpreadOverTwoInitialsOutOfOrder)
{
    const auto record = clientHello("split.example.net");
    const std::vector<std::uint8_t> message(record.begin() + 5, record.end());
    const std::size_t half = message.size() / 2;
    const auto dcid = hex("a1b2c3d4e5f60718");
    QuicSniffer sniffer;
    // The second half arrives first: nothing to tell yet.
    EXPECT_EQ(sniffer.feed(sealInitial(dcid, 1, cryptoFrame(message, half, message.size()))).status,
              SniffStatus::NeedMore);
    const auto r = sniffer.feed(sealInitial(dcid, 0, cryptoFrame(message, 0, half)));
    EXPECT_EQ(r.status, SniffStatus::Found);
    EXPECT_EQ(r.domain, "split.example.net");
}

TEST(SniffQuic, IgnoresWhatIsNotAnAuthenticClientInitial)
{
    const auto record = clientHello("x.test");
    const std::vector<std::uint8_t> message(record.begin() + 5, record.end());
    auto packet = sealInitial(hex("0102030405060708"), 0, cryptoFrame(message, 0, message.size()));
    auto tampered = packet;
    tampered[200] ^= 1;
    auto otherVersion = packet;
    otherVersion[4] = 2;
    std::vector<std::uint8_t> shortHeader = {0x40, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const std::vector<std::uint8_t>* p : {&tampered, &otherVersion, &shortHeader}) {
        QuicSniffer sniffer;
        EXPECT_EQ(sniffer.feed(*p).status, SniffStatus::NotThis);
    }
    QuicSniffer sniffer;
    EXPECT_EQ(sniffer.feed(packet).domain, "x.test");
}

}  // namespace
}  // namespace tovra::engine::netstack
