#include "engine/crypto/mldsa65.h"

#include <algorithm>

#include "engine/crypto/keccak.h"

namespace tovra::engine::crypto {
namespace {

using Poly = MlDsa65PublicKey::Poly;
constexpr std::size_t kRows = MlDsa65PublicKey::kRows;
constexpr std::size_t kColumns = MlDsa65PublicKey::kColumns;

constexpr std::int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr std::size_t kTau = 49;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = 196;  // τ·η
constexpr std::size_t kOmega = 55;
constexpr std::size_t kCommitmentHashSize = 48;  // λ/4
constexpr std::size_t kRhoSize = 32;
constexpr std::size_t kT1PolySize = 320;  // 256 coefficients of 10 bits
constexpr std::size_t kZPolySize = 640;   // of 20 bits
constexpr std::size_t kW1PolySize = 128;  // of 4 bits

static_assert(kRhoSize + kRows * kT1PolySize == kMlDsa65PublicKeySize);
static_assert(kCommitmentHashSize + kColumns * kZPolySize + kOmega + kRows == kMlDsa65SignatureSize);

constexpr std::int32_t kQInverse = 58728449;         // q⁻¹ mod 2³²
constexpr std::int64_t kMontgomeryFactor = 4193792;  // 2³² mod q

// Products go through Montgomery reduction: one factor is kept as x·2³² mod q (the twiddles, Â and t̂1,
// all fixed in advance), so a product comes out plain, without a division.
constexpr std::int32_t toMontgomery(std::int64_t x)
{
    return static_cast<std::int32_t>(x * kMontgomeryFactor % kQ);
}

// a·b·2⁻³² mod q, in [0, q), for a and b in [0, q).
std::int32_t mul(std::int32_t a, std::int32_t b)
{
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(product) *
                                             static_cast<std::uint32_t>(kQInverse));
    const auto r = static_cast<std::int32_t>((product - static_cast<std::int64_t>(t) * kQ) >> 32);
    return r + ((r >> 31) & kQ);
}

std::int32_t add(std::int32_t a, std::int32_t b)
{
    const std::int32_t r = a + b;
    return r >= kQ ? r - kQ : r;
}

std::int32_t sub(std::int32_t a, std::int32_t b)
{
    const std::int32_t r = a - b;
    return r < 0 ? r + kQ : r;
}

constexpr std::int32_t kInverse256 = toMontgomery(8347681);  // 256⁻¹ mod q

// ζ^BitRev8(i) for ζ = 1753, a 512th root of unity modulo q, in the order the NTT's butterflies take
// them (Montgomery form).
constexpr std::array<std::int32_t, 256> makeZetas()
{
    std::array<std::int32_t, 256> zetas{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t reversed = 0;
        for (int b = 0; b < 8; ++b)
            reversed |= ((i >> b) & 1) << (7 - b);
        std::uint64_t power = 1;
        for (std::uint32_t e = 0; e < reversed; ++e)
            power = power * 1753 % kQ;
        zetas[i] = toMontgomery(static_cast<std::int64_t>(power));
    }
    return zetas;
}
constexpr std::array<std::int32_t, 256> kZetas = makeZetas();

void ntt(Poly& w)
{
    std::size_t m = 0;
    for (std::size_t len = 128; len >= 1; len /= 2)
        for (std::size_t start = 0; start < 256; start += 2 * len) {
            const std::int32_t zeta = kZetas[++m];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::int32_t t = mul(zeta, w[j + len]);
                w[j + len] = sub(w[j], t);
                w[j] = add(w[j], t);
            }
        }
}

void inverseNtt(Poly& w)
{
    std::size_t m = 256;
    for (std::size_t len = 1; len < 256; len *= 2)
        for (std::size_t start = 0; start < 256; start += 2 * len) {
            const std::int32_t zeta = kQ - kZetas[--m];
            for (std::size_t j = start; j < start + len; ++j) {
                const std::int32_t t = w[j];
                w[j] = add(t, w[j + len]);
                w[j + len] = mul(zeta, sub(t, w[j + len]));
            }
        }
    for (auto& c : w)
        c = mul(c, kInverse256);
}

// 256 coefficients of `bits` bits each, packed from the least significant bit of the first byte up.
void unpack(Bytes in, int bits, Poly& out)
{
    std::uint64_t pending = 0;
    int have = 0;
    auto next = in.begin();
    for (auto& c : out) {
        for (; have < bits; have += 8)
            pending |= static_cast<std::uint64_t>(*next++) << have;
        c = static_cast<std::int32_t>(pending & ((1U << bits) - 1));
        pending >>= bits;
        have -= bits;
    }
}

// RejNTTPoly: one entry of Â, uniform modulo q from SHAKE128(ρ || column || row).
void expandEntry(Bytes rho, std::uint8_t column, std::uint8_t row, Poly& out)
{
    Shake xof(Shake::Kind::Shake128);
    xof.absorb(rho);
    const std::uint8_t index[2] = {column, row};
    xof.absorb(index);
    std::array<std::uint8_t, 168> block;  // a whole number of three-byte candidates
    std::size_t n = 0;
    while (n < out.size()) {
        xof.squeeze(block);
        for (std::size_t i = 0; i < block.size() && n < out.size(); i += 3) {
            const std::int32_t v = block[i] | block[i + 1] << 8 | (block[i + 2] & 0x7F) << 16;
            if (v < kQ)
                out[n++] = v;
        }
    }
}

