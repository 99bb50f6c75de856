// Bitmap edges: a 1-bit mask whose rows become crossings, one crossing edge for each change between set and clear
// bits, reused from row to row.
#include <algorithm>
#include <array>

#include "renderer/core/edge_tracking.h"
#include "renderer/core/outlines.h"

namespace velk {

namespace {

// The orientation bits of a mask.
constexpr uint8_t kMaskBottomUp = 1;
constexpr uint8_t kMaskMirrored = 2;

// For a mask byte: its crossings, the bit positions (0 the most significant) where a bit differs from the one
// before, given whether the bit before the byte was set.
struct ByteCrossings {
    uint8_t count;
    uint8_t positions[8];
};

// Evaluated at compile time, once for each state of the bit before the byte. Byte 0x81 gives
// positions 0, 1 and 7 after a clear bit, but only 1 and 7 after a set one.
constexpr std::array<ByteCrossings, 256> crossing_table(bool previous_set) {
    std::array<ByteCrossings, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        ByteCrossings& entry = table[byte];
        bool before = previous_set;
        for (uint8_t i = 0; i < 8; ++i) {
            const bool bit = (byte >> (7 - i)) & 1;
            if (bit != before) entry.positions[entry.count++] = i;
            before = bit;
        }
    }
    return table;
}

constexpr auto kAfterSetBit = crossing_table(true);
constexpr auto kAfterClearBit = crossing_table(false);
static_assert(kAfterClearBit[0x81].count == 3 && kAfterSetBit[0x81].count == 2);

// Subtracting from the width turns the ascending list into a descending one, so it is reversed:
// with width 10, {0, 1, 7, 10} becomes {0, 3, 9, 10}.
void mirror_crossings(int32_t* out, int32_t count, int32_t width) {
    for (int32_t i = 0; i < count; ++i) out[i] = width - out[i];
    std::reverse(out, out + count);
}

// Keeps the bits of a row's last byte that belong to the mask and clears the padding. Width 10
// leaves two bits: 0xFF00 >> 2 is 0x3FC0, cut to 0xC0.
uint32_t last_byte_mask(int32_t width) {
    return width % 8 == 0 ? 0xFFu : (0xFF00u >> (width % 8)) & 0xFFu;
}

// Writes the crossings in ascending order. Width 10 with bytes 0x81 0xC0 gives 0, 1 and 7 from the
// first byte, then 10 from the second, where the cleared padding begins.
int32_t row_crossings(const uint8_t* row, int32_t* out, int32_t width, bool mirror, int32_t bytes, uint32_t last_mask) {
    int32_t count = 0;
    int32_t i = 0;
    while (i < bytes && (i + 1 < bytes ? row[i] : row[i] & last_mask) == 0) ++i;
    bool previous_set = false;
    uint8_t byte = 0;
    for (; i < bytes; ++i) {
        byte = static_cast<uint8_t>(i + 1 < bytes ? row[i] : row[i] & last_mask);
        const ByteCrossings& entry = previous_set ? kAfterSetBit[byte] : kAfterClearBit[byte];
        for (uint8_t c = 0; c < entry.count; ++c) out[count++] = 8 * i + entry.positions[c];
        previous_set = byte & 1;
    }
    // A run is still open here only when the width fills the last byte; otherwise the cleared
    // padding has closed it. An all-clear row leaves `byte` at 0 and adds nothing.
    if (bytes > 0 && (byte & 1)) out[count++] = 8 * bytes;
    if (mirror) mirror_crossings(out, count, width);
    return count;
}

// Frees the chain from `from` to its end. The head is cleared only when the whole chain goes; a
// caller dropping just a tail must clear the link that led to it.
void free_crossings(SO_Inst& instance, SOET_BitmapEdge& bitmap, SOET_Edge* from) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    for (SOET_Edge* crossing = from; crossing;) {
        SOET_Edge* next = crossing->batch_next;
        so_ael_unlink(t, crossing);
        free_edge(instance, crossing);
        crossing = next;
    }
    if (from == bitmap.crossings) bitmap.crossings = nullptr;
}

void end_bitmap(SO_Inst& instance, SOET_BitmapEdge& bitmap) {
    free_crossings(instance, bitmap, bitmap.crossings);
    so_ael_unlink(tracking(instance), &bitmap.base);
    release_entry(instance, &bitmap.base);
    free_edge(instance, &bitmap.base);
}

