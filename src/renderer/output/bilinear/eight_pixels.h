// The clamped-row run eight pixels at a time, for processors that run 512-bit vectors; clamped_row.cpp chooses it.
// It writes the same pixels as the other forms of the run, and calls nothing but the run's own helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/output/bilinear/clamped_row.h"

namespace velk::output::bilinear {

#if defined(__x86_64__) || defined(__i386__)
// `count` pixels of `row` from u, stepped by du, into `run`, as sample_clamped_row_with writes them. Only for a
// processor that runs the 512-bit instructions.
template <size_t Colours, size_t N>
void sample_clamped_row_eights(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                               const Run<uint8_t>& run);
#endif

}  // namespace velk::output::bilinear
