#include "builder/memory/packed_numbers.h"

#include "display_list/packed_numbers.h"

#include <bit>
#include <cmath>

namespace {

using velk::PackedFormat;

// 025se6 and 011se4: one layout over the format's exponent and mantissa widths. A negative value stores its mantissa
// negated within the field, so M = 0 with the sign set is -2^(E-1), the mirror of the same code without the sign.
template <const PackedFormat& F>
struct PackedFloat {
    static float decode(uint32_t code) {
        if (code == F.zero_code) return 0.0f;
        const double scale = std::ldexp(1.0, F.exponent(code) - 1 - static_cast<int>(F.mantissa_bits));
        const uint64_t one = uint64_t{1} << F.mantissa_bits;
        const uint32_t mantissa = F.mantissa(code);
        if (!F.negative(code)) return static_cast<float>((one | mantissa) * scale);
        // 2^n - M for M > 0, 2^n for M = 0.
        const uint64_t negated = (~mantissa & F.mantissa_mask()) + uint64_t{1};
        return static_cast<float>(-((one | negated) * scale));
    }

    static uint32_t encode(double x) {
        if (x > -F.zero_below && x < F.zero_below) return F.zero_code;
        if (x > F.saturate_above) return F.largest_positive_code;
        if (x < -F.saturate_above) return F.largest_negative_code;
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        const bool negative = bits >> 63;
        const auto biased = static_cast<int32_t>(bits >> 52 & 0x7FF);
        // The unbiased exponent plus 1, wrapped into the field by code().
        const int32_t exponent = biased + 2;
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        if (!negative) return F.code(exponent, false, static_cast<uint32_t>(fraction >> (52 - F.mantissa_bits)));
        // Truncated to the bits a negative number keeps, then negated within the field.
        const auto kept = static_cast<uint32_t>(fraction >> (52 - F.negative_fraction_bits));
        return F.code(exponent, true, 0u - (kept << (F.mantissa_bits - F.negative_fraction_bits)));
    }
};

using Float011se4 = PackedFloat<velk::k011se4>;
using Float025se6 = PackedFloat<velk::k025se6>;

}  // namespace

int64_t VELK_32_32_from_18se5(uint32_t code) {
    constexpr const PackedFormat& F = velk::k18se5;
    const uint64_t mantissa = F.mantissa(code);
    const uint32_t sign = F.negative(code);
    const int32_t exponent = F.exponent(code);
    // With the sign, the extra bit 2^19 lands in bit 63 and makes the value negative: -(2^19 - M) x 2^(E-19).
    const uint64_t top = (uint64_t{1} << (F.mantissa_bits + sign) | mantissa) << 44;
    // The arithmetic shift drops bits below 2^-32 towards minus infinity.
    return std::bit_cast<int64_t>(top) >> (31 - exponent);
}

float VELK_float_from_025se6(uint32_t code) {
    return Float025se6::decode(code);
}

float VELK_float_from_011se4(uint32_t code) {
    return Float011se4::decode(code & 0xFFFF);
}

uint32_t VELK_convert_to_025se6(double x) {
    return Float025se6::encode(x);
}

uint32_t VELK_convert_to_011se4(double x) {
    return Float011se4::encode(x);
}