bool ensure_crossing_buffer(SO_Inst& instance, int32_t width) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    // A row has at most width + 1 crossings, written from the second entry on.
    const auto needed = static_cast<uint32_t>(width) + 2;
    if (t.crossing_capacity >= needed) return true;
    // The old contents are not copied, since each row is decoded afresh. A failed allocation
    // leaves capacity 0, so the next call tries again.
    GMM_free(instance.allocator, t.crossings);
    t.crossings = static_cast<int32_t*>(GMM_alloc(instance.allocator, (needed + 16) * sizeof(int32_t)));
    t.crossing_capacity = t.crossings ? needed + 16 : 0;
    if (t.crossings) return true;
    GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 708,
                  "Insufficient memory to create bitmap edge");
    ++t.error_count;
    return false;
}

// Gives the bitmap edge and its crossing edges the crossings of a new row. False when the edge must end.
bool apply_row(SO_Inst& instance, SOET_BitmapEdge& bitmap, bool& changed) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    if (bitmap.width <= 0 || !ensure_crossing_buffer(instance, bitmap.width)) return false;
    int32_t* buffer = t.crossings;
    // One entry stays free in front, because invert_crossings may step `first` back to put a 0
    // there.
    int32_t* first = buffer + 1;
    const int32_t bytes = (bitmap.width + 7) >> 3;
    const uint8_t* row = bitmap.data + int64_t{bitmap.last_row} * bitmap.row_step;
    int32_t count = row_crossings(row, first, bitmap.width, bitmap.mirror, bytes, bitmap.last_byte_mask);
    if (bitmap.invert) count = invert_crossings(first, count, bitmap.width);
    SOET_Edge& base = bitmap.base;
    // An empty row keeps the base edge in the active list, marked skip and at its old x, so that a
    // later row can move it from there.
    if (count == 0) {
        if (!base.skip) changed = true;
        base.skip = true;
        if (bitmap.crossings) changed = true;
        free_crossings(instance, bitmap, bitmap.crossings);
        return true;
    }
    const int32_t old_x = base.x;
    // The base edge itself carries the first crossing and the chained edges carry the rest. With
    // left_x 100 and scale_shift 1, crossing 3 lands at x 106.
    base.x = bitmap.left_x + (first[0] << bitmap.scale_shift);
    if (base.skip) {
        base.skip = false;
        base.kind = SOET_Kind::bitmap;
        changed = true;
    }
    if (base.x != old_x && so_ael_move(instance, &base, old_x)) changed = true;
    SOET_Edge* previous = &base;
    SOET_Edge** link = &bitmap.crossings;
    for (int32_t i = 1; i < count; ++i) {
        SOET_Edge* crossing = *link;
        const int32_t x = bitmap.left_x + (first[i] << bitmap.scale_shift);
        // Crossings alternate between entering and leaving the painted part, so odd ones take the
        // direction opposite to the base's.
        const uint8_t direction = i % 2 == 0 ? base.direction : base.direction ^ 1;
        if (crossing) {
            crossing->direction = direction;
            const int32_t old = crossing->x;
            crossing->x = x;
            if (x != old && so_ael_move(instance, crossing, old)) changed = true;
        } else {
            auto* made = pool_take(instance, instance.edges->bitmap_crossings);
            if (!made) {
                // The false result makes the batch update end the whole bitmap, which frees the
                // edges chained so far.
                edges_exhausted(instance);
                return false;
            }
            crossing = &made->base;
            *crossing = SOET_Edge{};
            crossing->kind = SOET_Kind::bitmap;
            crossing->batch = kBatchNone;
            crossing->levels = base.levels;
            crossing->direction = direction;
            crossing->owner = base.owner;
            crossing->clip = base.clip;
            crossing->x = x;
            *link = crossing;
            so_ael_insert(t, crossing, previous->x <= x && ael_bucket(*t.ael, previous->x) == 0 ? previous : nullptr);
            changed = true;
        }
        previous = crossing;
        link = &crossing->batch_next;
    }
    if (*link) {
        free_crossings(instance, bitmap, *link);
        *link = nullptr;
        changed = true;
    }
    return true;
}

}  // namespace

// Turns the crossings of the set bits into those of the clear ones, in place; it may write one
// entry before `first`. With width 10, {3, 5} becomes {0, 3, 5, 10}, and the fully set row {0, 10}
// becomes empty.
int32_t invert_crossings(int32_t*& first, int32_t count, int32_t width) {
    // The crossings are where the painting switches; the mask's left and right ends bound it.
    if (count == 0) {
        first[0] = 0;
        first[1] = width;
        return 2;
    }
    if (first[0] == 0) {
        ++first;
        --count;
    } else {
        *--first = 0;
        ++count;
    }
    if (count > 0 && first[count - 1] == width) {
        --count;
    } else {
        first[count++] = width;
    }
    return count;
}

