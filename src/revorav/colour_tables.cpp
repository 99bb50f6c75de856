// The division tables of the compositing kernels and the depth tables, all computed by the compiler.
#include <revorav/colour.h>

#include <algorithm>
#include <array>

namespace {

// Straightens a value weighted by opacity a, rounded to nearest. Values above the opacity saturate, since one
// divide reads them. Row 0 has no quotient: a pixel of no opacity is black when its value is 0, else full.
constexpr std::array<uint8_t, 256 * 256> make_alpha_div_8() {
    std::array<uint8_t, 256 * 256> table{};
    for (uint32_t value = 1; value < 256; ++value) table[value] = 255;
    for (uint32_t alpha = 1; alpha < 256; ++alpha) {
        for (uint32_t value = 0; value < 256; ++value) {
            table[alpha * 256 + value] = static_cast<uint8_t>(std::min(255u, (value * 255 + alpha / 2) / alpha));
        }
    }
    return table;
}

// 65535 * 2^32 / a in 32.16 fixed point, rounded up: the kernels' quotient is then within 1 of exact and more often
// exact than with the reciprocal rounded down. At a = 65535 it is exactly 65536, so the quotient is v itself.
constexpr uint64_t reciprocal(uint64_t alpha) {
    return ((uint64_t{65535} << 32) + alpha - 1) / alpha;
}

constexpr std::array<uint32_t, 65536> make_inverse() {
    std::array<uint32_t, 65536> table{};
    for (uint32_t alpha = 1; alpha < 65536; ++alpha) table[alpha] = static_cast<uint32_t>(reciprocal(alpha) >> 16);
    return table;
}

constexpr std::array<uint16_t, 65536> make_inverse_frac() {
    std::array<uint16_t, 65536> table{};
    for (uint32_t alpha = 1; alpha < 65536; ++alpha) table[alpha] = static_cast<uint16_t>(reciprocal(alpha));
    return table;
}

constexpr std::array<uint8_t, 256 * 256> kAlphaDiv8 = make_alpha_div_8();
constexpr std::array<uint32_t, 65536> kInverse = make_inverse();
constexpr std::array<uint16_t, 65536> kInverseFrac = make_inverse_frac();

}  // namespace

const uint8_t* const gbc_alpha_div_8 = kAlphaDiv8.data();
const uint32_t* const gbc_inverse = kInverse.data();
const uint16_t* const gbc_inverse_frac = kInverseFrac.data();

constexpr uint8_t gnc_depth_value_from_index[GNC_DEPTH_COUNT] = {1, 2, 4, 8, 16, 32};

constexpr uint8_t gnc_depth_index_from_value[33] = {
    GNC_DEPTH_COUNT, GNC_DEPTH_1,     GNC_DEPTH_2,     GNC_DEPTH_COUNT, GNC_DEPTH_4,     GNC_DEPTH_COUNT,
    GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_8,     GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT,
    GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_16,    GNC_DEPTH_COUNT,
    GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT,
    GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_COUNT,
    GNC_DEPTH_COUNT, GNC_DEPTH_COUNT, GNC_DEPTH_32,
};

namespace {

constexpr bool depth_tables_agree() {
    int depths = 0;
    for (uint32_t value = 0; value < std::size(gnc_depth_index_from_value); ++value) {
        const uint8_t index = gnc_depth_index_from_value[value];
        if (index == GNC_DEPTH_COUNT) continue;
        if (gnc_depth_value_from_index[index] != value) return false;
        ++depths;
    }
    return depths == GNC_DEPTH_COUNT;
}
static_assert(depth_tables_agree());

}  // namespace
