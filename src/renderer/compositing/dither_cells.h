// The threshold cells of limited opacity: where a translucent source lies over a translucent backdrop and the
// previous result shows through, a pixel takes the operator's side when its cell entry is below the source
// opacity, so that over a cell the share of such pixels follows the opacity.
#pragma once

#include <array>
#include <cstdint>

namespace velk::compositing {

// 32 x 32 thresholds from 0 to 254, row-major; indexed by the low 5 bits of the line and of the column.
extern const std::array<uint8_t, 32 * 32> SO_limited_op_dither_cell_8x32;
// 64 x 64 thresholds from 0 to 4079 refining the 8-bit cell (each entry >> 4 is the 8-bit entry at the same
// position modulo 32); compared as 16 t < opacity.
extern const std::array<uint16_t, 64 * 64> SO_limited_op_dither_cell_12x64;

}  // namespace velk::compositing
