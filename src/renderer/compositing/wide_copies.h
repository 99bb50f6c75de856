// Copies of 8-bit pixels of one unit eight at a time, where the processor has 256-bit vectors. Each lane takes the
// same rounding products as the portable loops of the kernels, so that either road gives the same bytes.
#pragma once

#include <cstdint>

namespace velk::compositing {

// A translucent copy over an opaque backdrop, S as + B (1 - as) at full opacity, and the backdrop whole where the
// source's opacity is 0: the span's first pixels in whole groups of eight. Returns the pixels done, 0 where the
// processor lacks the vectors. A step of 0 bytes repeats an input's first pixel; a step is 0 or 4.
int32_t copy_over_opaque_eights(int32_t count, const uint8_t* source, uint32_t source_step, const uint8_t* backdrop,
                                uint32_t backdrop_step, uint8_t* result);

// A flat colour through the opacity of moving pixels, with neither region kept: each result the flat colour at the
// opacity a * af / max, or nothing where a is 0; `flat` is a pixel of opacity af above 0. The span's first pixels in
// whole groups of eight, as above.
int32_t take_flat_colour_eights(int32_t count, const uint8_t* flat, const uint8_t* moving, uint8_t* result);

}  // namespace velk::compositing
