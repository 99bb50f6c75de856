// Ternary raster levels: the binary operation of each pattern bit, composited by the level's own routine, merged
// bit by bit under the level's pattern, with the pattern's transparency and the ternary tag handlers.
#pragma once

#include "renderer/render_records.h"

namespace velk::compositing {

// Composites one ternary level's span into N from source S over the previous result P (with the knockout
// reference). False when a working node or the pattern cannot be had.
[[nodiscard]] bool composite_rop3(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count,
                                  SO_CompositeBufs* s, SO_CompositeBufs* reference, SO_CompositeBufs* p,
                                  SO_CompositeBufs* n);

}  // namespace velk::compositing
