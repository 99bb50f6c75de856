// Points, boxes and affine transforms (GGO).
#pragma once

#include <revorav/api.h>

typedef struct GGO_Point {
    double x, y;
} GGO_Point;

// Empty when x1 < x0 or y1 < y0.
typedef struct GGO_Box {
    double x0, y0, x1, y1;
} GGO_Box;

typedef struct GGO_IntBox {
    int32_t x0, y0, x1, y1;
} GGO_IntBox;

// Maps (x, y) to (a x + c y + e, b x + d y + f).
typedef struct GGO_Xform {
    double a, b, c, d, e, f;
} GGO_Xform;

enum GGO_XformFlags {
    GGO_XFORM_IDENTITY = 0x01,
    GGO_XFORM_TRANSLATES = 0x02,
    GGO_XFORM_SCALES = 0x04,
    GGO_XFORM_QUARTER_TURN = 0x08,
    GGO_XFORM_FLIPS = 0x10,      // a negative scale
    GGO_XFORM_STRETCHES = 0x20,  // the two scales differ
    GGO_XFORM_GENERAL = 0x100,   // an upright rectangle does not stay upright; never combined with another flag
};

// What the transform does to an upright rectangle, as GGO_XformFlags. A NULL transform, here and in the calls below,
// is the identity.
REVORAV_API uint32_t GGO_xform_get_flags(const GGO_Xform* transform);

// The exact hull of the mapped box. An empty box, or a NULL one, gives the empty box.
REVORAV_API GGO_Box GGO_xform_apply_to_box(const GGO_Xform* transform, const GGO_Box* box);

typedef struct GGO_Decomposition {
    double scale_x;
    double scale_y;  // negative when mirrored
    double skew;
} GGO_Decomposition;

// Fails only on a determinant that is zero or not finite, or a NULL `parts`. Rounding noise is snapped away, so a
// conformal transform has equal absolute scales and no skew.
REVORAV_API bool GGO_xform_decompose(const GGO_Xform* transform, GGO_Decomposition* parts);

// An inverse in the raster hardware's 21-bit numbers: a signed 17-bit mantissa m above a 4-bit exponent e from -14
// to 1, worth m * 2^(e - 16). Zero is the code 2.
typedef struct GGO_FixedInverse {
    uint32_t terms[4];  // d, -b, -c and a, each over the determinant
    bool usable;        // the determinant is not 0
    bool out_of_range;  // a magnitude reached 2 and was saturated
} GGO_FixedInverse;

// The inverse of the transform's linear part in those numbers; not usable for a determinant that is zero or not
// finite.
REVORAV_API GGO_FixedInverse GGO_xform_fx_invert_reduce(const GGO_Xform* transform);
// True when the inverse is usable and in range; false, writing nothing, for a NULL `terms`.
REVORAV_API bool GGO_xform_fx_invert(const GGO_Xform* transform, uint32_t terms[4]);
