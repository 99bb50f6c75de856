// The span compositor: the visible levels of one span, bottom first, composited in nodes into one result.
//
// It fetches each level's source through the level's stack writer, converts colour where the level asks, opens and
// closes transparency groups (knockout included), runs the level's composite routine and its tag and
// digital-registration handlers, and splits ternary raster levels into two binary ones merged under the pattern.
// Every node it takes goes back to the slot's free list, on failure too, except the result chain it hands out.
#pragma once

#include "renderer/render_records.h"

// Composites `count` pixels (1 to 2,048) from column x. On success *out is the top of the result chain, every node
// of the chain linked below it; the caller writes it and gives the chain back. On failure *out is null and every
// node is back on the free list; a node that could not be had or a level that cannot be composited is on record.
[[nodiscard]] bool SOCO_composite(SO_RenderSlot* slot, SO_ActiveLevel* bottom, int32_t x, int32_t count,
                                  SO_CompositeBufs** out);

// The composite routine of microcode levels: flattening (operations 0 and 1), the source where present (3), and
// the programs of the level's microcode block. Programs other than 0 and 1 run on 8-bit pixels with opacity.
void SOCO_composite_gpc(SO_RenderSlot* slot, uint32_t op, uint32_t region_flags, const SO_ActiveLevel* level, int32_t x,
                        int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                        const SO_CompositeBufs* previous, SO_CompositeBufs* result);

// Multiplies the colour of `count` pixels (one when constant) of an 8-bit node by their opacity, in place.
void soco_gpc_premul(SO_CompositeBufs* node, int32_t count);
