// What the engine takes from Windows itself: the trusted roots of the system store, and the Wintun
// driver, whose absence must stop a TUN start with a message that says so.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "engine/engine.h"
#include "engine/transport/tls_trust.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace tovra::engine {
namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

int trustedRoots(const std::string& certFile)
{
    tovra::test::setEnv("SSL_CERT_FILE", certFile);
    Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!loadSystemTrust(context.get()))
        return 0;
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get())));
}

TEST(SystemTrust, CopiesTheRootsOfTheSystemStoreAndAddsTheBundleOfSslCertFile)
{
    tovra::test::TempDir dir;
    const auto pki = tovra::test::makeTestPki(dir.path());
    const int system = trustedRoots("");
    EXPECT_GT(system, 0);
    EXPECT_EQ(trustedRoots(pki.caCert.string()), system + 1);
    tovra::test::setEnv("SSL_CERT_FILE", "");
}

TEST(TunInbound, WithoutWintunTheStartFailsSayingSo)
{
    auto config = loadConfig(R"({"inbounds":[{"tag":"tun","protocol":"tun","port":0,
        "settings":{"name":"Tovra","mtu":1500,"gateway":["172.19.0.1/30"]}}],
        "outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    ASSERT_TRUE(config) << config.error();
    auto instance = createInstance(config.value());
    ASSERT_TRUE(instance) << instance.error();
    const std::string error = startInstance(*instance.value());
    EXPECT_NE(error.find("wintun.dll not found"), std::string::npos) << error;
    closeInstance(*instance.value());
}

}  // namespace
}  // namespace tovra::engine