// The sign of `byte_count` is ignored. `out` needs room for up to width + 1 entries, and the last
// byte counted must hold the row's last bit, because the padding mask is applied to it.
int32_t SOET_get_bitmap_crossings(const uint8_t* row, int32_t* out, int32_t width, bool mirror, int32_t byte_count) {
    const int32_t bytes = byte_count < 0 ? -byte_count : byte_count;
    return row_crossings(row, out, width, mirror, bytes, last_byte_mask(width));
}

SOET_Edge* soet_load_bitmap_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                 SOET_Edge* hint, int32_t y) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    // Path conversion traces the mask into vector edges, which load as the list's own do. Row 0 lies on the line
    // after the start list's.
    if (t.path_conversion) {
        const int32_t line = start_list ? start_list->key : y;
        if (!SO_convert_bitmap_to_gdi_edge(instance, entry, entry.key >> 4, line + 1.0)) {
            GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 708, "%s",
                          "Insufficient memory to create bitmap edge");
            ++t.error_count;
        }
        return hint;
    }
    auto* bitmap = pool_take(instance, instance.edges->bitmaps);
    if (!bitmap) {
        edges_exhausted(instance);
        return hint;
    }
    *bitmap = SOET_BitmapEdge{};
    fill_base(instance, bitmap->base, SOET_Kind::bitmap_initial, entry, start_list);
    // No crossing is known until the batch update decodes a row, so the edge starts out skipped;
    // the last_row of -1 makes the first update decode one.
    bitmap->base.skip = true;
    const VELK_EdgeBitmap& mask = entry.bitmap;
    bitmap->left_x = bitmap->base.x = entry.key >> 4;
    bitmap->scale_shift = mask.scale_shift;
    bitmap->data = mask.rows;
    bitmap->mirror = (mask.rows_reversed & kMaskMirrored) != 0;
    bitmap->invert = mask.polarity == 0;
    // Each row covers 1 << scale_shift lines, so 5 rows at shift 2 last 20 lines.
    bitmap->lines_left = int32_t{mask.height} << mask.scale_shift;
    bitmap->last_row = -1;
    bitmap->width = mask.width;
    bitmap->row_step = (mask.width + 7) >> 3;
    // The record names the first row either way; rows stored bottom-up are met going backwards.
    if (mask.rows_reversed & kMaskBottomUp) bitmap->row_step = -bitmap->row_step;
    bitmap->last_byte_mask = last_byte_mask(mask.width);
    // The difference counts as lines already gone by: at scale_shift 1, 3 passed lines start the
    // counter at 3, which is row 1. A mask used up by then is dropped before it joins a list.
    if (y != instance.current_line) {
        const int32_t passed = y - instance.current_line;
        if (passed >= bitmap->lines_left || !bitmap->data) {
            pool_give(instance.edges->bitmaps, bitmap);
            return hint;
        }
        bitmap->lines_left -= passed;
        bitmap->line_counter = passed;
    }
    batch_push(t, &bitmap->base, kBatchBitmap);
    so_ael_insert(t, &bitmap->base, nullptr);
    return &bitmap->base;
}

bool soet_batch_update_bitmap_edge(SO_Inst* instance, SOET_BatchList* list) {
    SOET_Edge** link = &list->first;
    while (SOET_Edge* edge = *link) {
        auto& bitmap = *reinterpret_cast<SOET_BitmapEdge*>(edge);
        bool changed = false;
        // Tested before the count goes down, so an edge with 20 lines left gets 20 updates and is
        // removed on the 21st.
        bool ends = bitmap.lines_left <= 0;
        const int32_t row = bitmap.line_counter >> bitmap.scale_shift;
        if (!ends && row != bitmap.last_row) {
            bitmap.last_row = row;
            ends = !apply_row(*instance, bitmap, changed);
        }
        if (ends) {
            *link = edge->batch_next;
            --list->count;
            // The edge must be out of the batch list by now, since this frees the record that
            // holds its link.
            end_bitmap(*instance, bitmap);
            instance->span_changed = true;
            continue;
        }
        --bitmap.lines_left;
        ++bitmap.line_counter;
        if (changed) instance->span_changed = true;
        link = &edge->batch_next;
    }
    return true;
}

}  // namespace velk
