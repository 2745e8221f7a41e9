#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "engine/instance/sniffer.h"

namespace tovra::engine {
namespace {

// The first flight a real TLS client sends for `serverName`.
std::string clientHello(const char* serverName)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    if (serverName)
        SSL_set_tlsext_host_name(ssl, serverName);
    SSL_connect(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, std::size_t(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

TEST(Sniffer, FindsTheServerNameOfARealClientHello)
{
    EXPECT_EQ(sniffTls(clientHello("Video.Example.com")), "video.example.com");
    EXPECT_EQ(sniffTls(clientHello(nullptr)), std::nullopt);
    std::string hello = clientHello("video.example.com");
    EXPECT_EQ(sniffTls(hello.substr(0, 60)), std::nullopt) << "cut short before the extension";
    EXPECT_EQ(sniffTls("GET / HTTP/1.1\r\n\r\n"), std::nullopt);
}

TEST(Sniffer, ReadsTheHostOfAnHttpRequest)
{
    struct Case
    {
        const char* request;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\n", "example.org"},
        {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nhost:  Example.ORG:8080 \r\n\r\n", "example.org"},
        {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.example\r\n", std::nullopt},
        {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniffHttp(c.request), c.host) << c.request;
}

}  // namespace
}  // namespace tovra::engine
