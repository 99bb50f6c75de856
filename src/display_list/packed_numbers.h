// The three packed floating-point formats of the display list, as constants. The raster hardware reads them, and
// the exported decoders turn them back into numbers.
//
// A code holds, from its low bits up: a signed exponent E in two's complement, a sign bit S and a mantissa field M of
// n bits. A positive value is 1.M x 2^(E - 1). A negative value keeps its mantissa negated within the n bits.
#pragma once

#include <cstdint>

namespace velk {

struct PackedFormat {
    uint32_t exponent_bits;
    uint32_t mantissa_bits;  // n
    uint32_t total_bits;
    bool has_zero;  // 18se5 has no zero code and no saturation codes
    uint32_t zero_code;
    uint32_t largest_positive_code;
    uint32_t largest_negative_code;
    double zero_below;                // encoders: a magnitude below this is the zero code
    double saturate_above;            // encoders: a magnitude above this takes a saturation code
    uint32_t negative_fraction_bits;  // encoders keep this many fraction bits of a negative number

    constexpr uint32_t sign_bit() const { return exponent_bits; }
    constexpr uint32_t mantissa_shift() const { return exponent_bits + 1; }
    constexpr uint32_t exponent_mask() const { return (1u << exponent_bits) - 1; }
    constexpr uint32_t mantissa_mask() const { return static_cast<uint32_t>((uint64_t{1} << mantissa_bits) - 1); }
    constexpr int32_t lowest_exponent() const { return -(1 << (exponent_bits - 1)); }
    constexpr int32_t highest_exponent() const { return (1 << (exponent_bits - 1)) - 1; }

    // The code of the fields as stored; `mantissa` is the stored field, already negated for a negative number.
    constexpr uint32_t code(int32_t exponent, bool negative, uint32_t mantissa) const {
        return (static_cast<uint32_t>(exponent) & exponent_mask()) | (uint32_t{negative} << sign_bit()) |
               ((mantissa & mantissa_mask()) << mantissa_shift());
    }
    constexpr int32_t exponent(uint32_t code) const {
        const int32_t field = static_cast<int32_t>(code & exponent_mask());
        return field > highest_exponent() ? field - (1 << exponent_bits) : field;
    }
    constexpr bool negative(uint32_t code) const { return (code >> sign_bit()) & 1; }
    constexpr uint32_t mantissa(uint32_t code) const { return (code >> mantissa_shift()) & mantissa_mask(); }
};

// 24 bits in the low bits of a word; decoded to 32.32 fixed point.
inline constexpr PackedFormat k18se5{5, 18, 24, false, 0, 0, 0, 0.0, 0.0, 18};
inline constexpr PackedFormat k025se6{6, 25, 32, true, 0x20, 0xFFFFFF9F, 0x000000DF, 1.16415326e-10, 2147483616.0, 20};
inline constexpr PackedFormat k011se4{4, 11, 16, true, 0x8, 0xFFE7, 0x0037, 0.001954, 127.968, 11};

// The zero code is the lowest exponent with S and M clear; the saturation codes are the highest exponent with every
// mantissa bit set, positive, and with the field 1 (the negation of all ones), negative.
template <const PackedFormat& F>
constexpr bool codes_are_consistent() {
    return F.zero_code == F.code(F.lowest_exponent(), false, 0) &&
           F.largest_positive_code == F.code(F.highest_exponent(), false, F.mantissa_mask()) &&
           F.largest_negative_code == F.code(F.highest_exponent(), true, 1) &&
           F.mantissa_shift() + F.mantissa_bits == F.total_bits;
}
static_assert(codes_are_consistent<k025se6>());
static_assert(codes_are_consistent<k011se4>());
static_assert(k18se5.mantissa_shift() + k18se5.mantissa_bits == k18se5.total_bits);

}  // namespace velk
