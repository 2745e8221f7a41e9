#include "engine/crypto/blake3.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/crypto/digest.h"

namespace tovra::engine::crypto {
namespace {

class Blake3Vectors : public ::testing::Test
{
protected:
    static nlohmann::json vectors()
    {
        std::ifstream in(std::string(TOVRA_PROTOCOL_TESTS_DIR) + "/blake3_vectors.json");
        return nlohmann::json::parse(in);
    }
    static std::vector<std::uint8_t> input(std::size_t n)
    {
        std::vector<std::uint8_t> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = static_cast<std::uint8_t>(i % 251);
        return v;
    }
    static std::string run(Blake3 h, const std::vector<std::uint8_t>& data, std::size_t outLen,
                           std::size_t step)
    {
        // Feeding in uneven pieces checks that block and chunk boundaries are found across calls.
        for (std::size_t pos = 0; pos < data.size(); pos += step)
            h.update(Bytes(data.data() + pos, std::min(step, data.size() - pos)));
        std::vector<std::uint8_t> out(outLen);
        h.finalize(out);
        return toHex(out);
    }
};

TEST_F(Blake3Vectors, AllModesMatchOfficialExtendedOutputs)
{
    const auto v = vectors();
    const std::string keyText = v["key"];
    std::array<std::uint8_t, 32> key{};
    std::copy(keyText.begin(), keyText.end(), key.begin());
    for (const auto& c : v["cases"]) {
        const auto data = input(c["input_len"]);
        const std::string hash = c["hash"], keyedHash = c["keyed_hash"], derived = c["derive_key"];
        for (std::size_t step : {std::size_t{1} << 20, std::size_t{63}, std::size_t{1024}}) {
            SCOPED_TRACE("input_len " + std::to_string(data.size()) + " step " + std::to_string(step));
            EXPECT_EQ(run(Blake3::hasher(), data, hash.size() / 2, step), hash);
            EXPECT_EQ(run(Blake3::keyed(key), data, keyedHash.size() / 2, step), keyedHash);
            EXPECT_EQ(run(Blake3::deriveKey(v["context_string"].get<std::string>()), data, derived.size() / 2,
                          step),
                      derived);
            EXPECT_EQ(run(Blake3::hasher(), data, 32, step), hash.substr(0, 64));
        }
    }
}

TEST_F(Blake3Vectors, OneCallDeriveKeyEqualsIncrementalForm)
{
    const auto data = input(3000);
    std::array<std::uint8_t, 32> a{};
    blake3DeriveKey("shadowsocks 2022 session subkey", data, a);
    EXPECT_EQ(toHex(a), run(Blake3::deriveKey("shadowsocks 2022 session subkey"), data, 32, 100));
}

}  // namespace
}  // namespace tovra::engine::crypto
