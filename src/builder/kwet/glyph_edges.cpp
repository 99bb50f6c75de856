// Glyph strings: walked glyph by glyph through the host's font interface; a path glyph is drawn as a path at the
// pen, a bitmap glyph becomes one bitmap edge whose rows live in list memory. Stroked strings stroke each glyph's
// outline.

#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "display_list/errors.h"
#include "display_list/segment_codec.h"
#include "revorav/support/numeric.h"
#include "revorav/support/skip_list.h"

#include <revorav/utility.h>

#include <cmath>
#include <cstring>

namespace velk::edges {
namespace {

constexpr Error kStringStartFailed{ErrorClass::component, 113 * kFileNumberScale + __LINE__,
                                   "KWET: GFI_StringStartFn failed."};
constexpr Error kIndexFailed{ErrorClass::component, 113 * kFileNumberScale + __LINE__,
                             "KWET: GFI_GlyphIndexGetFn failed."};
constexpr Error kGlyphFailed{ErrorClass::component, 113 * kFileNumberScale + __LINE__, "KWET: GFI_GlyphGetFn failed."};
constexpr Error kFixedFormatFailed{ErrorClass::component, 113 * kFileNumberScale + __LINE__,
                                   "KWET: GFI_GlyphGetFixedFormatFn failed."};
constexpr Error kNoOutline{ErrorClass::component, 113 * kFileNumberScale + __LINE__,
                           "KWET: GFI_GlyphGetFixedFormatFn did not return a path glyph."};
constexpr Error kNotInvertible{ErrorClass::invalid, 113 * kFileNumberScale + __LINE__,
                               "KWET: Transform is not invertible"};
constexpr Error kNoGlyphCopy{ErrorClass::no_memory, 113 * kFileNumberScale + __LINE__,
                             "KWET: Out of memory for copying stroked glyph"};
constexpr Error kNoBitmapRows{ErrorClass::no_memory, 112 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for bitmap glyph"};
constexpr Error kNoBitmapEdge{ErrorClass::no_memory, 112 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for edge skip list node"};
constexpr Error kNoFontInterface{ErrorClass::missing_argument, 113 * kFileNumberScale + __LINE__,
                                 "KWET: No font interface for a glyph string."};
constexpr Error kUnknownGlyph{ErrorClass::unsupported, 113 * kFileNumberScale + __LINE__,
                              "KWET: Glyph kind is not supported."};

constexpr double kFlatness = 0.8;

double to_sixteenth(double v) {
    return std::floor(16 * v + 0.5) / 16;
}

bool outside_window(const KWET_Instance& w, const GGO_Box& box) {
    return box.x1 < w.window_x0 || box.x0 > w.window_x1 || box.y1 < w.window_y0 || box.y0 > w.window_y1;
}

void widen_drawn_box(VELK_DisplayList* list, const GGO_Box& box) {
    VELK_FloatBox& drawn = list->statistics.content_box;
    const VELK_FloatBox b{static_cast<float>(box.x0), static_cast<float>(box.y0), static_cast<float>(box.x1),
                          static_cast<float>(box.y1)};
    if (drawn.x0 > drawn.x1 || drawn.y0 > drawn.y1) {
        drawn = b;
        return;
    }
    drawn = {std::fmin(drawn.x0, b.x0), std::fmin(drawn.y0, b.y0), std::fmax(drawn.x1, b.x1),
             std::fmax(drawn.y1, b.y1)};
}

}  // namespace

// One bitmap edge at (x, y) pixels, of rows in list memory: listed on the row above its first row, starting at the
// first column whose centre is at or right of x.
bool draw_software_bitmap(KWET_Instance* instance, const uint8_t* rows, jva, uint16_t width, uint16_t height,
                          uint8_t polarity, double x, double y, KWLG_LevelRef* levels) {
    const ListOwner& owner = *instance->owner;
    VELK_EdgeTypePaletteEntry* palette = palette_entry(instance, kPageOrientation, 0, false, 0, true);
    if (!palette) return false;
    const int32_t key = (revorav::floor_to_int(16 * (x - 0.5) + 0.5) + 15) & ~15;
    const int32_t top = ((revorav::floor_to_int(16 * (y - 0.5) + 0.5) + 15) >> 4) - 1;
    auto* edge = revorav::GUT_create_int_skip_list_node<VELK_EdgeEntry>(
        [&](size_t bytes) { return owner.memory.list(kListHeap, bytes); }, key, instance->node_serial);
    if (!edge) return fail(owner.errors, kNoBitmapEdge);
    edge->type = EdgeType::bitmap;
    edge->palette = palette;
    edge->levels = levels->first;
    edge->bitmap = {rows, 0, polarity, 0, 0, width, height};

    // Every edge belongs in the object's extent, or a group of glyphs would have an empty box.
    const int32_t bottom = top + height + 1;
    instance->extent.widen_rows(top, bottom);
    instance->owner->object_extent.widen_rows(top, bottom);
    instance->extent.widen_columns(key >> 4, (key >> 4) + width);
    instance->owner->object_extent.widen_columns(key >> 4, (key >> 4) + width);

    const int32_t crossings = (width + 1) & ~1;  // the renderer's crossings come in pairs
    const int32_t end = top + height;
    instance->list->statistics.band_activations =
        KWLG_update_band_max_level_activations(instance->list->statistics.band_activations, instance->owner, top, end,
                                               key >> 4, (key >> 4) + width, static_cast<uint32_t>(crossings), levels);
    count_bitmap_edge(instance, top, end, crossings,
                      crossings * static_cast<int32_t>(KWLG_active_level_count(instance->owner, levels)));
    return hold_edge(instance, edge, top);
}

namespace {

// The rows of a bitmap, packed, in list memory; in a hardware list in addressed memory, whose address `*address`
// receives.
const uint8_t* copy_rows(KWET_Instance* instance, const uint8_t* from, uint32_t stride, uint16_t width, uint16_t height,
                         jva* address) {
    const uint32_t row_bytes = (width + 7u) / 8;
    const uint64_t bytes = uint64_t{row_bytes} * height;
    *address = VELK_JVA_NONE;
    uint8_t* rows = instance->owner->hardware()
                        ? copy_to_addressed(instance, nullptr, bytes, true, address)
                        : static_cast<uint8_t*>(instance->owner->memory.list(kListHeap, bytes, 1));
    if (!rows && instance->owner->hardware()) return nullptr;  // the cause is recorded
    if (!rows) return fail(instance->owner->errors, kNoBitmapRows);
    for (uint32_t r = 0; r < height; ++r) std::memcpy(rows + r * row_bytes, from + size_t{r} * stride, row_bytes);
    return rows;
}

struct GlyphString {
    KWET_Instance* instance;
    const GFI_FontInterface* font;
    GGO_Xform matrix;
    uint32_t matrix_flags;
    GGO_Point pen;
    uint32_t previous = UINT32_MAX;
    bool previous_still = false;
};

// The next glyph to draw, skipping one that repeats its predecessor in place; false at the end or on failure.
bool next_glyph(GlyphString& s, bool& more, uint32_t& id, uint32_t& variant, GGO_Point& advance) {
    for (;;) {
        GGO_Box box{1, 1, -1, -1};
        advance = {0, 0};
        variant = 0;
        if (!s.font->glyph_index_get(s.font->context, &more, &id, &variant, &advance, &box)) {
            return fail(s.instance->owner->errors, kIndexFailed);
        }
        if (!more) return true;
        const bool repeat = id == s.previous && s.previous_still;
        s.previous = id;
        s.previous_still = advance.x == 0 && advance.y == 0;
        if (!repeat) return true;
    }
}

void advance_pen(GlyphString& s, GGO_Point advance) {
    const GGO_Xform& m = s.matrix;
    s.pen = {to_sixteenth(s.pen.x + m.a * advance.x + m.c * advance.y),
             to_sixteenth(s.pen.y + m.b * advance.x + m.d * advance.y)};
}

// Glyphs without edges share one entry, which is never freed and never redrawn.
constexpr KWET_GlyphEntry kWhitespace{0, 0, nullptr, 0, 0, KWET_GLYPH_WHITESPACE, 0, 1, 0, 0, 0, {}, 0, {}};

KWET_GlyphEntry* whitespace() {
    return const_cast<KWET_GlyphEntry*>(&kWhitespace);
}

Point pen_point(GGO_Point pen) {
    return {revorav::floor_to_int(16 * pen.x + 0.5), revorav::floor_to_int(16 * pen.y + 0.5)};
}

size_t entry_bytes(uint32_t edges) {
    return sizeof(KWET_GlyphEntry) + (edges > 1 ? edges - 1 : 0) * sizeof(CachedEdge);
}

// The sum of an edge's steps in y; `first` is the data's first byte.
int32_t drop_of(const uint8_t* first, uint32_t length, bool reversed) {
    int32_t dy = 0;
    segments::Step step;
    const auto walk = [&](auto reader) {
        while (reader.next(step) == segments::Read::step) dy += step.dy;
    };
    if (!first || length == 0) return 0;
    if (reversed) {
        walk(segments::Reader<segments::Direction::backward>(first + (length - 1), length));
    } else {
        walk(segments::Reader<segments::Direction::forward>(first, length));
    }
    return dy;
}

void fill_path_header(KWET_Instance* instance, KWET_GlyphEntry* entry, GGO_Point pen, uint32_t count, uint32_t length) {
    entry->kind = KWET_GLYPH_PATH;
    entry->local = 1;
    entry->length = length;
    entry->phase = static_cast<uint8_t>((pen.y - std::floor(pen.y)) * 16);
    entry->box[0] = revorav::floor_to_int(instance->extent.x0 - pen.x);
    entry->box[1] = revorav::floor_to_int(instance->extent.y0 - pen.y);
    entry->box[2] = revorav::ceil_to_int(instance->extent.x1 - pen.x);
    entry->box[3] = revorav::ceil_to_int(instance->extent.y1 - pen.y);
    entry->edge_count = count;
}

// The entry of a captured path glyph in a hardware list. Its edges' data are still in the segment buffer: they go to
// one block of addressed memory, which the records that take their data by address then name. False when that block
// cannot be had, since the edges would have no data; a header that cannot be had only leaves the glyph uncached.
bool hardware_path_entry(KWET_Instance* instance, GGO_Point pen, int32_t family, KWET_GlyphEntry** out) {
    *out = nullptr;
    uint32_t count = 0;
    uint32_t length = 0;
    for (Holder* h = instance->new_edges; h; h = h->next) {
        ++count;
        length += h->hardware_edge->segment_length;
    }
    jva address = VELK_JVA_NONE;
    uint8_t* data = length ? copy_to_addressed(instance, nullptr, length, false, &address) : nullptr;
    if (length && !data) return false;
    uint32_t offset = 0;
    for (Holder* h = instance->new_edges; h; h = h->next) {
        KWET_HardwareEdge& e = *h->hardware_edge;
        const uint32_t n = e.segment_length;
        if (n) std::memcpy(data + offset, e.segments, n);
        e.segments = data + offset;
        if (!hw::travels_inline(n, e.reversed != 0)) e.record[3] = address + offset + (e.reversed ? n - 1 : 0);
        offset += n;
    }
    // Every byte in the buffer is the glyph's, now copied.
    SegmentBuffer& buffer = instance->segments;
    buffer.write = buffer.edge_start = buffer.base;
    buffer.left = buffer.base ? buffer.capacity : 0;
    if (count == 0 || length == 0) {
        *out = whitespace();
        return true;
    }
    auto* entry = static_cast<KWET_GlyphEntry*>(instance->owner->memory.list(kListHeap, entry_bytes(count)));
    if (!entry) return true;
    fill_path_header(instance, entry, pen, count, length);
    entry->data = data;
    entry->data_address = address;
    *out = entry;
    const Point p = pen_point(pen);
    const int32_t lift = family == 1 ? 16 : 8;
    uint32_t i = 0;
    offset = 0;
    for (Holder* h = instance->new_edges; h; h = h->next, ++i) {
        const KWET_HardwareEdge& e = *h->hardware_edge;
        const uint32_t n = e.segment_length;
        const int32_t start_y = h->lear->key * 16 + static_cast<int32_t>(e.record[1] >> 27);
        entry->edges[i] = {
            e.key - p.x, start_y - p.y, start_y + lift + drop_of(e.segments, n, e.reversed != 0) - p.y, offset,
            n,           e.reversed};
        offset += n;
    }
    return true;
}

// The entry of a captured path glyph: its new edges relative to the pen, their data gathered in one block.
KWET_GlyphEntry* path_entry(KWET_Instance* instance, GGO_Point pen, int32_t family) {
    uint32_t count = 0;
    uint32_t length = 0;
    for (Holder* h = instance->new_edges; h; h = h->next) {
        if (h->edge->type != EdgeType::segments) return nullptr;
        ++count;
        length += h->edge->segments.length;
    }
    if (count == 0 || length == 0) return whitespace();
    const ListMemory& memory = instance->owner->memory;
    auto* entry = static_cast<KWET_GlyphEntry*>(memory.list(kListHeap, entry_bytes(count)));
    auto* data = static_cast<uint8_t*>(memory.list(kListHeap, length, 1));
    if (!entry || !data) return nullptr;
    const Point p = pen_point(pen);
    const int32_t lift = family == 1 ? 16 : 8;
    fill_path_header(instance, entry, pen, count, length);
    entry->data = data;
    entry->data_address = VELK_JVA_NONE;
    uint32_t offset = 0;
    uint32_t i = 0;
    for (Holder* h = instance->new_edges; h; h = h->next, ++i) {
        const VELK_EdgeEntry& e = *h->edge;
        const uint32_t n = e.segments.length;
        // A reversed edge names its last byte.
        const uint8_t* first = e.segments.reversed ? e.segments.data - (n - 1) : e.segments.data;
        if (n) std::memcpy(data + offset, first, n);
        const int32_t start_y = h->target->key * 16 + e.subpixel_y;
        entry->edges[i] = {
            e.key - p.x, start_y - p.y,      start_y + lift + drop_of(first, n, e.segments.reversed) - p.y, offset,
            n,           e.segments.reversed};
        offset += n;
    }
    return entry;
}

// A copy of a local entry in one block of the glyph cache's allocator, for scopes longer than the list.
KWET_GlyphEntry* global_copy(KWET_Instance* instance, const KWET_GlyphEntry& local) {
    if (local.kind == KWET_GLYPH_WHITESPACE || !instance->glyph_allocator) return nullptr;
    const size_t header = entry_bytes(local.kind == KWET_GLYPH_PATH ? local.edge_count : 0);
    auto* block = static_cast<uint8_t*>(GMM_alloc(instance->glyph_allocator, header + local.length));
    if (!block) return nullptr;
    std::memcpy(block, &local, header);
    std::memcpy(block + header, local.data, local.length);
    auto* copy = reinterpret_cast<KWET_GlyphEntry*>(block);
    copy->data = block + header;
    copy->data_address = 0;
    copy->local = 0;
    return copy;
}

// Draws one glyph at the pen; while capturing, `*entry` receives its cache entry (null: not cacheable).
bool draw_glyph(KWET_Instance* instance, const GFI_Glyph& glyph, uint32_t family, const GlyphString& s,
                KWLG_LevelRef* levels, KWET_GlyphEntry** entry) {
    const GFI_GlyphData& data = *glyph.data;
    const GGO_Xform& m = s.matrix;
    instance->redraw = 0;
    start_segment(instance);
    if (data.kind == GFI_GLYPH_BITMAP) {
        const double x = s.pen.x + m.a * data.origin.x + m.c * data.origin.y;
        const double y = s.pen.y + m.b * data.origin.x + m.d * data.origin.y;
        const GGO_Box box{x, y, x + data.width, y + data.height};
        if (outside_window(*instance, box)) return true;
        if (data.width == 0 || data.height == 0) {
            *entry = whitespace();
            return true;
        }
        widen_drawn_box(instance->list, box);
        jva address = VELK_JVA_NONE;
        const uint8_t* rows = copy_rows(instance, data.bytes, data.row_bytes, data.width, data.height, &address);
        const uint8_t polarity = data.polarity != 0;
        if (!rows ||
            !instance->sink->draw_bitmap(instance, rows, address, data.width, data.height, polarity, x, y, levels))
            return false;
        if (instance->capturing) {
            auto* made = static_cast<KWET_GlyphEntry*>(instance->owner->memory.list(kListHeap, entry_bytes(0)));
            if (made) {
                *made = {x - s.pen.x,       y - s.pen.y, rows, address,  ((data.width + 7u) / 8) * data.height,
                         KWET_GLYPH_BITMAP, 0,           1,    polarity, data.width,
                         data.height,       {},          0,    {}};
            }
            *entry = made;
        }
        return true;
    }
    if (data.kind != GFI_GLYPH_PATH) return fail(instance->owner->errors, kUnknownGlyph);
    if (!glyph.path || glyph.path->subpath_count == 0) {
        *entry = whitespace();
        return true;
    }
    const GGO_Xform at_pen{m.a, m.b, m.c, m.d, s.pen.x, s.pen.y};
    const GGO_Box box = GGO_xform_apply_to_box(&at_pen, &glyph.path->box);
    if (outside_window(*instance, box)) return true;
    // A glyph the window cuts is not the same glyph elsewhere.
    if (!(box.x0 > instance->window_x0 && box.x1 < instance->window_x1 && box.y0 > instance->window_y0 &&
          box.y1 < instance->window_y1)) {
        instance->capturing = 0;
    }
    instance->extent = {};
    if (!draw_path(instance, glyph.path, family, &at_pen, levels, 0)) return false;
    if (!instance->capturing) return true;
    if (instance->owner->hardware()) return hardware_path_entry(instance, s.pen, static_cast<int32_t>(family), entry);
    *entry = path_entry(instance, s.pen, static_cast<int32_t>(family));
    return true;
}

// The data of a glyph copied into this list, which a local entry of the list may point at.
struct CopiedData {
    const uint8_t* data = nullptr;
    jva address = VELK_JVA_NONE;
};

// Draws a cached glyph at the pen. A longer-scope entry's data is copied into the list first (in a hardware list
// into addressed memory, which its records name); `*copied` then receives that copy.
bool redraw_glyph(KWET_Instance* instance, GGO_Point pen, uint32_t family, const KWET_GlyphEntry& entry,
                  KWLG_LevelRef* levels, CopiedData* copied) {
    *copied = {};
    if (entry.kind == KWET_GLYPH_WHITESPACE) return true;
    if (entry.kind == KWET_GLYPH_BITMAP) {
        const double x = pen.x + entry.offset_x;
        const double y = pen.y + entry.offset_y;
        if (outside_window(*instance, {x, y, x + entry.width, y + entry.height})) return true;
        CopiedData rows{entry.data, entry.data_address};
        if (!entry.local) {
            rows.data =
                copy_rows(instance, entry.data, (entry.width + 7u) / 8, entry.width, entry.height, &rows.address);
        }
        if (!rows.data || !instance->sink->draw_bitmap(instance, rows.data, rows.address, entry.width, entry.height,
                                                       entry.polarity, x, y, levels))
            return false;
        if (!entry.local) *copied = rows;
        return true;
    }
    const Point p = pen_point(pen);
    const GGO_Box box{pen.x + entry.box[0], pen.y + entry.box[1], pen.x + entry.box[2], pen.y + entry.box[3]};
    if (outside_window(*instance, box)) return true;
    CopiedData data{entry.data, entry.data_address};
    if (!entry.local && instance->owner->hardware()) {
        data.data = copy_to_addressed(instance, entry.data, entry.length, false, &data.address);
        if (!data.data) return false;
    } else if (!entry.local) {
        start_segment(instance);
        if (!append_segment_bytes(instance, entry.data, entry.length)) return false;
        data.data = instance->segments.edge_start;
        start_segment(instance);
    }
    instance->redraw_base = data.data;
    instance->redraw_address = data.address;
    instance->extent.widen_columns(entry.box[0] + revorav::floor_to_int(pen.x),
                                   entry.box[2] + revorav::ceil_to_int(pen.x));
    instance->owner->object_extent.widen_columns(entry.box[0] + revorav::floor_to_int(pen.x),
                                                 entry.box[2] + revorav::ceil_to_int(pen.x));
    // The cached starts are shifted already.
    instance->redraw = 1;
    const int32_t lift = family == 1 ? 16 : 0;
    for (uint32_t i = 0; i < entry.edge_count; ++i) {
        const CachedEdge& e = entry.edges[i];
        if (!instance->sink->create_edge(instance, {p.x + e.x, p.y + e.y + lift}, p.y + e.bottom,
                                         static_cast<int32_t>(family), e.reversed != 0, e.length, data.data + e.offset,
                                         0, levels)) {
            instance->redraw = 0;
            return false;
        }
    }
    instance->redraw = 0;
    if (!entry.local) *copied = data;
    return true;
}

// A local entry of this list for a longer-scope entry whose data the redraw copied into the list; null when the
// list memory runs short, which costs only the next lookup.
KWET_GlyphEntry* local_copy(KWET_Instance* instance, const KWET_GlyphEntry& entry, const CopiedData& data) {
    const size_t header = entry_bytes(entry.kind == KWET_GLYPH_PATH ? entry.edge_count : 0);
    auto* copy = static_cast<KWET_GlyphEntry*>(instance->owner->memory.list(kListHeap, header));
    if (!copy) return nullptr;
    std::memcpy(copy, &entry, header);
    copy->data = data.data;
    copy->data_address = data.address;
    copy->local = 1;
    return copy;
}

// A cached path glyph keeps the sampling phase it was cut at: its pen moves to the same sixteenth of a row.
GGO_Point snapped_pen(GGO_Point pen, const KWET_GlyphEntry& entry) {
    if (entry.kind != KWET_GLYPH_PATH) return pen;
    double y = std::floor(pen.y) + entry.phase / 16.0;
    if (y - pen.y > 0.5) y -= 1;
    if (pen.y - y > 0.5) y += 1;
    return {pen.x, y};
}

uint32_t crc_bytes(uint32_t crc, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ gut_crc[(crc ^ bytes[i]) & 0xFF];
    return crc;
}

uint32_t linear_hash(uint32_t hash, const GGO_Xform& t) {
    const double linear[4] = {t.a, t.b, t.c, t.d};
    return crc_bytes(hash, linear, sizeof linear);
}

// A failed registration is no failure of the drawing, and its out-of-memory error is not left pending.
void clear_memory_error(GER_Inst* errors) {
    if (errors && errors->level != 0 && errors->error_class == GER_CLASS_NO_MEMORY) GER_error_clear(errors);
}

bool start_string(GlyphString& s, const GSH_ShapeHolder* holder, const GGO_Xform& transform,
                  uint32_t* font_handle = nullptr) {
    uint32_t handle = 0;
    if (!s.font->string_start(s.font->context, holder->font, &transform, 1, 1, holder->string, kFlatness, &handle,
                              &s.matrix, &s.matrix_flags)) {
        return fail(s.instance->owner->errors, kStringStartFailed);
    }
    if (font_handle) *font_handle = handle;
    return true;
}

GGO_Xform inverse(const GGO_Xform& t, bool& ok) {
    const double det = t.a * t.d - t.b * t.c;
    ok = det != 0 && std::isfinite(det);
    if (!ok) return {};
    return {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.f - t.d * t.e) / det, (t.b * t.e - t.a * t.f) / det};
}

GGO_Xform then(const GGO_Xform& first, const GGO_Xform& second) {
    return {second.a * first.a + second.c * first.b,
            second.b * first.a + second.d * first.b,
            second.a * first.c + second.c * first.d,
            second.b * first.c + second.d * first.d,
            second.a * first.e + second.c * first.f + second.e,
            second.b * first.e + second.d * first.f + second.f};
}

}  // namespace

// Draws one glyph of a cached string: found again it is redrawn from its entry, else drawn while captured and
// entered for the list and for the shape's longer scope.
bool draw_cached_glyph(KWET_Instance* instance, const GlyphString& s, const uint32_t key[5], uint32_t id,
                       uint32_t family, GlyphScope scope, KWLG_LevelRef* levels) {
    const GlyphCacheLink& cache = *instance->glyph_cache;
    void* found = nullptr;
    void* in_use = nullptr;
    if (cache.get(cache.context, key, &found, &in_use) && found) {
        const auto& entry = *static_cast<const KWET_GlyphEntry*>(found);
        // The pen snaps for this glyph only; the string's own pen goes on unchanged.
        CopiedData copied;
        const bool ok = redraw_glyph(instance, snapped_pen(s.pen, entry), family, entry, levels, &copied);
        // The entry stays held until its header is copied: the cache may drop it once released.
        KWET_GlyphEntry* local = ok && copied.data ? local_copy(instance, entry, copied) : nullptr;
        cache.release(cache.context, in_use);
        if (!ok) return false;
        if (copied.data && (!local || !cache.put(cache.context, local, key, GlyphScope::list)))
            clear_memory_error(instance->owner->errors);
        return true;
    }
    bool changed = false;
    GFI_Glyph glyph{};
    GlyphString at = s;
    if (!s.font->glyph_get(s.font->context, id, &changed, &at.matrix, &at.matrix_flags, &glyph) || !glyph.data) {
        return fail(instance->owner->errors, kGlyphFailed);
    }
    instance->capturing = 1;
    KWET_GlyphEntry* entry = nullptr;
    const bool drawn = draw_glyph(instance, glyph, family, at, levels, &entry);
    instance->capturing = 0;
    if (!drawn) return false;
    if (!entry) return true;
    GER_Inst* errors = instance->owner->errors;
    KWET_GlyphEntry* copy = entry->kind == KWET_GLYPH_WHITESPACE ? nullptr : global_copy(instance, *entry);
    // A local entry lives in the list's memory, which keeps it whether or not the cache takes it.
    if (!cache.put(cache.context, entry, key, GlyphScope::list)) clear_memory_error(errors);
    if (copy && !cache.put(cache.context, copy, key, scope)) {
        KWET_free_glyph(instance->glyph_allocator, copy);
        clear_memory_error(errors);
    }
    return true;
}

bool draw_string(KWET_Instance* instance, const GSH_ShapeHolder* holder, uint32_t family, const GGO_Xform* transform,
                 KWLG_LevelRef* levels) {
    if (!instance->fonts) return fail(instance->owner->errors, kNoFontInterface);
    const GGO_Xform t = transform ? *transform : GGO_Xform{1, 0, 0, 1, 0, 0};
    GlyphString s{instance, instance->fonts, {}, 0, {to_sixteenth(t.e), to_sixteenth(t.f)}};
    uint32_t handle = 0;
    if (!start_string(s, holder, t, &handle)) return false;
    // Cached edges carry their family's shift and sampling rows, so the family is part of the key.
    const uint8_t family_byte = static_cast<uint8_t>(family);
    const uint32_t hash = crc_bytes(linear_hash(linear_hash(0, t), s.matrix), &family_byte, 1);
    const char* engine = s.font->engine_name;
    const uint32_t engine_id = engine ? GUT_crc32_prog(0xFFFFFFFF, engine, std::strlen(engine)) : 0;
    const GFI_Font* font = holder->font;
    const bool caching = instance->glyph_cache && instance->glyph_caching && engine_id != 0 && handle != 0 && font &&
                         font->descriptor && font->descriptor->caching == GFI_CACHEABLE;
    const uint16_t flags = holder->shape->flags;
    const GlyphScope scope = (flags & GSH_CACHE_FOR_DOCUMENT) ? GlyphScope::document
                             : (flags & GSH_CACHE_FOR_FACE)   ? GlyphScope::face
                                                              : GlyphScope::global;
    for (;;) {
        bool more = false;
        uint32_t id = 0;
        uint32_t variant = 0;
        GGO_Point advance;
        if (!next_glyph(s, more, id, variant, advance)) return false;
        if (!more) return true;
        if (caching) {
            const uint32_t key[5] = {engine_id, hash, handle, id, variant};
            if (!draw_cached_glyph(instance, s, key, id, family, scope, levels)) return false;
        } else {
            // The matrix a glyph comes with is its own: the pen goes on by the string's.
            bool changed = false;
            GFI_Glyph glyph{};
            GlyphString at = s;
            if (!s.font->glyph_get(s.font->context, id, &changed, &at.matrix, &at.matrix_flags, &glyph) ||
                !glyph.data) {
                return fail(instance->owner->errors, kGlyphFailed);
            }
            KWET_GlyphEntry* unused = nullptr;
            if (!draw_glyph(instance, glyph, family, at, levels, &unused)) return false;
        }
        instance->extent = {};
        transfer_new_edges(instance);
        advance_pen(s, advance);
    }
}

bool stroke_string(KWET_Instance* instance, const GSH_ShapeHolder* holder, uint32_t family,
                   const GGO_Xform* text_transform, const GGO_Xform* transform, KWLG_LevelRef* levels) {
    if (!instance->fonts) return fail(instance->owner->errors, kNoFontInterface);
    const GSH_Shape& shape = *holder->shape;
    const GGO_Xform text = text_transform ? *text_transform : GGO_Xform{1, 0, 0, 1, 0, 0};
    const GGO_Xform stroke_transform = then(shape.string_matrix, text);
    bool invertible = false;
    const GGO_Xform back = inverse(stroke_transform, invertible);
    if (!invertible) return fail(instance->owner->errors, kNotInvertible);
    const GGO_Xform t = transform ? *transform : GGO_Xform{1, 0, 0, 1, 0, 0};
    GlyphString s{instance, instance->fonts, {}, 0, {to_sixteenth(t.e), to_sixteenth(t.f)}};
    if (!start_string(s, holder, t)) return false;
    const ListMemory& memory = instance->owner->memory;
    for (;;) {
        bool more = false;
        uint32_t id = 0;
        uint32_t variant = 0;
        GGO_Point advance;
        if (!next_glyph(s, more, id, variant, advance)) return false;
        if (!more) return true;
        bool restore = false;
        bool still_more = true;
        GFI_Glyph glyph{};
        GGO_Xform matrix = s.matrix;
        uint32_t flags = s.matrix_flags;
        // A font engine that never strokes text may leave the fixed-format call out.
        if (!s.font->glyph_get_fixed_format ||
            !s.font->glyph_get_fixed_format(s.font->context, GFI_GLYPH_PATH, &still_more, &restore, &matrix, &flags,
                                            &glyph)) {
            return fail(instance->owner->errors, kFixedFormatFailed);
        }
        if (!glyph.path) return fail(instance->owner->errors, kNoOutline);
        // The outline in the stroke's own space: the glyph matrix at the pen, taken back through the stroke transform.
        const size_t bytes = GPA_path_calc_bytes_used(glyph.path);
        void* block = bytes ? memory.working(bytes, 1) : nullptr;
        if (!block) return fail(instance->owner->errors, kNoGlyphCopy);
        GPA_Path* copy = GPA_path_deep_copy_prealloc(block, glyph.path);
        const GGO_Xform to_stroke = then(GGO_Xform{matrix.a, matrix.b, matrix.c, matrix.d, s.pen.x, s.pen.y}, back);
        GPA_path_transform_in_place(copy, &to_stroke);
        const bool ok = stroke_path(instance, copy, &shape.stroke, family, &stroke_transform, levels);
        memory.release(block, 1);
        if (!ok) return false;
        instance->extent = {};
        transfer_new_edges(instance);
        advance_pen(s, advance);
    }
}

}  // namespace velk::edges

void KWET_free_glyph(GMM_Inst* allocator, KWET_GlyphEntry* entry) {
    if (!entry || entry->kind == KWET_GLYPH_WHITESPACE || entry->local) return;
    GMM_free(allocator, entry);
}
