// Bilinear image output: how one coordinate of a source position (a double, in image pixels) becomes the two
// neighbour indices that straddle it and the fraction between them, untiled (the edge pixel repeats), tiled by the
// general rule, or tiled by the rule of the fast RGB writers. Plain functions, no state.
//
// Positions whose floor lies outside 32 bits, and positions that are not numbers, are held to the 32-bit range
// (NaN counts as 0) before any conversion, so that every index lands inside the image; their fractions count as 0.
#pragma once

#include <cmath>
#include <cstdint>

#include "revorav/support/numeric.h"

// The tile clips (sout_tile_clip, sout_tile_clip_and_multiple) are the image writers' shared ones.

// The neighbour pair of a tiled axis from the clipped column k of the position moved by half a pixel and its
// fraction f, which becomes the fraction between the pair. An image smaller than its period repeats its edge pixel;
// one that fills it wraps its last column to its first, or with mirroring pairs the edge pixel with itself.
void sout_calc_floor_coordinate_for_tile(int64_t k, int64_t extent, int64_t period, int64_t* floor_index,
                                         double* fraction, int64_t* i0, int64_t* i1);
void sout_calc_floor_coordinate_for_tile_flip(int64_t k, int64_t extent, int64_t period, uint8_t mirror,
                                              int64_t* floor_index, double* fraction, int64_t* i0, int64_t* i1);

// The untiled axis: the index floor(x) held to [0, extent - 1], and the neighbour step `step` (set by the caller)
// made 0 where both neighbours are the same edge pixel. Returns floor(x).
double sout_calc_floor_coordinate_for_image(int64_t extent, int64_t* index, int64_t* step, double x);

// The fast RGB writers' pair for a tiled axis whose coordinate v is already mirrored for odd tiles; returns floor(v).
double sout_bmpint_coordinates(int64_t pair[2], int64_t size, int64_t period, uint8_t mirror, double v);

namespace velk::output::bilinear {

// One axis of one sampling point: the two neighbour indices and the weight of the second; or a gap.
struct Tap {
    int64_t i0, i1;
    double fraction;
    bool gap;
};

// The axis of a tiled image: its period, the image's extent inside it and whether odd tiles are mirrored.
struct TileAxis {
    int64_t period;  // 0 untiled
    int64_t extent;
    bool mirror;
};

// The untiled axis, inline because it is the common one: the same as sout_calc_floor_coordinate_for_image.
[[gnu::always_inline]] inline Tap clamp_tap(int64_t extent, double position) {
    // Exact inside 32 bits; beyond them both neighbours are the edge pixel, so the fraction does not matter.
    const int64_t i = revorav::floor_to_int(position);
    const double fraction = position - static_cast<double>(i);
    const int64_t i0 = i < 0 ? 0 : i >= extent ? extent - 1 : i;
    const int64_t i1 = i >= 0 && i < extent - 1 ? i + 1 : i0;
    return Tap{i0, i1, fraction >= 0.0 && fraction <= 1.0 ? fraction : 0.0, false};
}

// `shifted` is the position plus half a pixel.
Tap general_tile_tap(const TileAxis& axis, double shifted);
Tap fast_tile_tap(const TileAxis& axis, double position);

}  // namespace velk::output::bilinear
