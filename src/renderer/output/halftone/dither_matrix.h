// The render cursors of a dither plane, which the band loop moves from line to line, and the making and releasing of
// matrices that the reader and the converter share.
#pragma once

#include <vym_velk/halftone.h>

#include <cstdint>

// Sets the row for line L with registration shift s: row (L + s) mod height, in unsigned 32-bit arithmetic.
void SOUT_dither_set_row(SO_DitherPlane* plane, uint32_t line, uint32_t shift);
// Moves the row on to line L: one row on when L follows the line last set, else the row is set afresh for L.
void SOUT_dither_plane_next_line(SO_DitherPlane* plane, uint32_t line);

namespace velk::output {

// A zeroed plane of `width` x `height` cells of `per_cell` thresholds of `value_bytes`, its cursors on row 0. Null
// when memory runs out; the caller releases it with release_plane.
SO_DitherPlane* make_plane(GMM_Inst* allocator, uint32_t per_cell, uint32_t width, uint32_t height,
                           uint32_t value_bytes);
// The same plane around `thresholds`, which hold its bytes and which it owns from then on; null, owning nothing,
// when memory runs out.
SO_DitherPlane* adopt_plane(GMM_Inst* allocator, uint32_t per_cell, uint32_t width, uint32_t height,
                            uint32_t value_bytes, uint8_t* thresholds);
void release_plane(GMM_Inst* allocator, SO_DitherPlane* plane);

// The least common multiple of a period and a width, held to 32 bits: two widths of 65,536 must not wrap to 0.
uint32_t period_with(uint32_t period, uint32_t width);

// The bytes of a plane's thresholds, or 0 when they do not fit 32 bits.
uint32_t threshold_bytes(uint32_t per_cell, uint32_t width, uint32_t height, uint32_t value_bytes);

// Whether the matrix can screen `samples` samples a pixel of `value_bytes` into `output_bits` bits: its values have
// the samples' width, and every plane that screens one of them has cells of 2^output_bits - 1 thresholds. A missing
// plane screens nothing and fits.
bool matrix_fits(const SO_DitherMatrix& matrix, uint32_t value_bytes, uint32_t output_bits, uint32_t samples);

// Releases the first `made` planes and the record of a matrix that is not finished.
void release_unfinished(GMM_Inst* allocator, SO_DitherMatrix* matrix, uint32_t made);

}  // namespace velk::output
