#pragma once

// Keys of the Shadowsocks 2022 test servers, derived here from the protocol description on its own (not
// through the client's code), so that a wrong derivation in the client cannot agree with itself.

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/aes_block.h"
#include "engine/crypto/blake3.h"
#include "engine/crypto/digest.h"

namespace tovra::engine::test {

using Key = std::vector<std::uint8_t>;

inline Key randomKey(std::size_t size)
{
    Key k(size);
    crypto::randomBytes(k);
    return k;
}

// BLAKE3-derive_key(context, key || salt), as long as the key.
inline Key derive(std::string_view context, const Key& key, crypto::Bytes salt)
{
    Key material = key;
    material.insert(material.end(), salt.begin(), salt.end());
    Key out(key.size());
    crypto::blake3DeriveKey(context, material, out);
    return out;
}

inline Key sessionSubkey(const Key& key, crypto::Bytes salt)
{
    return derive("shadowsocks 2022 session subkey", key, salt);
}

inline crypto::Block keyHash(const Key& key)
{
    auto h = crypto::Blake3::hasher();
    h.update(key);
    crypto::Block out;
    h.finalize(out);
    return out;
}

inline std::uint64_t unixSeconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

inline bool fresh(std::uint64_t ts)
{
    const auto now = unixSeconds();
    return ts + 30 >= now && ts <= now + 30;
}

inline void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint64_t readBigEndian(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

// The password "iPSK1:...:uPSK" of a client.
inline std::string password(const std::vector<Key>& identity, const Key& user)
{
    std::string p;
    for (const auto& k : identity)
        p += crypto::toBase64(k) + ":";
    return p + crypto::toBase64(user);
}

// What a server knows: the identity keys a request must lead through, the outermost first (none for a
// single-user server), and the user keys it serves.
struct ServerKeys
{
    std::vector<Key> identity;
    std::vector<Key> users;

    // The user key that a request's identity headers lead to, or none. plainHeader(i) gives the i-th
    // identity header opened with identity[i] (and unmasked, for UDP).
    std::optional<Key> follow(const std::function<crypto::Block(std::size_t)>& plainHeader) const
    {
        if (identity.empty())
            return users.front();
        for (std::size_t i = 0; i + 1 < identity.size(); ++i)
            if (plainHeader(i) != keyHash(identity[i + 1]))
                return std::nullopt;
        const auto last = plainHeader(identity.size() - 1);
        for (const auto& u : users)
            if (keyHash(u) == last)
                return u;
        return std::nullopt;
    }
};

// Clients of a multi-user server (one identity layer) or of a relay in front of one (two layers): ones
// that know the keys, that lead to a user the server does not have, or that skip the identity headers.
struct IdentityCase
{
    const char* name;
    std::vector<int> clientIdentity;  // indices into identityTestKeys()
    int clientUser;
    bool accepted;
};

// Keys 0 and 1 are the server's identity keys, 2 and 3 its users, 4 one it does not know.
inline const IdentityCase kIdentityCases[] = {
    {"OneLayerFirstUser", {0}, 2, true}, {"OneLayerSecondUser", {0}, 3, true}, {"TwoLayers", {0, 1}, 3, true},
    {"UnknownUser", {0}, 4, false},      {"UnknownIdentity", {4}, 2, false},   {"NoIdentity", {}, 2, false},
};

inline std::vector<Key> identityTestKeys(std::size_t size)
{
    std::vector<Key> keys;
    for (int i = 0; i < 5; ++i)
        keys.push_back(randomKey(size));
    return keys;
}

inline std::string clientPassword(const std::vector<Key>& keys, const IdentityCase& c)
{
    std::vector<Key> identity;
    for (int i : c.clientIdentity)
        identity.push_back(keys[static_cast<std::size_t>(i)]);
    return password(identity, keys[static_cast<std::size_t>(c.clientUser)]);
}

// The server has as many identity layers as the case's client sends (one when the client sends none).
inline ServerKeys serverFor(const std::vector<Key>& keys, const IdentityCase& c)
{
    ServerKeys server{{keys[0]}, {keys[2], keys[3]}};
    if (c.clientIdentity.size() == 2)
        server.identity.push_back(keys[1]);
    return server;
}

inline std::string testName(std::string name)
{
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

}  // namespace tovra::engine::test
