// What screening does with a matrix, in the order the band loop and the packers do it: every plane's row cursor set
// and moved on line by line past a wrap, and every cell of each row visited, so that a plane whose sizes disagree
// with its thresholds reads outside them under the sanitizer.
#pragma once

#include <vym_velk/halftone.h>

#include <algorithm>

#include "renderer/output/halftone/dither_matrix.h"

namespace fuzz {

inline void walk_every_cell(const SO_DitherMatrix& matrix) {
    volatile uint8_t sink = 0;
    for (uint32_t p = 0; p < std::min<uint32_t>(matrix.plane_count, SO_DITHER_MAX_PLANES); ++p) {
        SO_DitherPlane* plane = matrix.planes[p];
        if (!plane) __builtin_trap();
        const uint32_t lines = std::min<uint32_t>(plane->height, 64) + 2;
        SOUT_dither_set_row(plane, 0, 0);
        for (uint32_t line = 1; line <= lines; ++line) {
            SOUT_dither_plane_next_line(plane, line);
            for (const uint8_t* cell = plane->row_start; cell <= plane->last_cell; cell += plane->cell_bytes) {
                for (uint32_t b = 0; b < plane->cell_bytes; ++b) sink = sink + cell[b];
            }
        }
    }
}

}  // namespace fuzz
