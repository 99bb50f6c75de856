#include "builder/memory/packed_numbers.h"

#include <bit>
#include <cmath>

namespace {

// 025se6 and 011se4: one layout over (exponent bits, mantissa bits). A negative value stores its mantissa negated
// within the field, so M = 0 with the sign set is -2^(E-1), the mirror of the same code without the sign.
template <int ExponentBits, int MantissaBits, int NegativeFractionBits, double kZeroBelow, double kLargest>
struct PackedFloat {
    static constexpr uint32_t kSignBit = 1u << ExponentBits;
    static constexpr int kMantissaShift = ExponentBits + 1;
    static constexpr uint32_t kMantissaMask = (1u << MantissaBits) - 1;
    static constexpr uint32_t kExponentMask = (1u << ExponentBits) - 1;
    // The most negative exponent, positive, mantissa 0: no value other than zero encodes to it.
    static constexpr uint32_t kZero = 1u << (ExponentBits - 1);
    static constexpr uint32_t kLargestPositive = kExponentMask >> 1 | kMantissaMask << kMantissaShift;
    static constexpr uint32_t kLargestNegative = kExponentMask >> 1 | kSignBit | 1u << kMantissaShift;

    static float decode(uint32_t code) {
        if (code == kZero) return 0.0f;
        const uint32_t e_field = code & kExponentMask;
        const int exponent = static_cast<int>(e_field ^ (kExponentMask + 1) >> 1) - static_cast<int>(kZero);
        const uint32_t mantissa = code >> kMantissaShift & kMantissaMask;
        const double scale = std::ldexp(1.0, exponent - 1 - MantissaBits);
        if (!(code & kSignBit)) return static_cast<float>(((1u << MantissaBits) | mantissa) * scale);
        // 2^n - M for M > 0, 2^n for M = 0.
        const uint32_t negated = (~mantissa & kMantissaMask) + 1;
        return static_cast<float>(-(((1u << MantissaBits) | negated) * scale));
    }

    static uint32_t encode(double x) {
        if (x > -kZeroBelow && x < kZeroBelow) return kZero;
        if (x > kLargest) return kLargestPositive;
        if (x < -kLargest) return kLargestNegative;
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        const bool negative = bits >> 63;
        const uint32_t biased = bits >> 52 & 0x7FF;
        // The unbiased exponent plus 1, in the field's two's complement.
        const uint32_t exponent = (biased + 2) & kExponentMask;
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        uint32_t mantissa;
        if (!negative) {
            mantissa = static_cast<uint32_t>(fraction >> (52 - MantissaBits));
        } else {
            const uint32_t kept = static_cast<uint32_t>(fraction >> (52 - NegativeFractionBits));
            mantissa = (0u - (kept << (MantissaBits - NegativeFractionBits))) & kMantissaMask;
        }
        return exponent | (negative ? kSignBit : 0) | mantissa << kMantissaShift;
    }
};

// The zero bounds lie just above 2^-9 and 2^-33, so those powers encode to zero too.
using Float011se4 = PackedFloat<4, 11, 11, 0.001954, 127.968>;
using Float025se6 = PackedFloat<6, 25, 20, 1.16415326e-10, 2147483616.0>;

static_assert(Float011se4::kZero == 8 && Float011se4::kLargestPositive == 0xFFE7 &&
              Float011se4::kLargestNegative == 0x37);
static_assert(Float025se6::kZero == 0x20 && Float025se6::kLargestPositive == 0xFFFFFF9F &&
              Float025se6::kLargestNegative == 0xDF);

}  // namespace

int64_t VELK_32_32_from_18se5(uint32_t code) {
    const uint64_t mantissa = code >> 6 & 0x3FFFF;
    const uint32_t sign = code >> 5 & 1;
    const int exponent = static_cast<int>((code & 0x1F) ^ 0x10) - 0x10;
    // With the sign, the extra bit 2^19 lands in bit 63 and makes the value negative: -(2^19 - M) x 2^(E-19).
    const uint64_t top = (uint64_t{1} << (18 + sign) | mantissa) << 44;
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