// SampleInBall: the challenge polynomial, τ coefficients of ±1.
Poly sampleInBall(Bytes seed)
{
    Shake xof(Shake::Kind::Shake256);
    xof.absorb(seed);
    std::array<std::uint8_t, 8> signBytes;
    xof.squeeze(signBytes);
    std::uint64_t signs = 0;
    for (std::size_t i = 0; i < signBytes.size(); ++i)
        signs |= static_cast<std::uint64_t>(signBytes[i]) << (8 * i);
    Poly c{};
    for (std::size_t i = c.size() - kTau; i < c.size(); ++i) {
        std::uint8_t j = 0;
        do
            xof.squeeze({&j, 1});
        while (j > i);
        c[i] = c[j];
        c[j] = (signs & 1) ? kQ - 1 : 1;
        signs >>= 1;
    }
    return c;
}

using Hints = std::array<std::array<bool, 256>, kRows>;

// HintBitUnpack; false when the encoding is not the one canonical form (indices rising, the rest zero).
bool unpackHints(Bytes y, Hints& hints)
{
    std::size_t index = 0;
    for (std::size_t row = 0; row < kRows; ++row) {
        const std::size_t end = y[kOmega + row];
        if (end < index || end > kOmega)
            return false;
        for (const std::size_t first = index; index < end; ++index) {
            if (index > first && y[index - 1] >= y[index])
                return false;
            hints[row][y[index]] = true;
        }
    }
    return std::all_of(y.begin() + static_cast<std::ptrdiff_t>(index), y.begin() + kOmega,
                       [](std::uint8_t b) { return b == 0; });
}

// UseHint: the high bits of r (0..15), moved by one where the signer's hint says so.
std::int32_t useHint(bool hint, std::int32_t r)
{
    std::int32_t low = r % (2 * kGamma2);
    if (low > kGamma2)
        low -= 2 * kGamma2;
    std::int32_t high = 0;
    if (r - low == kQ - 1)
        low -= 1;
    else
        high = (r - low) / (2 * kGamma2);
    if (!hint)
        return high;
    return low > 0 ? (high + 1) % 16 : (high + 15) % 16;
}

}  // namespace

std::optional<MlDsa65PublicKey> MlDsa65PublicKey::parse(Bytes encoded)
{
    if (encoded.size() != kMlDsa65PublicKeySize)
        return std::nullopt;
    MlDsa65PublicKey key;
    const Bytes rho = encoded.first(kRhoSize);
    for (std::size_t row = 0; row < kRows; ++row)
        for (std::size_t column = 0; column < kColumns; ++column) {
            Poly& entry = key._a[row][column];
            expandEntry(rho, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row), entry);
            for (auto& c : entry)
                c = toMontgomery(c);
        }
    for (std::size_t row = 0; row < kRows; ++row) {
        Poly& t = key._t1[row];
        unpack(encoded.subspan(kRhoSize + row * kT1PolySize, kT1PolySize), 10, t);
        for (auto& c : t)
            c <<= kD;  // below q: t1 has 10 bits
        ntt(t);
        for (auto& c : t)
            c = toMontgomery(c);
    }
    Shake h(Shake::Kind::Shake256);
    h.absorb(encoded);
    h.squeeze(key._tr);
    return key;
}

bool MlDsa65PublicKey::verify(Bytes message, Bytes signature, Bytes context) const
{
    if (signature.size() != kMlDsa65SignatureSize || context.size() > 255)
        return false;
    const Bytes commitmentHash = signature.first(kCommitmentHashSize);
    std::array<Poly, kColumns> z;
    for (std::size_t column = 0; column < kColumns; ++column) {
        unpack(signature.subspan(kCommitmentHashSize + column * kZPolySize, kZPolySize), 20, z[column]);
        for (auto& c : z[column]) {
            const std::int32_t v = kGamma1 - c;
            if (v <= -(kGamma1 - kBeta) || v >= kGamma1 - kBeta)
                return false;
            c = v < 0 ? v + kQ : v;
        }
        ntt(z[column]);
    }
    Hints hints{};
    if (!unpackHints(signature.subspan(kCommitmentHashSize + kColumns * kZPolySize), hints))
        return false;

    // μ = H(tr || M'), M' = 0 || |ctx| || ctx || M for a pure signature.
    std::array<std::uint8_t, 64> mu;
    Shake h(Shake::Kind::Shake256);
    h.absorb(_tr);
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    h.absorb(prefix);
    h.absorb(context);
    h.absorb(message);
    h.squeeze(mu);

    Poly c = sampleInBall(commitmentHash);
    ntt(c);
    Shake commitment(Shake::Kind::Shake256);
    commitment.absorb(mu);
    for (std::size_t row = 0; row < kRows; ++row) {
        // w' = NTT⁻¹(Â·ẑ − ĉ·t̂1), then its high bits as the hints correct them.
        Poly w{};
        for (std::size_t column = 0; column < kColumns; ++column)
            for (std::size_t j = 0; j < w.size(); ++j)
                w[j] = add(w[j], mul(_a[row][column][j], z[column][j]));
        for (std::size_t j = 0; j < w.size(); ++j)
            w[j] = sub(w[j], mul(c[j], _t1[row][j]));
        inverseNtt(w);
        std::array<std::uint8_t, kW1PolySize> packed;
        for (std::size_t j = 0; j < packed.size(); ++j)
            packed[j] = static_cast<std::uint8_t>(useHint(hints[row][2 * j], w[2 * j]) |
                                                  useHint(hints[row][2 * j + 1], w[2 * j + 1]) << 4);
        commitment.absorb(packed);
    }
    std::array<std::uint8_t, kCommitmentHashSize> expected;
    commitment.squeeze(expected);
    return std::equal(expected.begin(), expected.end(), commitmentHash.begin());
}

}  // namespace tovra::engine::crypto
