// The converted pixels of one row of a tiled image, kept for the spans after the one that converted them. A tiled
// row repeats its tile along the line, and the things drawn beneath cut the line into spans that each start
// somewhere within a copy: a span whose copy lies inside the kept one, on the same source row and step, takes its
// pixels from there instead of reading and converting them again.
//
// The render slot keeps the row as a kept record (kept_record.h), made at the first row segment that can be kept and
// emptied whenever image data may have changed under it. Without the memory every span converts its pixels itself.
// The module calls nothing but the allocator.
#pragma once

#include <cstdint>

#include "renderer/render_records.h"

namespace velk::output {

// Everything a converted row's bytes depend on but its positions: the writer (its sample type, layout, source
// space and reader), the fill and its data, the source row, the step, and how the run lays a pixel's samples.
struct TileRowKey {
    const void* writer;
    const void* fill;
    const void* data;
    int32_t row;
    int64_t DX;
    int32_t step, opacity_at, colours;
    bool opacity, zero_padding;

    bool operator==(const TileRowKey&) const = default;
};

// Pixels that one kept row holds, and bytes a pixel may take: a row segment never runs past a span.
inline constexpr int32_t kKeptTilePixels = kMaxSpan;
inline constexpr uint32_t kMostKeptTilePixelBytes = 16;

// Copies the `count` pixels of `pixel_bytes` that start at 32.32 position X of the keyed row to `out`, when the kept
// row holds them all; false, with nothing written, otherwise.
[[nodiscard]] bool take_kept_tile_row(SO_RenderSlot* slot, const TileRowKey& key, int64_t X, int32_t count,
                                      uint32_t pixel_bytes, void* out);

// Keeps the `count` converted pixels at `from`, the keyed row's from position X on, unless the row kept now is of
// the same key and longer.
void keep_tile_row(SO_RenderSlot* slot, const TileRowKey& key, int64_t X, int32_t count, uint32_t pixel_bytes,
                   const void* from);

// Forgets the kept row but keeps its memory: image data may have changed.
void forget_kept_tile_row(SO_RenderSlot* slot);

// Bytes the row takes, for the renderer's memory estimate.
uint64_t kept_tile_row_bytes();

}  // namespace velk::output
