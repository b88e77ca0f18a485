// Counter-based standard normals for the Monte Carlo EBP.
//
// Philox4x32-10 keyed by a draw's two key words, with the counter
// (unit / 4, global area, stream, 0): a number depends only on the key, the
// area's global index and the unit, never on the order in which the work is
// done. Box-Muller turns each 4-word output into 4 normals.
//
// Everything is written with IEEE +, -, *, / and sqrt only (our own log, exp
// and sincos; the kernel is compiled without contraction into FMA), so one key
// gives the same bits on every machine, vector width and thread count.
#pragma once

#include <cstdint>
#include <cstring>

// The hot loops are compiled once more for AVX2 where the compiler can make
// the choice at load time; the helpers they call are forced inline so that
// they are compiled for the same instruction set. Without contraction both
// versions give the same bits.
#ifndef ORVO_VECTOR_CLONES
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ORVO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ORVO_VECTOR_CLONES
#endif
#endif
#define ORVO_INLINE inline __attribute__((always_inline))

namespace orvo_sae_native {

// Counter word 2: which stream of a (key, area) the numbers belong to.
enum : std::uint32_t { kUnitStream = 0, kAreaStream = 1 };

// Philox calls per block; each gives 4 normals.
constexpr int kPhiloxLanes = 16;
constexpr int kNormalsPerBlock = 4 * kPhiloxLanes;

ORVO_INLINE float bits_to_float(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

ORVO_INLINE std::uint32_t float_to_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// `condition ? a : b` in bit operations: the vectoriser takes it where a
// chain of float selects would leave a branch.
ORVO_INLINE float select(bool condition, float a, float b) {
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(condition);
    return bits_to_float((float_to_bits(a) & mask) | (float_to_bits(b) & ~mask));
}

ORVO_INLINE bool is_finite(float x) { return (float_to_bits(x) & 0x7f800000u) != 0x7f800000u; }

// log(1 + m) - m + m²/2 for m in [sqrt(1/2) - 1, sqrt(2) - 1], over m³
// (Cephes' single-precision logarithm polynomial).
ORVO_INLINE float log_poly(float m) {
    float y = 7.0376836292e-2f;
    y = y * m - 1.1514610310e-1f;
    y = y * m + 1.1676998740e-1f;
    y = y * m - 1.2420140846e-1f;
    y = y * m + 1.4249322787e-1f;
    y = y * m - 1.6668057665e-1f;
    y = y * m + 2.0000714765e-1f;
    y = y * m - 2.4999993993e-1f;
    y = y * m + 3.3333331174e-1f;
    return y;
}

// Natural logarithm of a positive normal float, about 1 ulp.
ORVO_INLINE float log_normal_f(float x) {
    const std::uint32_t bits = float_to_bits(x);
    int e = static_cast<int>((bits >> 23) & 0xffu) - 126;
    float m = bits_to_float((bits & 0x007fffffu) | 0x3f000000u);  // in [0.5, 1)
    const bool low = m < 0.707106781186547524f;
    e -= static_cast<int>(low);
    m = (low ? m + m : m) - 1.0f;
    const float z = m * m;
    const float fe = static_cast<float>(e);
    float y = log_poly(m) * m * z;
    y = y + fe * -2.12194440e-4f;
    y = y - 0.5f * z;
    return m + y + fe * 0.693359375f;
}

// Natural logarithm of any float: NaN below zero, -inf at zero, inf at inf.
ORVO_INLINE float log_f(float x) {
    const bool subnormal = x < 1.17549435e-38f;
    float r = log_normal_f(subnormal ? x * 8388608.0f : x);
    r = subnormal ? r - 15.9423851528787f : r;  // 23·ln 2
    r = x == 0.0f ? -__builtin_inff() : r;
    r = x == __builtin_inff() ? x : r;
    return (x < 0.0f || x != x) ? __builtin_nanf("") : r;
}

// Exponential (Cephes' single-precision polynomial, about 1 ulp); overflows
// to inf above 88.72, reaches the subnormals and then 0 below; NaN stays NaN.
ORVO_INLINE float exp_f(float x) {
    // Clamped (NaN to 0) so that the integer conversion below stays defined.
    float xc = select(x > 89.0f, 89.0f, x);
    xc = select(xc < -104.0f, -104.0f, xc);
    xc = select(x == x, xc, 0.0f);
    const float t = xc * 1.44269504088896341f + 0.5f;
    int n = static_cast<int>(t);
    n -= static_cast<int>(static_cast<float>(n) > t);  // floor
    const float fn = static_cast<float>(n);
    const float r = xc - fn * 0.693359375f - fn * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    // 2^n as two factors keeps both exponents in range down to the subnormals.
    const int n1 = n >> 1;
    const int n2 = n - n1;
    const float s1 = bits_to_float(static_cast<std::uint32_t>(n1 + 127) << 23);
    const float s2 = bits_to_float(static_cast<std::uint32_t>(n2 + 127) << 23);
    float result = p * s1 * s2;
    result = select(x > 88.7228391f, __builtin_inff(), result);
    result = select(x < -103.972077f, 0.0f, result);
    return select(x == x, result, x);
}

// cos and sin of 2·pi·turns for turns in [0, 1).
ORVO_INLINE void sincos_turns(float turns, float& cos_out, float& sin_out) {
    const float x = turns * 4.0f;
    const int q = static_cast<int>(x + 0.5f);
    const float a = (x - static_cast<float>(q)) * 1.57079632679489662f;  // |a| <= pi/4
    const float a2 = a * a;
    float s = -1.9515295891e-4f;
    s = s * a2 + 8.3321608736e-3f;
    s = s * a2 - 1.6666654611e-1f;
    s = a + a * a2 * s;
    float c = 2.443315711809948e-5f;
    c = c * a2 - 1.388731625493765e-3f;
    c = c * a2 + 4.166664568298827e-2f;
    c = 1.0f - 0.5f * a2 + a2 * a2 * c;
    // Quadrant q turns (cos a, sin a) by q quarter turns: odd q swaps them,
    // and the sign bits follow the quadrant.
    const std::uint32_t quadrant = static_cast<std::uint32_t>(q);
    const bool odd = (quadrant & 1u) != 0;
    const float c0 = odd ? s : c;
    const float s0 = odd ? c : s;
    const std::uint32_t cos_sign = ((quadrant + 1u) & 2u) << 30;
    const std::uint32_t sin_sign = (quadrant & 2u) << 30;
    cos_out = bits_to_float(float_to_bits(c0) ^ cos_sign);
    sin_out = bits_to_float(float_to_bits(s0) ^ sin_sign);
}

// Two normals from each pair of words (w1[i], w2[i]), i < kLanes.
template <int kLanes>
ORVO_INLINE void box_muller(const std::uint32_t* w1, const std::uint32_t* w2, float* z1, float* z2) {
    for (int i = 0; i < kLanes; ++i) {
        // 24-bit uniforms; u1 in (0, 1] keeps the log finite.
        const float u1 = static_cast<float>(static_cast<std::int32_t>((w1[i] >> 8) + 1u)) * 5.9604644775390625e-8f;
        const float u2 = static_cast<float>(static_cast<std::int32_t>(w2[i] >> 8)) * 5.9604644775390625e-8f;
        const float radius = __builtin_sqrtf(-2.0f * log_normal_f(u1));
        float c, s;
        sincos_turns(u2, c, s);
        z1[i] = radius * c;
        z2[i] = radius * s;
    }
}

// Philox4x32-10 in place on kLanes counters (x0[i], x1[i], x2[i], x3[i]).
template <int kLanes>
ORVO_INLINE void philox4x32_10(std::uint32_t* x0, std::uint32_t* x1, std::uint32_t* x2, std::uint32_t* x3,
                               std::uint32_t key0, std::uint32_t key1) {
    std::uint32_t k0 = key0, k1 = key1;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < kLanes; ++i) {
            const std::uint64_t p0 = static_cast<std::uint64_t>(0xD2511F53u) * x0[i];
            const std::uint64_t p1 = static_cast<std::uint64_t>(0xCD9E8D57u) * x2[i];
            const std::uint32_t y0 = static_cast<std::uint32_t>(p1 >> 32) ^ x1[i] ^ k0;
            const std::uint32_t y2 = static_cast<std::uint32_t>(p0 >> 32) ^ x3[i] ^ k1;
            x1[i] = static_cast<std::uint32_t>(p1);
            x3[i] = static_cast<std::uint32_t>(p0);
            x0[i] = y0;
            x2[i] = y2;
        }
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
}

// Writes 4·kLanes standard normals: those of units 4·first_block …
// 4·(first_block + kLanes) − 1 of `area` in `stream`. Each lane is computed
// alone, so any kLanes gives a unit the same number.
template <int kLanes>
ORVO_INLINE void philox_normals(std::uint32_t key0, std::uint32_t key1, std::uint32_t first_block, std::uint32_t area,
                           std::uint32_t stream, float* out) {
    std::uint32_t x0[kLanes], x1[kLanes], x2[kLanes], x3[kLanes];
    for (int i = 0; i < kLanes; ++i) {
        x0[i] = first_block + static_cast<std::uint32_t>(i);
        x1[i] = area;
        x2[i] = stream;
        x3[i] = 0;
    }
    philox4x32_10<kLanes>(x0, x1, x2, x3, key0, key1);
    float n0[kLanes], n1[kLanes], n2[kLanes], n3[kLanes];
    box_muller<kLanes>(x0, x1, n0, n1);
    box_muller<kLanes>(x2, x3, n2, n3);
    for (int i = 0; i < kLanes; ++i) {
        out[4 * i] = n0[i];
        out[4 * i + 1] = n1[i];
        out[4 * i + 2] = n2[i];
        out[4 * i + 3] = n3[i];
    }
}

// The normals of units j0 … j0 + kNormalsPerBlock − 1 (j0 a multiple of
// kNormalsPerBlock) of `area`'s unit stream.
ORVO_INLINE void unit_normals(std::uint32_t key0, std::uint32_t key1, std::uint32_t area, std::int64_t j0, float* out) {
    philox_normals<kPhiloxLanes>(key0, key1, static_cast<std::uint32_t>(j0 / 4), area, kUnitStream, out);
}

// The one standard normal of `area`'s effect.
ORVO_INLINE float area_normal(std::uint32_t key0, std::uint32_t key1, std::uint32_t area) {
    float out[4];
    philox_normals<1>(key0, key1, 0, area, kAreaStream, out);
    return out[0];
}

}  // namespace orvo_sae_native
