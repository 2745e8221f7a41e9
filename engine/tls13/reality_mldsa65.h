#pragma once

// REALITY's post-quantum proof. A server with an ML-DSA-65 key puts, into an extension (OID 0.0) of its
// temporary certificate, an ML-DSA-65 signature (empty context) over HMAC-SHA512 under the shared auth
// key of the certificate's Ed25519 key, the ClientHello and the ServerHello. Only the holder of the key
// whose public half is "mldsa65Verify" can make it, for this very exchange.

#include <string>

#include "engine/crypto/mldsa65.h"
#include "engine/tls13/wire.h"

namespace tovra::engine::tls13 {

// Empty when the leaf (DER) carries such a signature that verifies, else why not.
std::string checkRealityMlDsa65(const crypto::MlDsa65PublicKey& serverKey, Bytes leafDer, Bytes authKey,
                                Bytes certificateKey, Bytes helloExchange);

}  // namespace tovra::engine::tls13
