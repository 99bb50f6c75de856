// Classifying, decomposing and inverting affine transforms.
#include <revorav/geometry.h>

#include <cfloat>
#include <cmath>

#include "revorav/support/geometry.h"

namespace {

using revorav::is_finite;

// A transform that keeps an upright rectangle upright, written as the column scales (sx, sy), optionally after a
// quarter turn that takes x to y.
struct Upright {
    double sx, sy;
    bool quarter_turn;
};

bool as_upright(const GGO_Xform& m, Upright& upright) {
    if (!is_finite(m)) return false;
    if (m.b == 0 && m.c == 0) {
        upright = {m.a, m.d, false};
        return true;
    }
    // A quarter turn maps x to (0, sx) and y to (-sy, 0).
    if (m.a == 0 && m.d == 0) {
        upright = {m.b, -m.c, true};
        return true;
    }
    return false;
}

// Relative rounding noise below which two quantities count as equal.
constexpr double kNoise = 64 * DBL_EPSILON;

// The hardware's 21-bit number: a signed 17-bit mantissa in bits 4-20 above a 4-bit two's-complement exponent e,
// worth m * 2^(e - 16). Normalised mantissas have a magnitude of 2^15 to 2^16 - 1; the least exponent also takes
// smaller ones.
constexpr int kLeastExponent = -14;
constexpr int kGreatestExponent = 1;
constexpr int32_t kGreatestMantissa = 0xFFFF;
constexpr uint32_t kFixedZero = kLeastExponent & 0xF;

uint32_t fixed_code(int32_t mantissa, int exponent) {
    if (mantissa == 0) return kFixedZero;
    return (static_cast<uint32_t>(mantissa) & 0x1FFFF) << 4 | (static_cast<uint32_t>(exponent) & 0xF);
}

// Rounds to the nearest code. A magnitude of 2 or more saturates and sets `out_of_range`.
uint32_t to_fixed(double value, bool& out_of_range) {
    const double magnitude = std::fabs(value);
    const int32_t sign = value < 0 ? -1 : 1;
    if (magnitude >= 2) {
        out_of_range = true;
        return fixed_code(sign * kGreatestMantissa, kGreatestExponent);
    }
    if (magnitude == 0) return kFixedZero;
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude lies in [2^(exponent - 1), 2^exponent)
    exponent = std::max(exponent, kLeastExponent);
    auto mantissa = static_cast<int32_t>(std::nearbyint(std::ldexp(magnitude, 16 - exponent)));
    if (mantissa > kGreatestMantissa) {
        // Rounded up to the next power of two.
        if (exponent < kGreatestExponent) {
            ++exponent;
            mantissa = 1 << 15;
        } else {
            mantissa = kGreatestMantissa;
        }
    }
    return fixed_code(sign * mantissa, exponent);
}

}  // namespace

uint32_t GGO_xform_get_flags(const GGO_Xform* transform) {
    if (!transform) return GGO_XFORM_IDENTITY;
    const GGO_Xform& m = *transform;
    Upright upright;
    if (!as_upright(m, upright)) return GGO_XFORM_GENERAL;
    if (!upright.quarter_turn && m.a == 1 && m.d == 1 && m.e == 0 && m.f == 0) return GGO_XFORM_IDENTITY;
    uint32_t flags = 0;
    if (m.e != 0 || m.f != 0) flags |= GGO_XFORM_TRANSLATES;
    if (upright.quarter_turn) flags |= GGO_XFORM_QUARTER_TURN;
    if (std::fabs(upright.sx) != 1 || std::fabs(upright.sy) != 1) flags |= GGO_XFORM_SCALES;
    if (upright.sx < 0 || upright.sy < 0) flags |= GGO_XFORM_FLIPS;
    if (std::fabs(upright.sx) != std::fabs(upright.sy)) flags |= GGO_XFORM_STRETCHES;
    return flags;
}

GGO_Box GGO_xform_apply_to_box(const GGO_Xform* transform, const GGO_Box* box) {
    if (!box || revorav::is_empty(*box)) return revorav::kEmptyBox;
    if (!transform) return *box;
    // The corners are mapped exactly as points are, so the hull holds every mapped point of the box's corners and
    // no more: callers also take it as an inner box.
    GGO_Box hull = revorav::kEmptyBox;
    for (GGO_Point corner : {GGO_Point{box->x0, box->y0}, GGO_Point{box->x1, box->y0}, GGO_Point{box->x1, box->y1},
                             GGO_Point{box->x0, box->y1}}) {
        hull = revorav::united(hull, revorav::map_point(*transform, corner));
    }
    return hull;
}

bool GGO_xform_decompose(const GGO_Xform* transform, GGO_Decomposition* parts) {
    if (!parts) return false;
    const GGO_Xform& m = transform ? *transform : revorav::kIdentity;
    const double det = revorav::determinant(m);
    if (det == 0 || !std::isfinite(det)) return false;
    const double sx = std::hypot(m.a, m.b);
    double sy = det / sx;
    // Rounding noise in a rotation or a uniform scale must not read as a stretch or a skew.
    const double shear = m.a * m.c + m.b * m.d;
    double skew = shear / det;
    if (std::fabs(shear) <= kNoise * (std::fabs(m.a * m.c) + std::fabs(m.b * m.d))) skew = 0;
    if (std::fabs(std::fabs(sy) - sx) <= kNoise * sx) sy = std::copysign(sx, sy);
    *parts = {sx, sy, skew};
    return true;
}

GGO_FixedInverse GGO_xform_fx_invert_reduce(const GGO_Xform* transform) {
    const GGO_Xform& m = transform ? *transform : revorav::kIdentity;
    GGO_FixedInverse inverse{{kFixedZero, kFixedZero, kFixedZero, kFixedZero}, false, false};
    const double det = revorav::determinant(m);
    if (det == 0 || !std::isfinite(det)) return inverse;
    inverse.usable = true;
    const double terms[4] = {m.d / det, -m.b / det, -m.c / det, m.a / det};
    for (int i = 0; i < 4; ++i) inverse.terms[i] = to_fixed(terms[i], inverse.out_of_range);
    return inverse;
}

bool GGO_xform_fx_invert(const GGO_Xform* transform, uint32_t terms[4]) {
    if (!terms) return false;
    const GGO_FixedInverse inverse = GGO_xform_fx_invert_reduce(transform);
    for (int i = 0; i < 4; ++i) terms[i] = inverse.terms[i];
    return inverse.usable && !inverse.out_of_range;
}
