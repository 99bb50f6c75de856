// Render-time image decompression: an image fill whose pixels (or attribute map) are compressed in the display list
// is decompressed into the buffer the builder attached to it and patched to point there, as if it had never been
// compressed. The patched fills are listed in the instance, so that a buffer shared by several fills is reclaimed
// correctly and every fill is restored when the render ends.
#pragma once

#include "display_list/fills.h"
#include "renderer/render_records.h"

// Decompress a fill's pixels, or its attribute map, into the buffer attached for them and patch the fill to point
// there. False when the data cannot be decompressed (recorded, but for a refusal of the host's decompressor).
bool soic_decompress_image(SO_Inst* instance, VELK_ImageFill* fill);
bool soic_decompress_attr(SO_Inst* instance, VELK_ImageFill* fill);

namespace velk {

// Restores and unlists every patched fill that uses `buffer` for its pixels or its map; with null, every one.
void soic_revert_decompressed_images(SO_Inst& instance, const uint8_t* buffer);
inline void soic_restore_patched_fills(SO_Inst& instance) {
    soic_revert_decompressed_images(instance, nullptr);
}

}  // namespace velk
