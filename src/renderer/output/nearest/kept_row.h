// The enlarged RGB rows that nearest-sample runs copied on the last line, kept for the lines after it. An image
// enlarged down the page maps two or more successive lines onto one source row, and a run that copies the same row
// at the same positions produces the same bytes, so it takes them as the line before left them instead of laying the
// pixels out again. A line's image span reaches the writers in pieces, each kept at its place along the line.
//
// The render slot keeps one line as wide as the band as a kept record (kept_record.h), made at the first run that can
// keep its row and emptied whenever image data may have changed under it. The module calls nothing but the allocator
// and the row copy.
#pragma once

#include <cstdint>

#include "renderer/output/nearest/row_copy.h"
#include "renderer/render_records.h"

namespace velk::output {

// Writes `count` pixels of three bytes at `out` as copy_rgb_row does, for the image of `fill` at device column `x`;
// from the kept row when a run there copied the same source row at the same positions, and keeping what it lays out
// otherwise.
void copy_rgb_row_kept(SO_RenderSlot* slot, const void* fill, int32_t x, const RgbRow& source, int64_t X, int64_t DX,
                       int32_t count, uint8_t* out);

// Forgets the kept rows but keeps their memory: image data may have changed.
void forget_kept_nearest_row(SO_RenderSlot* slot);

// Bytes the line takes for a band of `width` pixels, for the renderer's memory estimate.
uint64_t kept_nearest_row_bytes(uint32_t width);

}  // namespace velk::output
