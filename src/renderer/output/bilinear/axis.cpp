#include "renderer/output/bilinear/axis.h"

#include <cmath>

#include "renderer/output/image_fetch/image_fetch.h"
#include "revorav/support/numeric.h"

namespace {

// floor(x) as an index, held to 32 bits; NaN gives 0.
int64_t floor_index(double x) {
    return revorav::floor_to_int(x);
}

// A fraction of a position that is not finite would carry NaN into the blend.
double sane(double fraction) {
    return fraction >= 0.0 && fraction <= 1.0 ? fraction : 0.0;
}

int64_t positive_remainder(int64_t value, int64_t period) {
    const int64_t r = value % period;
    return r < 0 ? r + period : r;
}

}  // namespace

void sout_calc_floor_coordinate_for_tile_flip(int64_t k, int64_t extent, int64_t period, uint8_t mirror,
                                              int64_t* floor_index_out, double* fraction, int64_t* i0, int64_t* i1) {
    // The caller's k and f belong to the position moved by half a pixel; the pair belongs to the position itself.
    const double e = (static_cast<double>(k) + *fraction) - 0.5;
    const double whole = std::floor(e);
    const int64_t m = static_cast<int64_t>(whole);  // k is below the period, so e is small
    *floor_index_out = m;
    *fraction = e - whole;
    if (extent < period) {
        *i0 = m < 0 ? 0 : m;
        *i1 = m < 0 ? 0 : m >= extent - 1 ? m : m + 1;
        return;
    }
    if (m < 0) {
        *i0 = mirror ? 0 : m + period;
        *i1 = 0;
    } else if (m >= period - 1) {
        *i0 = m;
        *i1 = mirror ? m : 0;
    } else {
        *i0 = m;
        *i1 = m + 1;
    }
}

void sout_calc_floor_coordinate_for_tile(int64_t k, int64_t extent, int64_t period, int64_t* floor_index_out,
                                         double* fraction, int64_t* i0, int64_t* i1) {
    sout_calc_floor_coordinate_for_tile_flip(k, extent, period, 0, floor_index_out, fraction, i0, i1);
}

double sout_calc_floor_coordinate_for_image(int64_t extent, int64_t* index, int64_t* step, double x) {
    int64_t i = floor_index(x);
    if (i < 0) {
        i = 0;
        *step = 0;
    }
    if (i >= extent) {
        i = extent - 1;
        *step = 0;
    } else if (i == extent - 1) {
        *step = 0;
    }
    *index = i;
    return std::floor(x);
}

double sout_bmpint_coordinates(int64_t pair[2], int64_t size, int64_t period, uint8_t mirror, double v) {
    const double f = std::floor(v);
    const int64_t m = positive_remainder(floor_index(v), period);
    if (size < period) {
        if (m == period - 1) {
            pair[0] = pair[1] = 0;
        } else {
            pair[0] = m;
            pair[1] = m < size - 1 ? m + 1 : m;
        }
        return f;
    }
    pair[0] = m;
    if (m != period - 1) {
        pair[1] = m + 1;
    } else if (!mirror) {
        pair[1] = 0;
    } else if (v - f >= 0.5) {
        pair[0] = pair[1] = 0;
    } else {
        pair[1] = m;
    }
    return f;
}

namespace velk::output::bilinear {

Tap general_tile_tap(const TileAxis& axis, double shifted) {
    double fraction = shifted - std::floor(shifted);
    int32_t tile = 0;
    // The clip is below the period, which may exceed 31 bits: read it as unsigned.
    int64_t k = static_cast<uint32_t>(sout_tile_clip_and_multiple(axis.period, &tile, shifted));
    if (axis.mirror && (tile & 1)) {
        const double t = 1.0 - shifted;
        fraction = t - std::floor(t);
        k = axis.period - 1 - k;
    }
    if (k >= axis.extent) return Tap{0, 0, 0.0, true};
    Tap tap{0, 0, sane(fraction), false};
    int64_t floor_index_unused = 0;
    sout_calc_floor_coordinate_for_tile_flip(k, axis.extent, axis.period, axis.mirror, &floor_index_unused,
                                             &tap.fraction, &tap.i0, &tap.i1);
    tap.fraction = sane(tap.fraction);
    return tap;
}

Tap fast_tile_tap(const TileAxis& axis, double position) {
    const int64_t p = axis.period;
    int64_t e = floor_index(position + 0.5);
    // For negative e the quotient then has the parity of the floored tile number.
    if (e < 0) e = p - 1 - e;
    const bool mirrored = axis.mirror && ((e / p) & 1);
    const double w = mirrored ? static_cast<double>(p - 1) - position : position;
    const double fraction = sane(w - std::floor(w));
    if (p > axis.extent && positive_remainder(floor_index(w + 0.5), p) >= axis.extent) return Tap{0, 0, 0.0, true};
    int64_t pair[2];
    sout_bmpint_coordinates(pair, axis.extent, p, axis.mirror, w);
    const int64_t last = axis.extent - 1;
    return Tap{pair[0] > last ? last : pair[0], pair[1] > last ? last : pair[1], fraction, false};
}

}  // namespace velk::output::bilinear
