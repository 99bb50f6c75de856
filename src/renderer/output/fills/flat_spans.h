// The flat writer's quick form: a colour already at the writer's depth, filled straight into the one buffer that
// holds the run. The flat writers take it first, and the band loop takes it in line for spans of flat 8-bit RGB,
// where the call and its set-up cost more than the stores of the few pixels that most such spans hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/output/fills/fill_layouts.h"
#include "renderer/output/store/store.h"

namespace velk::output {

// The colour as the layout reads it: the additive layouts read model 0 as additive and any other as subtractive, the
// subtractive layouts model 1 as subtractive and any other as additive.
inline Colour flat_reading(const GBC_Color& colour, bool subtractive, uint32_t full) {
    Colour c{};
    const bool grey = colour.channels <= 2;
    c.reading = grey ? (subtractive ? Reading::k : Reading::grey) : (subtractive ? Reading::cmyk : Reading::rgb);
    for (int i = 0; i < 4; ++i) c.v[i] = colour.values[i];
    c.a = colour.has_opacity ? colour.opacity : full;
    return c;
}

// Fills `count` pixels (at least one) of the level's flat colour at the start of buffer 0, for a run known to land
// straight, when the colour is at the writer's depth; false, having written nothing, when the level has no flat
// colour at that depth. A layout of n channels always goes through the store.
template <class T, FillLayout L>
[[gnu::always_inline]] inline bool fill_flat_landing(const SO_ActiveLevel& level, int32_t count,
                                                     const SO_OutBufs& out) {
    static_assert(L != FillLayout::nch && L != FillLayout::nch_op);
    const GBC_Color* colour = flat_colour_of(level.fill);
    if (!colour || colour->bits != 8 * sizeof(T) || count <= 0) return false;
    constexpr Named kNamed = named_of(L);
    const uint32_t model = level.format.model;
    const bool subtractive = is_subtractive(kNamed) ? model == GBC_MODEL_SUBTRACTIVE : model != GBC_MODEL_ADDITIVE;
    const auto pixel = convert<T, kNamed>(flat_reading(*colour, subtractive, kFull<T>));
    fill_pixels(reinterpret_cast<std::byte*>(out.buffers[0].data), pixel, static_cast<size_t>(count));
    return true;
}

// The same fill when the run lands straight; false, having written nothing, when the run must go through the store.
template <class T, FillLayout L>
[[gnu::always_inline]] inline bool fill_flat_straight(const SO_ActiveLevel& level, int32_t count,
                                                      const SO_OutBufs& out) {
    return lands_straight(out) && fill_flat_landing<T, L>(level, count, out);
}

}  // namespace velk::output

// The flat writer of 8-bit RGB, whose quick form the band loop takes in line.
extern const SOUT_OutputFn SOUT_flat_rgb8;
