// Glyph strings: walked glyph by glyph through the host's font interface; a path glyph is drawn as a path at the
// pen, a bitmap glyph becomes one bitmap edge whose rows live in list memory. Stroked strings stroke each glyph's
// outline.

#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "display_list/errors.h"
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

// One bitmap edge at (x, y) pixels: listed on the row above its first row, starting at the first column whose centre
// is at or right of x.
bool draw_bitmap(KWET_Instance* instance, const GFI_GlyphData& glyph, double x, double y, KWLG_LevelRef* levels) {
    const ListOwner& owner = *instance->owner;
    VELK_EdgeTypePaletteEntry* palette = palette_entry(instance, kPageOrientation, 0, false, 0, true);
    if (!palette) return false;
    const uint32_t row_bytes = (glyph.width + 7u) / 8;
    auto* rows = static_cast<uint8_t*>(owner.memory.list(kListHeap, uint64_t{row_bytes} * glyph.height, 1));
    if (!rows) return fail(owner.errors, kNoBitmapRows);
    for (uint32_t r = 0; r < glyph.height; ++r) {
        std::memcpy(rows + r * row_bytes, glyph.bytes + size_t{r} * glyph.row_bytes, row_bytes);
    }
    const int32_t key = (revorav::floor_to_int(16 * (x - 0.5) + 0.5) + 15) & ~15;
    const int32_t top = ((revorav::floor_to_int(16 * (y - 0.5) + 0.5) + 15) >> 4) - 1;
    auto* edge = revorav::GUT_create_int_skip_list_node<VELK_EdgeEntry>(
        [&](size_t bytes) { return owner.memory.list(kListHeap, bytes); }, key, instance->node_serial);
    if (!edge) return fail(owner.errors, kNoBitmapEdge);
    edge->type = EdgeType::bitmap;
    edge->palette = palette;
    edge->levels = levels->first;
    edge->bitmap = {rows, 0, static_cast<uint8_t>(glyph.polarity != 0), 0, 0, glyph.width, glyph.height};

    // Every edge belongs in the object's extent, or a group of glyphs would have an empty box.
    const int32_t bottom = top + glyph.height + 1;
    instance->extent.widen_rows(top, bottom);
    instance->owner->object_extent.widen_rows(top, bottom);
    instance->extent.widen_columns(key >> 4, (key >> 4) + glyph.width);
    instance->owner->object_extent.widen_columns(key >> 4, (key >> 4) + glyph.width);

    const int32_t width = (glyph.width + 1) & ~1;  // the renderer's crossings come in pairs
    const int32_t end = top + glyph.height;
    add_to_counter(instance, kBitmapEdges, top, end, 1);
    add_to_counter(instance, kBitmapCrossings, top, end, width);
    instance->list->statistics.band_activations = KWLG_update_band_max_level_activations(
        instance->list->statistics.band_activations, instance->owner, top, end, key >> 4, (key >> 4) + glyph.width,
        static_cast<uint32_t>(width), levels);
    add_to_counter(instance, kLevelActivity, top, end,
                   width * static_cast<int32_t>(KWLG_active_level_count(instance->owner, levels)));
    return hold_edge(instance, edge, top);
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
bool next_glyph(GlyphString& s, bool& more, uint32_t& id, GGO_Point& advance) {
    for (;;) {
        uint32_t variant = 0;
        GGO_Box box{1, 1, -1, -1};
        advance = {0, 0};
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

bool draw_glyph(KWET_Instance* instance, const GFI_Glyph& glyph, uint32_t family, const GlyphString& s,
                KWLG_LevelRef* levels) {
    const GFI_GlyphData& data = *glyph.data;
    const GGO_Xform& m = s.matrix;
    start_segment(instance);
    if (data.kind == GFI_GLYPH_BITMAP) {
        const double x = s.pen.x + m.a * data.origin.x + m.c * data.origin.y;
        const double y = s.pen.y + m.b * data.origin.x + m.d * data.origin.y;
        const GGO_Box box{x, y, x + data.width, y + data.height};
        if (outside_window(*instance, box) || data.width == 0 || data.height == 0) return true;
        widen_drawn_box(instance->list, box);
        return draw_bitmap(instance, data, x, y, levels);
    }
    if (data.kind != GFI_GLYPH_PATH) return fail(instance->owner->errors, kUnknownGlyph);
    if (!glyph.path || glyph.path->subpath_count == 0) return true;
    const GGO_Xform at_pen{m.a, m.b, m.c, m.d, s.pen.x, s.pen.y};
    const GGO_Box box = GGO_xform_apply_to_box(&at_pen, &glyph.path->box);
    if (outside_window(*instance, box)) return true;
    return draw_path(instance, glyph.path, family, &at_pen, levels, 0);
}

bool start_string(GlyphString& s, const GSH_ShapeHolder* holder, const GGO_Xform& transform) {
    uint32_t handle = 0;
    if (!s.font->string_start(s.font->context, holder->font, &transform, 1, 1, holder->string, kFlatness, &handle,
                              &s.matrix, &s.matrix_flags)) {
        return fail(s.instance->owner->errors, kStringStartFailed);
    }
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

bool draw_string(KWET_Instance* instance, const GSH_ShapeHolder* holder, uint32_t family, const GGO_Xform* transform,
                 KWLG_LevelRef* levels) {
    if (!instance->fonts) return fail(instance->owner->errors, kNoFontInterface);
    const GGO_Xform t = transform ? *transform : GGO_Xform{1, 0, 0, 1, 0, 0};
    GlyphString s{instance, instance->fonts, {}, 0, {to_sixteenth(t.e), to_sixteenth(t.f)}};
    if (!start_string(s, holder, t)) return false;
    for (;;) {
        bool more = false;
        uint32_t id = 0;
        GGO_Point advance;
        if (!next_glyph(s, more, id, advance)) return false;
        if (!more) return true;
        bool changed = false;
        GFI_Glyph glyph{};
        if (!s.font->glyph_get(s.font->context, id, &changed, &s.matrix, &s.matrix_flags, &glyph) || !glyph.data) {
            return fail(instance->owner->errors, kGlyphFailed);
        }
        if (!draw_glyph(instance, glyph, family, s, levels)) return false;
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
        GGO_Point advance;
        if (!next_glyph(s, more, id, advance)) return false;
        if (!more) return true;
        bool restore = false;
        bool still_more = true;
        GFI_Glyph glyph{};
        GGO_Xform matrix = s.matrix;
        uint32_t flags = s.matrix_flags;
        if (!s.font->glyph_get_fixed_format(s.font->context, GFI_GLYPH_PATH, &still_more, &restore, &matrix, &flags,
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
