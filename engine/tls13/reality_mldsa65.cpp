#include "engine/tls13/reality_mldsa65.h"

#include <memory>
#include <string_view>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "engine/tls13/key_schedule.h"

namespace tovra::engine::tls13 {

std::string checkRealityMlDsa65(const crypto::MlDsa65PublicKey& serverKey, Bytes leafDer, Bytes authKey,
                                Bytes certificateKey, Bytes helloExchange)
{
    const unsigned char* p = leafDer.data();
    const std::unique_ptr<X509, decltype(&X509_free)> leaf(
        d2i_X509(nullptr, &p, static_cast<long>(leafDer.size())), X509_free);
    Bytes signature;
    for (int i = 0; leaf && i < X509_get_ext_count(leaf.get()); ++i) {
        X509_EXTENSION* extension = X509_get_ext(leaf.get(), i);
        char oid[16];
        if (OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1) > 0 &&
            std::string_view(oid) == "0.0") {
            const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
            signature =
                Bytes(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
        }
    }
    if (signature.empty())
        return "the server's certificate carries no ML-DSA-65 signature, which mldsa65Verify requires";
    ByteVector signedData(certificateKey.begin(), certificateKey.end());
    signedData.insert(signedData.end(), helloExchange.begin(), helloExchange.end());
    const ByteVector digest = hmac(EVP_sha512(), authKey, signedData);
    if (!serverKey.verify(digest, signature))
        return "the server's ML-DSA-65 signature does not verify with mldsa65Verify";
    return {};
}

}  // namespace tovra::engine::tls13
