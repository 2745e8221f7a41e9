// The key schedule against RFC 8448's "Simple 1-RTT Handshake" trace (TLS_AES_128_GCM_SHA256, x25519),
// which publishes every intermediate secret, key and IV.

#include "engine/tls13/key_schedule.h"

#include <gtest/gtest.h>

#include "engine/crypto/digest.h"

namespace tovra::engine::tls13 {
namespace {

// The trace's values, spaced as the RFC prints them.
ByteVector rfc(std::string_view spaced)
{
    std::string hex;
    for (char c : spaced)
        if (c != ' ')
            hex += c;
    return crypto::fromHex(hex);
}

const char* const kClientHello =
    "01 00 00 c0 03 03 cb 34 ec b1 e7 81 63 ba 1c 38 c6 da cb 19 6a 6d ff a2 1a 8d 99 12 ec 18 a2 ef 62 83"
    "02 4d ec e7 00 00 06 13 01 13 03 13 02 01 00 00 91 00 00 00 0b 00 09 00 00 06 73 65 72 76 65 72 ff 01"
    "00 01 00 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04 00 23 00 00 00 33"
    "00 26 00 24 00 1d 00 20 99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13"
    "69 1e 52 9a af 2c 00 2b 00 03 02 03 04 00 0d 00 20 00 1e 04 03 05 03 06 03 02 03 08 04 08 05 08 06 04"
    "01 05 01 06 01 02 01 04 02 05 02 06 02 02 02 00 2d 00 02 01 01 00 1c 00 02 40 01";
const char* const kServerHello =
    "02 00 00 56 03 03 a6 af 06 a4 12 18 60 dc 5e 6e 60 24 9c d3 4c 95 93 0c 8a c5 cb 14 34 da c1 55 77 2e"
    "d3 e2 69 28 00 13 01 00 00 2e 00 33 00 24 00 1d 00 20 c9 82 88 76 11 20 95 fe 66 76 2b db f7 c6 72 e1"
    "56 d6 cc 25 3b 83 3d f1 dd 69 b1 b0 4e 75 1f 0f 00 2b 00 02 03 04";

TEST(KeySchedule, MatchesRfc8448SimpleHandshake)
{
    const auto suite = cipherSuite(0x1301);
    ASSERT_TRUE(suite);
    KeySchedule keys(*suite);
    ByteVector hellos = rfc(kClientHello);
    ASSERT_EQ(hellos.size(), 196U);
    const ByteVector serverHello = rfc(kServerHello);
    hellos.insert(hellos.end(), serverHello.begin(), serverHello.end());
    const ByteVector hellosHash = keys.transcriptHash(hellos);
    EXPECT_EQ(hellosHash, rfc("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));

    keys.setHandshakeSecret(rfc("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"),
                            hellosHash);
    EXPECT_EQ(keys.clientHandshake(),
              rfc("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"));
    EXPECT_EQ(keys.serverHandshake(),
              rfc("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"));

    // The hash of ClientHello through the server's Finished, as the trace gives it.
    keys.setMasterSecret(rfc("9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13"));
    EXPECT_EQ(keys.clientApplication(),
              rfc("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"));
    EXPECT_EQ(keys.serverApplication(),
              rfc("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"));

    const EVP_MD* md = suite->hash();
    struct Derived
    {
        const ByteVector& secret;
        const char* label;
        std::size_t size;
        const char* expected;
    };
    for (const Derived& d : {
             Derived{keys.clientHandshake(), "key", 16, "dbfaa693d1762c5b666af5d950258d01"},
             Derived{keys.clientHandshake(), "iv", 12, "5bd3c71b836e0b76bb73265f"},
             Derived{keys.clientApplication(), "key", 16, "17422dda596ed5d9acd890e3c63f5051"},
             Derived{keys.clientApplication(), "iv", 12, "5b78923dee08579033e523d9"},
             Derived{keys.clientHandshake(), "finished", 32,
                     "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4"},
         })
        EXPECT_EQ(hkdfExpandLabel(md, d.secret, d.label, {}, d.size), rfc(d.expected)) << d.label;
}

}  // namespace
}  // namespace tovra::engine::tls13
