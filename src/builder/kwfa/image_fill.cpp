// The derived fields of an image fill. The builder computes the sampling steps itself from the image's double matrix
// (the linking code); the fixed-point route here serves fills made from a 16.16 matrix.
#include "builder/kwfa/fill_module.h"

#include <cstdint>
#include <iterator>

namespace {

constexpr uint32_t kBitsOfDepth[] = {1, 2, 4, 8, 16, 32};
constexpr double kFixedStepUnit = 1.0 / 4294967296.0;  // 32.32

// The determinant of the 16.16 matrix, exactly, as a magnitude and a sign: each product fits 63 bits and their
// difference 64.
struct Determinant {
    uint64_t magnitude;
    bool negative;
};

Determinant determinant_of(const VELK_ImageFill& fill) {
    const int64_t p = int64_t{fill.fixed_a} * fill.fixed_d, q = int64_t{fill.fixed_b} * fill.fixed_c;
    if (p >= q) return {static_cast<uint64_t>(p) - static_cast<uint64_t>(q), false};
    return {static_cast<uint64_t>(q) - static_cast<uint64_t>(p), true};
}

// x / det in 32.32, where x is 16.16 and det (of products of 16.16 numbers) is 32.32: x 2^48 / det, by long division
// of the 80-bit numerator. Saturates at the largest 64-bit magnitude.
int64_t fixed_step(int64_t x, Determinant det) {
    const uint64_t magnitude = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    const uint64_t high = magnitude >> 16, low = magnitude << 48;
    uint64_t remainder = 0, quotient = 0;
    bool saturated = false;
    for (int bit = 127; bit >= 0; --bit) {
        const uint64_t next = bit >= 64 ? (high >> (bit - 64)) & 1 : (low >> bit) & 1;
        remainder = (remainder << 1) | next;  // below 2 det, which is at most 2^64
        const bool take = remainder >= det.magnitude;
        if (take) remainder -= det.magnitude;
        if (take && bit >= 63) saturated = true;
        if (take && bit < 63) quotient |= uint64_t{1} << bit;
    }
    const int64_t value = saturated ? INT64_MAX : static_cast<int64_t>(quotient);
    return (x < 0) != det.negative ? -value : value;
}

void derive_steps(VELK_ImageFill* fill) {
    const Determinant det = determinant_of(*fill);
    if (det.magnitude == 0) {
        fill->u_per_x = fill->v_per_x = fill->u_per_y = fill->v_per_y = 0;
    } else {
        fill->u_per_x = static_cast<double>(fixed_step(fill->fixed_d, det)) * kFixedStepUnit;
        fill->v_per_x = static_cast<double>(fixed_step(-int64_t{fill->fixed_b}, det)) * kFixedStepUnit;
        fill->u_per_y = static_cast<double>(fixed_step(-int64_t{fill->fixed_c}, det)) * kFixedStepUnit;
        fill->v_per_y = static_cast<double>(fixed_step(fill->fixed_a, det)) * kFixedStepUnit;
    }
    fill->u_offset = fill->v_offset = 0;
    // 24.8: the integer part, rounded towards minus infinity.
    fill->x0 = fill->fixed_origin_x >> 8;
    fill->y0 = fill->fixed_origin_y >> 8;
}

}  // namespace

bool VELK_image_fill_init_matrices(VELK_ImageFill* fill, bool sizes_only) {
    if (fill->depth_code >= std::size(kBitsOfDepth)) return false;
    if (!sizes_only) derive_steps(fill);
    const uint32_t components = fill->channels + fill->has_opacity;
    fill->bits_per_component = kBitsOfDepth[fill->depth_code];
    fill->bits_per_pixel =
        fill->image_kind == velk::ImageKind::indexed ? fill->bits_per_component : fill->bits_per_component * components;
    fill->row_stride_bits = static_cast<uint32_t>((uint64_t{fill->bits_per_pixel} * fill->stored_width + 7) / 8 * 8);
    const uint32_t palette_width = fill->palette_16bit + 1;
    fill->palette_entry_bytes = components * palette_width;
    fill->palette_component_bits = palette_width * 8;
    return true;
}
