#include "renderer/output/nearest/kept_tile_row.h"

#include <cstddef>
#include <cstring>

#include "display_list/display_list.h"

// The row's pixels lie in `bytes` while it `holds` them: pixel k at position X + k * DX of the key's row. Nothing in
// it asks for more alignment than the allocator's eight bytes.
struct SO_KeptTileRow {
    velk::output::TileRowKey key;
    int64_t X;
    int32_t count;
    bool holds;
    uint8_t bytes[static_cast<size_t>(velk::output::kKeptTilePixels) * velk::output::kMostKeptTilePixelBytes];
};

namespace velk::output {
namespace {

// One row, whatever the band: it holds a segment, never more than a span.
struct RowShape {
    uint64_t bytes() const { return sizeof(SO_KeptTileRow); }
    void lay_out(SO_KeptTileRow&) const {}
};

// Without the row every span converts its pixels.
SO_KeptTileRow* row_of(SO_RenderSlot* slot) {
    return slot->kept_tile.take(slot->instance->allocator, RowShape{});
}

bool fits(int32_t count, uint32_t pixel_bytes) {
    return count > 0 && count <= kKeptTilePixels && pixel_bytes <= kMostKeptTilePixelBytes;
}

}  // namespace

bool take_kept_tile_row(SO_RenderSlot* slot, const TileRowKey& key, int64_t X, int32_t count, uint32_t pixel_bytes,
                        void* out) {
    const SO_KeptTileRow* kept = slot->kept_tile.record;
    if (kept == nullptr || !kept->holds || !fits(count, pixel_bytes) || !(kept->key == key)) return false;
    // The segment's first pixel must be one of the kept row's: the same position, a whole number of steps on.
    const int64_t distance = X - kept->X;
    int64_t first = 0;
    if (key.DX == 0) {
        if (distance != 0) return false;
    } else {
        if (distance % key.DX != 0) return false;
        first = distance / key.DX;
    }
    if (first < 0 || first + count > kept->count) return false;
    std::memcpy(out, kept->bytes + static_cast<size_t>(first) * pixel_bytes, static_cast<size_t>(count) * pixel_bytes);
    return true;
}

void keep_tile_row(SO_RenderSlot* slot, const TileRowKey& key, int64_t X, int32_t count, uint32_t pixel_bytes,
                   const void* from) {
    if (!fits(count, pixel_bytes)) return;
    SO_KeptTileRow* kept = row_of(slot);
    if (kept == nullptr) return;
    if (kept->holds && kept->key == key && kept->count > count) return;
    std::memcpy(kept->bytes, from, static_cast<size_t>(count) * pixel_bytes);
    kept->key = key;
    kept->X = X;
    kept->count = count;
    kept->holds = true;
}

void forget_kept_tile_row(SO_RenderSlot* slot) {
    if (slot->kept_tile.record != nullptr) slot->kept_tile.record->holds = false;
}

uint64_t kept_tile_row_bytes() {
    return sizeof(SO_KeptTileRow);
}

static_assert(alignof(SO_KeptTileRow) <= 8);

}  // namespace velk::output
